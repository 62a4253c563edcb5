#!/usr/bin/env bash
# A call through each desktop sound server, spoken to natively, beside GStreamer's native
# elements on the same private server in the same run: mouth-to-ear delay of tone bursts
# (min, median, max; max - median is the flatness), what the endpoint reported about its
# streams (underruns, top-ups, reconnects) and the surplus the link dropped, and CPU (share
# of one core, all threads). For the floor, the server's own loopback of the same source to
# the same sink (PipeWire: pw-loopback; PulseAudio: module-loopback) is measured first.
#
#   bench/server_call.sh [BUILD_DIR]      (run by hand)
#
# Quorvel: `quorvel call` on `default`, calling itself on loopback, A-law, 60 ms packets.
# GStreamer: pipewiresrc/pulsesrc ! alawenc ! rtppcmapay (60 ms) ! udpsink, and udpsrc !
# rtpjitterbuffer latency=$GST_JITTER_MS ! rtppcmadepay ! alawdec ! pipewiresink/pulsesink,
# asking the server for the same 20 ms quantum (PipeWire: node.latency; PulseAudio:
# latency-time 20 ms, buffer-time 60 ms).
# Environment: SECONDS_PER_RUN (30), SERVERS ("pipewire pulseaudio"), GST_JITTER_MS (40),
# ENDPOINTS ("floor quorvel gstreamer": which rows), QUORVEL_ARGS (more options for the call).
# ENDPOINTS may also name "alsa": the same call on the ALSA default PCM, through the server's
# ALSA plugin (QUORVEL_ALSA_PLUGIN: pulse, the default, or pipewire; see
# tests/integration/lib/pulse.sh), and "alsa-peer": that call made by the build in PEER_BUILD
# (another commit's build folder), so that two versions are measured side by side; ALSA_REPS
# (1) rounds of those two, interleaved.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel: ./run build first" >&2; exit 1; }
secs=${SECONDS_PER_RUN:-30}
servers=${SERVERS:-pipewire pulseaudio}
jitter=${GST_JITTER_MS:-40}
endpoints=" ${ENDPOINTS:-floor quorvel gstreamer} "
for t in sox gst-launch-1.0; do
    command -v $t >/dev/null || { echo "$t is needed (./run installs it)" >&2; exit 1; }
done
# shellcheck source=lib/bursts.sh
source "$here/lib/bursts.sh"
# shellcheck source=../tests/integration/lib/ports.sh
source "$root/tests/integration/lib/ports.sh"
ticks=$(getconf CLK_TCK)

