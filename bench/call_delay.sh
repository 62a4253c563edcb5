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

# Bursts: 40 ms of 1 kHz every 500 ms from 1 s on, as raw 8 kHz s16le mono, and a WAV copy.
bursts() {
    sox -n -r 8000 -c 1 -b 16 -e signed "$1" synth 0.04 sine 1000 vol 0.4 pad 0 0.46 \
        repeat "$(($2 * 2 - 3))" pad 1 0
}

# onsets FILE.raw: the sample index of each burst's start (after at least 200 ms of quiet).
onsets() {
    od -An -v -t d2 -w2 "$1" | awk '
        { v = $1 < 0 ? -$1 : $1; if (v > 2000) { if (i - last > 1600) print i; last = i } i++ }'
}

# lags REF_ONSETS HEARD_ONSETS: each heard onset against the latest sent one before it.
lags() {
    awk 'NR == FNR { ref[n++] = $1; next }
         { best = -1; for (k = 0; k < n; k++) if (ref[k] <= $1 && $1 - ref[k] < 3200) best = ref[k]
           if (best >= 0) printf "%.1f %.1f\n", ($1 - best) / 8.0, best / 8000.0 }' "$1" "$2"
}

# summary NAME LAGS_FILE: count, min, median, max in ms; the bursts more than 20 ms over the
# median, with the second of the call at which each was said.
summary() {
    sort -g "$2" | awk -v name="$1" '{ v[NR] = $1; at[NR] = $2 } END {
        if (NR == 0) { printf "%-28s no bursts heard\n", name; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%-28s bursts %4d   lag min %6.1f   median %6.1f   max %6.1f ms   (max - median %.1f)\n",
            name, NR, v[1], m, v[NR], v[NR] - m
        late = ""; n = 0
        for (i = 1; i <= NR; i++) if (v[i] > m + 20) { n++; late = late sprintf(" %.0f ms at %.1f s;", v[i], at[i]) }
        if (n) printf "%-28s %d burst%s over median + 20 ms:%s\n", "", n, n == 1 ? "" : "s", late }'
}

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
    grep -E '^ALSA' "$PULSE_TMP/server.log" | sed 's/^/    /' || echo "    (nothing: no underruns, cuts or top-ups)"
    if [ -n "${DELAY_LAGS:-}" ]; then cp "$PULSE_TMP/server.lags" "$DELAY_LAGS"; fi
)
