#!/usr/bin/env bash
# Two `quorvel call` processes over loopback with WAV-file devices, both directions at once,
# for mu-law (codec 1), A-law (2), IMA ADPCM (3) and G.729 Annex A (6, when built): what each
# end records must be what the other end said, once aligned. Seen on the development machine
# (the sender's gain control moves the level as it goes; snr with the level matched every
# 10 ms): G.711 corr 0.97 to 0.98 and snr 27 to 32 dB, ADPCM corr 0.96 to 0.97 and snr 17 to
# 18 dB, G.729 corr about 0.82 and snr about 4 dB (a vocoder: the waveform is not kept, the
# voice is). The limits below leave a wide margin. Free loopback ports, two a codec.
#   call_wav.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_wav.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
compare=$build/call_compare
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
for p in "$quorvel" "$compare"; do
    [ -x "$p" ] || { echo "missing $p (build the quorvel and call_compare targets)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-call-wav.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

bash "$root/tools/make_speech.sh" a_said.wav "Testing one two three, the quick brown fox jumps over the lazy dog." en
bash "$root/tools/make_speech.sh" b_said.wav "Answering from the other end: four five six, all is well here." en+f3
duration=$(awk -v a="$(sox --i -D a_said.wav)" -v b="$(sox --i -D b_said.wav)" \
    'BEGIN { m = a > b ? a : b; printf "%.1f", m + 1.5 }')

# codec, port of A, port of B, least correlation and snr; the codecs' calls run side by side.
mapfile -t ports < <(free_udp_ports 8)
calls=("1 ${ports[0]} ${ports[1]} 0.9 20" "2 ${ports[2]} ${ports[3]} 0.9 20" "3 ${ports[4]} ${ports[5]} 0.9 12")
if grep -q '^QUORVEL_WITH_G729:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    calls+=("6 ${ports[6]} ${ports[7]} 0.6 0")
fi
for c in "${calls[@]}"; do
    read -r codec pa pb _ _ <<<"$c"
    "$quorvel" call --local 127.0.0.1:"$pb" --remote 127.0.0.1:"$pa" --codec "$codec" \
        --mic wav:b_said.wav --speaker wav:"b_heard_$codec.wav" --duration "$duration" \
        >"b_$codec.log" 2>&1 </dev/null &
    pids+=($!)
    "$quorvel" call --local 127.0.0.1:"$pa" --remote 127.0.0.1:"$pb" --codec "$codec" \
        --mic wav:a_said.wav --speaker wav:"a_heard_$codec.wav" --duration "$duration" \
        >"a_$codec.log" 2>&1 </dev/null &
    pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=$?; done
pids=()
if [ "$rc" -ne 0 ]; then
    echo "a call failed with status $rc"
    tail -n 20 ./*.log
    exit 1
fi

status=0
for c in "${calls[@]}"; do
    read -r codec _ _ mincorr minsnr <<<"$c"
    for log in "a_$codec.log" "b_$codec.log"; do
        grep -q '^packets sent [1-9]' "$log" || { echo "codec $codec: $log sent nothing"; cat "$log"; status=1; }
        if ! grep -q '^rejected datagrams: header 0, payload type 0, empty 0, codec 0, sender 0$' "$log"; then
            echo "codec $codec: datagrams were rejected"; cat "$log"; status=1
        fi
    done
    # A loaded machine delays a capture or a tick now and then; the depth control then drops a
    # few ms and the rest of the recording is shifted by them (3 ms seen at load 10), which one
    # alignment for the whole file counts as error from there on. Each 250 ms piece of the
    # voice is found on its own instead: 90 % of them, in order, at the limits below. A decoder
    # that lost its way fails every piece after the loss.
    # On a failure, what the receiving end says it did: its playout line.
    echo "codec $codec, B heard A:"
    "$compare" --segments 250 a_said.wav "b_heard_$codec.wav" "$mincorr" "$minsnr" ||
        { status=1; grep -E '^(received|playout):' "b_$codec.log"; }
    echo "codec $codec, A heard B:"
    "$compare" --segments 250 b_said.wav "a_heard_$codec.wav" "$mincorr" "$minsnr" ||
        { status=1; grep -E '^(received|playout):' "a_$codec.log"; }
done
exit "$status"