# cpu_ticks PID...: user + system clock ticks of the processes, all their threads.
cpu_ticks() {
    local p total=0
    for p in "$@"; do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

echo "delay of 40 ms tone bursts every 500 ms, ${secs} s per run, A-law, 60 ms packets"
printf '%-11s %-22s %6s %7s %6s %7s %6s  %s\n' server endpoint bursts min median max cpu% \
    "streams / link"
table=$(mktemp)
trap 'rm -f "$table"' EXIT

for kind in $servers; do
    (
        export QUORVEL_SOUND_SERVER=$kind
        # shellcheck source=../tests/integration/lib/pulse.sh
        source "$root/tests/integration/lib/pulse.sh"
        pulse_start >/dev/null
        T=$PULSE_TMP
        bursts "$T/said.wav" "$secs"
        sox "$T/said.wav" -t raw "$T/said.raw"

        # run NAME START_FUNCTION: feeds the bursts into mic, records mic and spk's monitors,
        # samples the CPU of the processes the function started (their pids in $ENDPOINT),
        # and prints the row.
        run() {
            local name=$1
            ENDPOINT=()
            KEEP=""  # the server itself is measured, not stopped
            "$2"
            pulse_record mic.monitor "$T/sent.raw"
            local sent=$PULSE_LAST_PID
            pulse_record spk.monitor "$T/heard.raw"
            local heard=$PULSE_LAST_PID
            sleep 1
            pulse_feed_mic "$T/said.raw"
            local feed=$PULSE_LAST_PID
            sleep 2
            local c0 t0 c1 t1
            c0=$(cpu_ticks "${ENDPOINT[@]}")
            t0=$(date +%s.%N)
            sleep $((secs - 4))
            c1=$(cpu_ticks "${ENDPOINT[@]}")
            t1=$(date +%s.%N)
            pulse_stop_pid "$feed"
            sleep 0.5
            pulse_stop_pid "$sent"
            pulse_stop_pid "$heard"
            local p
            if [ -z "$KEEP" ]; then
                for p in "${ENDPOINT[@]}"; do kill -INT "$p" 2>/dev/null || true; done
                for p in "${ENDPOINT[@]}"; do wait "$p" 2>/dev/null || true; done
            fi
            onsets "$T/sent.raw" >"$T/sent.on"
            onsets "$T/heard.raw" >"$T/heard.on"
            lags "$T/sent.on" "$T/heard.on" >"$T/$name.lags"
            local cpu notes
            cpu=$(awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" -v hz="$ticks" \
                'BEGIN { printf "%.2f", (b - a) / hz / (e - s) * 100 }')
            notes=$(grep -hE "^quorvel: .* stream: |dropped:|playout|^ALSA playback" "$T"/endpoint*.log 2>/dev/null |
                sed 's/^quorvel: //; s/ stream: /: /' | tr '\n' ';' || true)
            sort -g "$T/$name.lags" | awk -v k="$kind" -v n="$name" -v cpu="$cpu" -v notes="$notes" '
                { v[NR] = $1 } END {
                if (NR == 0) { printf "%-11s %-22s %6s\n", k, n, "none heard"; exit }
                m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                printf "%-11s %-22s %6d %7.1f %6.1f %7.1f %6s  %s\n", k, n, NR, v[1], m, v[NR], cpu, notes }'
            rm -f "$T"/endpoint*.log
        }

        floor_start() {
            if [ "$kind" = pipewire ]; then
                pw-loopback --capture-props='target.object=mic stream.capture.sink=true node.latency=160/8000' \
                    --playback-props='target.object=spk node.latency=160/8000' >"$T/endpoint-floor.txt" 2>&1 &
                ENDPOINT=($!)
            else
                local m
                m=$(pactl load-module module-loopback source=mic.monitor sink=spk latency_msec=1)
                floor_module=$m
                ENDPOINT=("$PULSE_SERVER_PID")
                KEEP=1
            fi
        }
        quorvel_start() {
            local port
            port=$(free_udp_ports 1)
            "$quorvel" call --local 127.0.0.1:"$port" --remote 127.0.0.1:"$port" --codec 2 \
                --packtime 60 --mic default --speaker default --duration "$((secs + 5))" ${QUORVEL_ARGS:-} \
                >"$T/endpoint-quorvel.log" 2>&1 </dev/null &
            ENDPOINT=($!)
            sleep 1
        }
        alsa_call() {
            local port
            port=$(free_udp_ports 1)
            "$1" call --local 127.0.0.1:"$port" --remote 127.0.0.1:"$port" --codec 2 \
                --packtime 60 --mic alsa:default --speaker alsa:default --duration "$((secs + 5))" \
                ${QUORVEL_ARGS:-} >"$T/endpoint-$2.log" 2>&1 </dev/null &
            ENDPOINT=($!)
            sleep 1
        }
        alsa_start() { alsa_call "$quorvel" alsa; }
        alsa_peer_start() { alsa_call "${PEER_BUILD:?PEER_BUILD names the peer build}/hosts/quorvel" alsa-peer; }
        gst_start() {
            local port src sink
            port=$(free_udp_ports 1)
            if [ "$kind" = pipewire ]; then
                src="pipewiresrc stream-properties=props,node.latency=(string)160/8000"
                sink="pipewiresink stream-properties=props,node.latency=(string)160/8000"
            else
                src="pulsesrc buffer-time=60000 latency-time=20000"
                sink="pulsesink buffer-time=60000 latency-time=20000"
            fi
            # shellcheck disable=SC2086
            gst-launch-1.0 -q udpsrc address=127.0.0.1 port="$port" \
                caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMA,payload=8" ! \
                rtpjitterbuffer latency="$jitter" ! rtppcmadepay ! alawdec ! audioconvert ! \
                audioresample ! $sink >"$T/gst-rx.txt" 2>&1 &
            ENDPOINT=($!)
            # shellcheck disable=SC2086
            gst-launch-1.0 -q $src ! audioconvert ! audioresample ! \
                audio/x-raw,format=S16LE,rate=8000,channels=1 ! alawenc ! \
                rtppcmapay min-ptime=60000000 max-ptime=60000000 ! \
                udpsink host=127.0.0.1 port="$port" >"$T/gst-tx.txt" 2>&1 &
            ENDPOINT+=($!)
            sleep 1
        }

        floor_module=""
        if [[ $endpoints == *" floor "* ]]; then
            run "server loopback" floor_start
            [ -z "$floor_module" ] || pactl unload-module "$floor_module"
        fi
        [[ $endpoints != *" quorvel "* ]] || run "quorvel call" quorvel_start
        [[ $endpoints != *" gstreamer "* ]] || run "gstreamer native" gst_start
        # ALSA_REPS (1) rounds of the ALSA rows, interleaved, so that a peer build meets the same load.
        local_alsa_rows() {
            [[ $endpoints != *" alsa "* ]] || run "alsa:$PULSE_ALSA_PCM quorvel" alsa_start
            [[ $endpoints != *" alsa-peer "* ]] || run "alsa:$PULSE_ALSA_PCM peer" alsa_peer_start
        }
        for _ in $(seq "${ALSA_REPS:-1}"); do local_alsa_rows; done
    ) | tee -a "$table"
done
echo
echo "ratios (quorvel / gstreamer native, same server, same run):"
awk '{ k = $1; if ($2 == "quorvel") { qm[k] = $6; qc[k] = $8 } else if ($2 == "gstreamer") { gm[k] = $6; gc[k] = $8 }
       else if ($2 == "server") fl[k] = $5 }
     END { for (k in qm) if (k in gm) printf "  %-11s delay median %.2f (%.1f vs %.1f ms; floor (loopback min) %.1f, + 80 = %.1f)   cpu %.2f (%s%% vs %s%%)\n",
           k, gm[k] ? qm[k] / gm[k] : 0, qm[k], gm[k], fl[k], fl[k] + 80, gc[k] ? qc[k] / gc[k] : 0, qc[k], gc[k] }' "$table"
