#!/usr/bin/env bash
# What `quorvel call` says about its peer, and what its `wav:` speaker records, over
# loopback: A runs 6.2 s recording into a WAV file; its peer B speaks (a tone) for 1 s from
# about 0.5 s and again for 1 s after a pause of 2.5 s. A must say "no audio from B for 2 s" once
# during the pause and "audio from B again" once when B comes back, and end with status 0
# under --expect-peer; its recording must be the call's timeline: 6.2 s long, silence before,
# between and after B's tone, the tone as long as B spoke and the pause as long as B's. A call that hears nothing ends with
# "nothing was heard" and status 1 under --expect-peer (0 without). A recording call killed
# with SIGKILL while its peer speaks leaves a WAV file whose header is valid. Free loopback ports.
#   call_peer.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_peer.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel (build the quorvel target)" >&2; exit 1; }
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
{ read -r pa; read -r pb; read -r pc; } < <(free_udp_ports 3)

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-peer.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
sox -n -r 8000 -c 1 -b 16 -e signed "$work/tone.wav" synth 3 sine 440 vol 0.5

echo "== a peer that starts late and pauses"
"$quorvel" call --local 127.0.0.1:$pa --remote 127.0.0.1:$pb --mic null --speaker "wav:$work/a.wav" \
    --duration 6.2 --expect-peer </dev/null >"$work/a.out" 2>&1 &
a=$!
pids+=("$a")
b_speaks() {
    "$quorvel" call --local 127.0.0.1:$pb --remote 127.0.0.1:$pa --mic "wav:$work/tone.wav" \
        --speaker null --duration 1 </dev/null >>"$work/b.out" 2>&1
}
sleep 0.5
b_speaks
sleep 2.5
b_speaks
rc=0
wait "$a" || rc=$?
[ "$rc" -eq 0 ] || { fail "A ended with status $rc"; cat "$work/a.out"; }
[ "$(grep -c "no audio from 127.0.0.1:$pb for 2 s" "$work/a.out")" -eq 1 ] ||
    { fail "A did not say once that the peer fell silent"; cat "$work/a.out"; }
[ "$(grep -c "audio from 127.0.0.1:$pb again" "$work/a.out")" -eq 1 ] ||
    { fail "A did not say once that the peer came back"; cat "$work/a.out"; }
! grep -q 'nothing was heard' "$work/a.out" || fail "A says nothing was heard"

# A's recording: its length from the WAV header, and where in it B's tone is, per 100 ms.
python3 - "$work/a.wav" >"$work/levels" <<'PY' || fail "A's recording is not a readable WAV file"
import array, sys, wave
w = wave.open(sys.argv[1])
assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (8000, 1, 2)
s = array.array("h", w.readframes(w.getnframes()))
print("length %.1f" % (len(s) / 8000))
loud = [max(abs(v) for v in s[i:i + 800]) > 1000 for i in range(0, len(s) - 799, 800)]
runs, at = [], None
for i, on in enumerate(loud + [False]):
    if on and at is None:
        at = i
    elif not on and at is not None:
        runs.append((at / 10, i / 10))
        at = None
print("runs " + " ".join("%.1f-%.1f" % r for r in runs))
PY
cat "$work/levels"
length=$(awk '/^length/ { print $2 }' "$work/levels")
read -r -a runs < <(sed -n 's/^runs //p' "$work/levels")
awk -v l="$length" 'BEGIN { exit !(l >= 5.9 && l <= 6.6) }' || fail "the recording is $length s long, not the call's 6.2 s"
# Two stretches of tone, each about as long as B spoke, the first after a silent start, a
# pause of at least B's 2.5 s between them, and silence to the end: the call's timeline.
if [ "${#runs[@]}" -ne 2 ]; then
    fail "not two stretches of B's tone in A's recording: ${runs[*]}"
else
    # In whole tenths of a second, the recording's own unit: 5.4 - 4.1 is more than 1.3 in
    # floating point. B's 0.96 s and the concealment's fade after it (0.2 s) span 13 tenths
    # at most, partly loud tenths at both ends counted.
    awk -v a="${runs[0]}" -v b="${runs[1]}" -v l="$length" 'function t(v) { return int(v * 10 + 0.5) }
      BEGIN {
        split(a, x, "-"); split(b, y, "-")
        x1 = t(x[1]); x2 = t(x[2]); y1 = t(y[1]); y2 = t(y[2]); lt = t(l)
        ok = x1 >= 3 && x2 - x1 >= 6 && x2 - x1 <= 13 && y1 - x2 >= 20 &&
             y2 - y1 >= 6 && y2 - y1 <= 13 && lt - y2 >= 5
        exit !ok }' || fail "B's tone is not where B spoke in A's recording: ${runs[*]} of $length s"
fi

echo "== nobody there"
rc=0
"$quorvel" call --local 127.0.0.1:$pc --remote 127.0.0.1:$pb --mic null --speaker null --duration 2.5 \
    --expect-peer </dev/null >"$work/c.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "--expect-peer with nothing heard: status $rc"
grep -q "no audio from 127.0.0.1:$pb for 2 s" "$work/c.out" || fail "no line when nothing came for 2 s"
grep -q "nothing was heard from 127.0.0.1:$pb during the call" "$work/c.out" || { fail "the end does not say nothing was heard"; cat "$work/c.out"; }
rc=0
"$quorvel" call --local 127.0.0.1:$pc --remote 127.0.0.1:$pb --mic null --speaker null --duration 0.5 \
    </dev/null >"$work/d.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] && grep -q 'nothing was heard' "$work/d.out" || fail "without --expect-peer: status $rc"

echo "== a recording call killed while its peer speaks"
"$quorvel" call --local 127.0.0.1:$pc --remote 127.0.0.1:$pb --mic null --speaker "wav:$work/k.wav" \
    --duration 20 </dev/null >"$work/k.out" 2>&1 &
k=$!
pids+=("$k")
"$quorvel" call --local 127.0.0.1:$pb --remote 127.0.0.1:$pc --mic "wav:$work/tone.wav" \
    --speaker null --duration 3 </dev/null >"$work/kb.out" 2>&1 &
pids+=("$!")
sleep 1.5
kill -KILL "$k"
wait "$k" 2>/dev/null || true
python3 - "$work/k.wav" <<'PY' || fail "the killed call's recording has no valid header"
import os, struct, sys
data = open(sys.argv[1], "rb").read()
riff, size, wave_, data_id, data_size = struct.unpack("<4sI4s24x4sI", data[:44])
assert riff == b"RIFF" and wave_ == b"WAVE" and data_id == b"data", "not a WAV header"
assert size == 36 + data_size, "RIFF size %d for data %d" % (size, data_size)
# The header counts what was written, all but the buffer being written when killed.
assert len(data) - 44 - 960 <= data_size <= len(data) - 44, "data %d of %d" % (data_size, len(data) - 44)
assert data_size >= 8000, "only %d bytes after 1.5 s" % data_size
PY

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"
