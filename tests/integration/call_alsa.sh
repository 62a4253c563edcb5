#!/usr/bin/env bash
# A call through the real ALSA backend, on a private sound server with null sinks
# (tests/integration/lib/pulse.sh: the server, its ALSA plugin and the graph's rate come from
# the environment): endpoint A captures from the ALSA default PCM (the "mic" sink's monitor,
# fed by paplay), sends A-law to endpoint B over loopback, and B plays to the ALSA default PCM
# (the "spk" sink), recorded by parecord from spk.monitor. The recording must hold what was
# fed in, piece by piece (see the end). Exit 77 when the server, its ALSA plugin or sox is
# missing. Two free loopback ports.
#   call_alsa.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_alsa.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
compare=$build/call_compare
for p in "$quorvel" "$compare"; do
    [ -x "$p" ] || { echo "missing $p (build the quorvel and call_compare targets)" >&2; exit 1; }
done
# shellcheck source=lib/pulse.sh
source "$here/lib/pulse.sh"
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
{ read -r port_a; read -r port_b; } < <(free_udp_ports 2)
command -v sox >/dev/null || pulse_skip "sox not installed"

call_pids=()
pulse_user_cleanup() {
    local p
    for p in "${call_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
pulse_start
cd "$PULSE_TMP"

bash "$root/tools/make_speech.sh" said.wav "Speaking through the sound server, one two three four five." en
sox said.wav -t raw said.raw
duration=$(awk -v a="$(sox --i -D said.wav)" 'BEGIN { printf "%.1f", a + 2.0 }')

pulse_record_spk heard.raw
recorder=$PULSE_LAST_PID
# What the server itself held in the microphone: a feeder starved on a loaded machine leaves
# gaps there that are no part of the call.
pulse_record mic.monitor sent.raw
mic_recorder=$PULSE_LAST_PID
"$quorvel" call --local 127.0.0.1:"$port_b" --remote 127.0.0.1:"$port_a" --codec 2 \
    --mic null --speaker alsa:default --duration "$duration" >b.log 2>&1 </dev/null &
call_pids+=($!)
"$quorvel" call --local 127.0.0.1:"$port_a" --remote 127.0.0.1:"$port_b" --codec 2 \
    --mic alsa:default --speaker null --duration "$duration" >a.log 2>&1 </dev/null &
call_pids+=($!)
sleep 0.5
pulse_feed_mic said.raw
rc=0
for p in "${call_pids[@]}"; do wait "$p" || rc=$?; done
call_pids=()
sleep 0.3
pulse_stop_pid "$recorder"
pulse_stop_pid "$mic_recorder"
echo "-- A (captures):"; grep -E '^(packets|rejected|dropped|playout|ALSA)' a.log || true
echo "-- B (plays):"; grep -E '^(packets|rejected|dropped|playout|ALSA)' b.log || true
if [ "$rc" -ne 0 ]; then
    echo "a call failed with status $rc"
    cat a.log b.log
    exit 1
fi
grep -q '^packets sent [1-9]' a.log || { echo "A sent nothing"; cat a.log; exit 1; }
grep -q ', played [1-9]' b.log || { echo "B played nothing"; cat b.log; exit 1; }

sox -t raw -r 8000 -e signed -b 16 -c 1 heard.raw heard.wav
echo "B's speaker heard A's microphone:"
# The voice must arrive intact and in order. Without a jitter buffer (by design) a late
# capture burst from the sound server, as a loaded machine gives, makes the playout run dry
# and shifts the rest of the timeline; one alignment over the whole recording then counts
# every word after the shift as error (a loaded run once gave corr 0.592 that way). So each
# 250 ms piece of the voice is found on its own: 90 % of them must match at corr 0.8 or
# better, in order, with snr 3 dB or better. Noise alone gives a piece about 0.1.
if ! "$compare" --segments 250 said.wav heard.wav 0.8 3; then
    sox -t raw -r 8000 -e signed -b 16 -c 1 sent.raw sent.wav
    echo "what the server had in the microphone, against what was said:"
    "$compare" --segments 250 said.wav sent.wav 0.8 3 || true
    echo "what B's speaker heard, against what the server had in the microphone:"
    "$compare" --segments 250 sent.wav heard.wav 0.8 3 || true
    exit 1
fi
