#!/usr/bin/env bash
# Mouth-to-ear delay of a call: tone bursts go into an endpoint's microphone and come out of
# its speaker (the endpoint calls itself over loopback, A-law, 60 ms packets, so both ends
# share one clock), and each burst's lag is measured from its onset. Printed: per-burst lag
# min, median and max, beside the floor of the design.
#
#   bench/call_delay.sh [BUILD_DIR]       (run by hand)
#
# Two runs: on WAV devices (the microphone reads a file, the speaker writes one; exact
# timelines), then through a private PulseAudio (tests/integration/lib/pulse.sh) on the ALSA
# default devices, where the server is frozen (SIGSTOP) for STALL_MS twice during the call,
# so that the playback side underruns and the delay must come back to its floor.
# Environment: WAV_SECONDS (20), SERVER_SECONDS (60), STALL_MS (200).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel: ./run build first" >&2; exit 1; }
wav_seconds=${WAV_SECONDS:-20}
server_seconds=${SERVER_SECONDS:-60}
stall_ms=${STALL_MS:-200}
command -v sox >/dev/null || { echo "sox is needed (Debian: sox)" >&2; exit 1; }
# shellcheck source=../tests/integration/lib/ports.sh
source "$root/tests/integration/lib/ports.sh"

# shellcheck source=lib/bursts.sh
source "$here/lib/bursts.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-delay.XXXXXX")
wav_cleanup() { rm -rf "$tmp"; }
trap wav_cleanup EXIT

echo "mouth-to-ear delay: 40 ms tone bursts every 500 ms, A-law, 60 ms packets, an endpoint calling itself on loopback"
echo "design floor: a 60 ms capture buffer fills before it is sent (+ up to 10 ms until the receive poll);"
echo "              through the sound server add the 40 ms playback target and the server's own latency"
echo

# --- WAV devices --------------------------------------------------------------------------
bursts "$tmp/said.wav" "$wav_seconds"
sox "$tmp/said.wav" -t raw "$tmp/said.raw"
port=$(free_udp_ports 1)
"$quorvel" call --local 127.0.0.1:"$port" --remote 127.0.0.1:"$port" --codec 2 --packtime 60 \
    --mic wav:"$tmp/said.wav" --speaker wav:"$tmp/heard.wav" --duration "$wav_seconds" \
    >"$tmp/wav.log" 2>&1 </dev/null
sox "$tmp/heard.wav" -t raw "$tmp/heard.raw"
onsets "$tmp/said.raw" >"$tmp/said.on"
onsets "$tmp/heard.raw" >"$tmp/heard.on"
lags "$tmp/said.on" "$tmp/heard.on" >"$tmp/wav.lags"
summary "WAV devices (floor 60-70)" "$tmp/wav.lags"

# --- through the sound server -------------------------------------------------------------
(
    # shellcheck source=../tests/integration/lib/pulse.sh
    source "$root/tests/integration/lib/pulse.sh"
    call_pid=""
    pulse_user_cleanup() {
        [ -z "$PULSE_SERVER_PID" ] || kill -CONT "$PULSE_SERVER_PID" 2>/dev/null || true
        [ -z "$call_pid" ] || kill "$call_pid" 2>/dev/null || true
    }
    pulse_start
    bursts "$PULSE_TMP/said.wav" "$server_seconds"
    sox "$PULSE_TMP/said.wav" -t raw "$PULSE_TMP/said.raw"
    # Both recorders start together; their offset (a few ms) is the measurement's uncertainty.
    pulse_record mic.monitor "$PULSE_TMP/sent.raw"
    sent_rec=$PULSE_LAST_PID
    pulse_record spk.monitor "$PULSE_TMP/heard.raw"
    heard_rec=$PULSE_LAST_PID
    port=$(free_udp_ports 1)
    "$quorvel" call --local 127.0.0.1:"$port" --remote 127.0.0.1:"$port" --codec 2 --packtime 60 \
        --mic default --speaker default --duration "$((server_seconds + 1))" \
        >"$PULSE_TMP/server.log" 2>&1 </dev/null &
    call_pid=$!
    sleep 0.5
    pulse_feed_mic "$PULSE_TMP/said.raw"
    feed=$PULSE_LAST_PID
    for at in $((server_seconds / 3)) $((2 * server_seconds / 3)); do
        sleep "$(awk -v a="$at" -v s="$SECONDS" 'BEGIN { print (a - s > 0) ? a - s : 0 }')"
        kill -STOP "$PULSE_SERVER_PID"
        sleep "$(awk -v m="$stall_ms" 'BEGIN { print m / 1000 }')"
        kill -CONT "$PULSE_SERVER_PID"
    done
    wait "$call_pid" || true
    call_pid=""
    pulse_stop_pid "$feed"
    sleep 0.3
    pulse_stop_pid "$sent_rec"
    pulse_stop_pid "$heard_rec"
    onsets "$PULSE_TMP/sent.raw" >"$PULSE_TMP/sent.on"
    onsets "$PULSE_TMP/heard.raw" >"$PULSE_TMP/heard.on"
    lags "$PULSE_TMP/sent.on" "$PULSE_TMP/heard.on" >"$PULSE_TMP/server.lags"
    summary "sound server (floor ~100)" "$PULSE_TMP/server.lags"
    echo "  server frozen twice for ${stall_ms} ms; what the endpoint said about its devices:"
    grep -E '^ALSA|^quorvel: .* stream' "$PULSE_TMP/server.log" | sed 's/^/    /' || echo "    (nothing: no underruns, cuts or top-ups)"
    if [ -n "${DELAY_LAGS:-}" ]; then cp "$PULSE_TMP/server.lags" "$DELAY_LAGS"; fi
)
