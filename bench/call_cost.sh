#!/usr/bin/env bash
# What a call costs: a pair of `quorvel call` endpoints against a pair of GStreamer RTP
# endpoints doing the same work (A-law, 60 ms packets, both directions, on loopback, the same
# speech from a WAV file into each, what each hears into a WAV file), in interleaved
# repetitions. For each endpoint: CPU (share of one core), wake-ups per second (voluntary and
# involuntary context switches of all its threads) and resident memory; then the medians of
# the repetitions and Quorvel's ratios to GStreamer.
#
#   bench/call_cost.sh [BUILD_DIR]      (run by hand; installs GStreamer when it is missing)
#
# Environment: SECONDS_PER_RUN (20), REPS (5), TERMINAL (1: the quorvel endpoints draw their
# meter line on a pseudo-terminal, as a person sees them; 0: output to a file), THREADS (1:
# also each quorvel endpoint's threads, one line each, to see where its cost goes). The load
# average is printed at the start and the end: CPU shares move with the machine's load.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel: ./run build first" >&2; exit 1; }
window=${SECONDS_PER_RUN:-20}
reps=${REPS:-5}
terminal=${TERMINAL:-1}
warmup=2

# shellcheck source=lib/peers.sh
source "$here/lib/peers.sh"
bench_peers
# shellcheck source=../tests/integration/lib/ports.sh
source "$root/tests/integration/lib/ports.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-cost.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "${COST_DEBUG:-}" ] && set -x

# Speech as long as the whole run, so neither side falls silent before the end.
bash "$root/tools/make_speech.sh" "$tmp/said.wav" \
    "Measured side by side in one run, two endpoints each, on loopback, with the same speech." en 2>/dev/null
total=$((window + warmup + 3))
sox "$tmp/said.wav" "$tmp/speech.wav" repeat "$(awk -v d="$(sox --i -D "$tmp/said.wav")" -v t="$total" 'BEGIN { print int(t / d) + 1 }')"

# sample PID: "cpu_ns switches" summed over the process's threads.
sample() {
    local t cpu=0 sw=0 c v n
    for t in /proc/"$1"/task/*; do
        read -r c _ <"$t/schedstat" 2>/dev/null || continue
        cpu=$((cpu + c))
        while read -r n v; do
            case $n in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) sw=$((sw + v)) ;; esac
        done <"$t/status"
    done
    echo "$cpu $sw"
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }
# threads PID: "tid cpu_ns switches" for each thread of the process.
threads() {
    local t c v n sw
    for t in /proc/"$1"/task/*; do
        read -r c _ <"$t/schedstat" 2>/dev/null || continue
        sw=0
        while read -r n v; do
            case $n in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) sw=$((sw + v)) ;; esac
        done <"$t/status"
        echo "${t##*/} $c $sw"
    done
}
threads_report() {
    [ "${THREADS:-0}" = 1 ] || return 0
    join "$1" "$2" | awk -v w="$window" -v who="$3" '{
        printf "     %s thread %-8s cpu %.3f %%  wake-ups %.1f/s\n", who, $1, ($4 - $2) / (w * 1e7), ($5 - $3) / w }' >&2
}

# Start a command in the background and leave the process id of the command itself in
# $started; with TERMINAL=1 a quorvel endpoint gets a pseudo-terminal for its output (and input).
started=""
start_quorvel() {
    local pidfile=$tmp/pid.$RANDOM
    if [ "$terminal" = 1 ]; then
        script -qfec "echo \$\$ >$pidfile; exec $*" /dev/null >/dev/null 2>&1 </dev/null &
    else
        sh -c "echo \$\$ >$pidfile; exec $*" >/dev/null 2>&1 </dev/null &
    fi
    pids+=($!)
    for _ in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.05; done
    started=$(cat "$pidfile")
}
start_plain() {
    "$@" >/dev/null 2>&1 </dev/null &
    pids+=($!)
    started=$!
}

# measure PID_A PID_B: prints "cpu% wakeups/s rss_kb" for each endpoint over the window.
measure() {
    local a0 b0 a1 b1 p
    sleep "$warmup"
    for p in "$@"; do kill -0 "$p" 2>/dev/null || { echo "endpoint $p died" >&2; return 1; }; done
    a0=$(sample "$1"); b0=$(sample "$2")
    threads "$1" | sort >"$tmp/threads0"
    sleep "$window"
    a1=$(sample "$1"); b1=$(sample "$2")
    threads "$1" | sort >"$tmp/threads1"
    threads_report "$tmp/threads0" "$tmp/threads1" "$(tr -d '\0' <"/proc/$1/comm" 2>/dev/null)"
    local ra rb
    ra=$(rss_kb "$1"); rb=$(rss_kb "$2")
    awk -v w="$window" -v a0="$a0" -v a1="$a1" -v ra="$ra" 'BEGIN {
        split(a0, x, " "); split(a1, y, " ");
        printf "%.3f %.1f %d\n", (y[1] - x[1]) / (w * 1e7), (y[2] - x[2]) / w, ra }'
    awk -v w="$window" -v a0="$b0" -v a1="$b1" -v ra="$rb" 'BEGIN {
        split(a0, x, " "); split(a1, y, " ");
        printf "%.3f %.1f %d\n", (y[1] - x[1]) / (w * 1e7), (y[2] - x[2]) / w, ra }'
}

