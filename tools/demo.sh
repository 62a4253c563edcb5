#!/usr/bin/env bash
# The call demo: two `quorvel call` endpoints on loopback talk to each other at the same time,
# each feeding a short speech recording (made here) into its microphone and recording what
# its speaker plays. Afterwards each recording is aligned with what the other end said and
# compared (correlation, signal-to-error ratio).
#
#   tools/demo.sh BUILD_DIR [CODEC]      CODEC: 1 mu-law, 2 A-law (default), 3 IMA ADPCM, 6 G.729A
#
# Everything it makes is in BUILD_DIR/demo/. Ports 41000 (A) and 41002 (B) on 127.0.0.1.
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_DIR [CODEC]}" && pwd)
codec=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
compare=$build/call_compare
for p in "$quorvel" "$compare"; do
    [ -x "$p" ] || { echo "demo: missing $p (build the project first: ./run build)" >&2; exit 1; }
done

work=$build/demo
rm -rf "$work"
mkdir -p "$work"
cd "$work"

echo "== making the speech of both ends"
bash "$here/make_speech.sh" a_said.wav \
    "Hello, this is endpoint A on port forty one thousand. Can you hear me clearly?" en
bash "$here/make_speech.sh" b_said.wav \
    "Yes, endpoint B here. I hear you well, and this is my answer." en+f3
length() { sox --i -D "$1"; }
# Both calls run until the longer speech has gone through, plus the link's delay.
duration=$(awk -v a="$(length a_said.wav)" -v b="$(length b_said.wav)" \
    'BEGIN { m = a > b ? a : b; printf "%.1f", m + 1.5 }')

echo "== calling for ${duration} s, codec $codec: A 127.0.0.1:41000 <-> B 127.0.0.1:41002"
"$quorvel" call --local 127.0.0.1:41002 --remote 127.0.0.1:41000 --codec "$codec" --user B \
    --mic wav:b_said.wav --speaker wav:b_heard.wav --duration "$duration" \
    >b_call.log 2>&1 </dev/null &
b=$!
"$quorvel" call --local 127.0.0.1:41000 --remote 127.0.0.1:41002 --codec "$codec" --user A \
    --mic wav:a_said.wav --speaker wav:a_heard.wav --duration "$duration" \
    >a_call.log 2>&1 </dev/null &
a=$!
rc=0
wait "$a" || rc=$?
wait "$b" || rc=$?
for end in A B; do
    log=$( [ "$end" = A ] && echo a_call.log || echo b_call.log )
    echo "-- endpoint $end:"
    grep -E '^(packets|rejected|dropped)' "$log" | sed 's/^/   /' || true
done
if [ "$rc" -ne 0 ]; then
    echo "demo: a call ended with status $rc; its log:" >&2
    cat a_call.log b_call.log >&2
    exit "$rc"
fi

echo "== what each end heard, against what the other end said"
# The figures are shown whatever they are (G.729 keeps the sound, not the waveform, so its
# signal-to-error ratio is low); the demo fails only when a direction carried no voice.
status=0
echo "B heard A: $work/b_heard.wav"
"$compare" a_said.wav b_heard.wav 0.5 0 | sed 's/^/   /' || status=1
echo "A heard B: $work/a_heard.wav"
"$compare" b_said.wav a_heard.wav 0.5 0 | sed 's/^/   /' || status=1
echo "(corr: correlation after alignment; snr: signal-to-error ratio with the level matched"
echo " every 10 ms, since the sender's gain control moves it; listen with: play $work/b_heard.wav)"
exit "$status"