stop_all() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
}

run_quorvel() {
    local pa pb a b
    { read -r pa; read -r pb; } < <(free_udp_ports 2)
    start_quorvel "$quorvel" call --local 127.0.0.1:"$pa" --remote 127.0.0.1:"$pb" --codec 2 \
        --packtime 60 --mic wav:"$tmp/speech.wav" --speaker wav:"$tmp/q-a.wav" --duration "$total"
    a=$started
    start_quorvel "$quorvel" call --local 127.0.0.1:"$pb" --remote 127.0.0.1:"$pa" --codec 2 \
        --packtime 60 --mic wav:"$tmp/speech.wav" --speaker wav:"$tmp/q-b.wav" --duration "$total"
    b=$started
    measure "$a" "$b"
    stop_all
}

# One GStreamer endpoint: the file, paced by the sink's clock, into A-law RTP with 60 ms
# packets; what comes in through a jitter buffer into a WAV file. The sinks do not wait to
# preroll: with the live network source in the same pipeline the file side would never start.
gst_endpoint() {
    local local_port=$1 remote_port=$2 out=$3
    start_plain gst-launch-1.0 -q \
        filesrc location="$tmp/speech.wav" ! wavparse ! audioconvert ! audioresample ! \
        audio/x-raw,format=S16LE,rate=8000,channels=1 ! alawenc ! \
        rtppcmapay min-ptime=60000000 max-ptime=60000000 ! \
        udpsink async=false host=127.0.0.1 port="$remote_port" \
        udpsrc address=127.0.0.1 port="$local_port" \
        caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMA,payload=8" ! \
        rtpjitterbuffer latency=60 ! rtppcmadepay ! alawdec ! wavenc ! filesink async=false location="$out"
}

run_gst() {
    local pa pb a b
    { read -r pa; read -r pb; } < <(free_udp_ports 2)
    gst_endpoint "$pa" "$pb" "$tmp/g-a.wav"
    a=$started
    gst_endpoint "$pb" "$pa" "$tmp/g-b.wav"
    b=$started
    measure "$a" "$b"
    stop_all
}

heard_seconds() { awk -v b="$(stat -c %s "$1" 2>/dev/null || echo 0)" 'BEGIN { printf "%.1f", (b - 44) / 16000 }'; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "call cost: ${reps} interleaved repetitions of ${window} s (after ${warmup} s), A-law, 60 ms packets, loopback, WAV devices; quorvel output on a $([ "$terminal" = 1 ] && echo terminal || echo file)"
printf '%-4s %-9s %-9s %10s %12s %9s\n' rep peer endpoint "cpu_%" "wakeups/s" "rss_kB"
: >"$tmp/q.txt"
: >"$tmp/g.txt"
for rep in $(seq "$reps"); do
    # Alternate which side goes first, so a drift in the machine's load hits both alike.
    if [ $((rep % 2)) = 1 ]; then order="quorvel gst"; else order="gst quorvel"; fi
    for who in $order; do
        if [ "$who" = quorvel ]; then run_quorvel >"$tmp/run.txt"; else run_gst >"$tmp/run.txt"; fi
        cat "$tmp/run.txt" >>"$tmp/${who:0:1}.txt"
        n=0
        while read -r cpu wake rss; do
            n=$((n + 1))
            printf '%-4s %-9s %-9s %10s %12s %9s\n' "$rep" "$who" "$([ $n = 1 ] && echo A || echo B)" "$cpu" "$wake" "$rss"
        done <"$tmp/run.txt"
    done
done
echo "heard (last run, seconds of audio written): quorvel A $(heard_seconds "$tmp/q-a.wav"), B $(heard_seconds "$tmp/q-b.wav"); gstreamer A $(heard_seconds "$tmp/g-a.wav"), B $(heard_seconds "$tmp/g-b.wav")"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$1" | median; }
qc=$(col "$tmp/q.txt" 1); gc=$(col "$tmp/g.txt" 1)
qw=$(col "$tmp/q.txt" 2); gw=$(col "$tmp/g.txt" 2)
qr=$(col "$tmp/q.txt" 3); gr=$(col "$tmp/g.txt" 3)
echo
echo "median per endpoint over ${reps} repetitions (2 endpoints each):"
printf '%-10s %10s %12s %9s\n' peer "cpu_%" "wakeups/s" "rss_kB"
printf '%-10s %10s %12s %9s\n' quorvel "$qc" "$qw" "$qr"
printf '%-10s %10s %12s %9s\n' gstreamer "$gc" "$gw" "$gr"
awk -v qc="$qc" -v gc="$gc" -v qw="$qw" -v gw="$gw" -v qr="$qr" -v gr="$gr" 'BEGIN {
    printf "ratio quorvel/gstreamer: cpu %.2f, wake-ups %.2f, rss %.2f\n", qc / gc, qw / gw, qr / gr }'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
