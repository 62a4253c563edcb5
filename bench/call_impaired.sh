#!/usr/bin/env bash
# Playout on impaired networks. A far end (tests/tools/rtp_send.cpp) says speech as A-law RTP
# into a seeded impairment proxy (tests/tools/impair_proxy.cpp), which hands the same impaired
# stream at the same moments to four receivers: Quorvel (`quorvel call` on WAV devices, its peer
# the proxy), GStreamer's rtpjitterbuffer at latency 100 and 200 ms, and mediastreamer2's
# mediastream with its defaults. What each plays is laid out on the proxy's clock (the peers'
# through timeline_rec, as sound cards that play from when the sinks write), then compared with what was said, in
# 400 ms pieces that are each aligned on their own (call_compare --segments). Printed per
# profile and packet time, for each receiver:
#   heard     the share of the voiced pieces found at corr >= 0.8, in order
#   delay     median, p95 and max mouth to ear over the pieces found (ms; a packet leaves
#             when its last sample is said, as from a microphone)
#   growth    the median delay of the last 10 pieces found less that of the first 10
#   silence   voice that came out as silence (ms)
#   stall+2s  (profiles with stalls) the worst median delay 2 to 3 s after a stall ended, less
#             the median before the first stall
# Then what a call costs beside a GStreamer endpoint, side by side (bench/call_cost.sh).
#
#   bench/call_impaired.sh [BUILD_DIR]     (run by hand; installs GStreamer and mediastream)
#
# Environment: PROFILES (all of the table below), PACKTIMES ("20 60"), SPEECH_SECONDS (40),
# DRIFT_SECONDS (60, the clock profiles), SEED (1), SEEDS (several seeds, e.g. "1 2 3": each
# profile is run once a seed, and a line per receiver pools them: the share of all the pieces
# of all the runs, and the median of the runs' delay medians; one piece of one 40 s run is
# more than a point), COST_REPS (3; 0 leaves the cost out),
# KEEP (a folder that keeps every run's recordings, logs and pieces), TRACE=1 (Quorvel writes
# its --playout-trace into each run's folder, trace.csv; with KEEP, for tools/plot_playout.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quorvel=$build/hosts/quorvel
for p in "$quorvel" "$build/call_compare" "$build/impair_proxy" "$build/rtp_send" "$build/timeline_rec"; do
    [ -x "$p" ] || { echo "missing $p: ./run build first" >&2; exit 1; }
done
packtimes=${PACKTIMES:-20 60}
speech_seconds=${SPEECH_SECONDS:-40}
drift_seconds=${DRIFT_SECONDS:-60}
seeds=${SEEDS:-${SEED:-1}}
cost_reps=${COST_REPS:-3}
declare -A spec=(
    [clean]=clean
    [jitter]=delay=30,jitter=20
    [reorder]=reorder=0.05,dup=0.01
    [wifi]=delay=10-30,stall=5000:150-300
    [loss]=loss=0.03
    [burst-loss]=ge=0.01:0.3
    [fast]=clean
    [slow]=clean
)
declare -A clock=([fast]=1.005 [slow]=0.995)
profiles=${PROFILES:-clean jitter reorder wifi loss burst-loss fast slow}
for name in $profiles; do
    [ -n "${spec[$name]:-}" ] || { echo "unknown profile $name (${!spec[*]})" >&2; exit 1; }
done

# shellcheck source=lib/peers.sh
source "$here/lib/peers.sh"
bench_peers mediastream
# shellcheck source=../tests/integration/lib/ports.sh
source "$root/tests/integration/lib/ports.sh"
# shellcheck source=../tests/integration/lib/impair.sh
source "$root/tests/integration/lib/impair.sh"

tmp=${KEEP:-$(mktemp -d "${TMPDIR:-/tmp}/qv-impaired.XXXXXX")}
mkdir -p "$tmp"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

# Speech for the longest call: one text in one voice after another, so that no stretch of it
# sounds like another and a whole recording has one alignment only.
longest=$((drift_seconds > speech_seconds ? drift_seconds : speech_seconds))
parts=()
for voice in en en+f3 en+m3 en+f2 en+m7 en+f4 en+m2 en+f5; do
    bash "$root/tools/make_speech.sh" "$tmp/text-$voice.wav" \
        "Through an impaired network, every receiver hears the same stream at the same moments. \
Some packets come late, some twice, some never, and some out of order. \
What matters is what a listener hears, and how long after it was said." "$voice" 2>/dev/null
    parts+=("$tmp/text-$voice.wav")
    [ "$(sox "${parts[@]}" -n stat 2>&1 | awk '/^Length/ { print int($3) }')" -lt "$longest" ] || break
done
sox "${parts[@]}" "$tmp/speech.wav"
[ "$(sox --i -D "$tmp/speech.wav" | cut -d. -f1)" -ge "$longest" ] ||
    { echo "the speech is shorter than $longest s" >&2; exit 1; }
sox -n -r 8000 -c 1 -b 16 -e signed "$tmp/quiet.wav" trim 0 "$((longest + 20))"

ms_of() { sed -n "s/.*$1=\([-0-9.]*\).*/\1/p" "$2" | head -n 1; }

# run_call DIR SPEC SECONDS PACKTIME CLOCK SEED: one impaired call heard by the four receivers.
run_call() {
    local dir=$1 impair=$2 secs=$3 ptime=$4 clock=$5 seed=$6 px ps pq pg1 pg2 pm pd p
    rm -rf "$dir"
    mkdir -p "$dir"
    sox "$tmp/speech.wav" "$dir/said.wav" trim 0 "$secs"
    { read -r px; read -r ps; read -r pq; read -r pg1; read -r pg2; read -r pm; read -r pd; } < <(free_udp_ports 7)
    "$build/impair_proxy" --listen "$px" --from "$ps" --to "$pq" --to "$pg1" --to "$pg2" --to "$pm" \
        --impair "$impair" --seed "$seed" --log "$dir/proxy.csv" --epoch-file "$dir/epoch" \
        >"$dir/proxy.out" 2>&1 &
    local proxy=$!
    pids+=("$proxy")
    for _ in $(seq 100); do [ -s "$dir/epoch" ] && break; sleep 0.02; done
    local recorders=()
    "$build/timeline_rec" --epoch-file "$dir/epoch" --steady "$ptime" "$dir/gst100.raw" "$dir/gst100.wav" &
    recorders+=($!)
    "$build/timeline_rec" --epoch-file "$dir/epoch" --steady "$ptime" "$dir/gst200.raw" "$dir/gst200.wav" &
    recorders+=($!)
    "$build/timeline_rec" --epoch-file "$dir/epoch" --skip 44 --steady 5 "$dir/ms.rec.wav" \
        "$dir/mediastream.wav" &
    recorders+=($!)
    local peers=()
    gst_receiver "$pg1" 100 "$dir/gst100.raw" >"$dir/gst100.log" 2>&1 </dev/null &
    peers+=($!)
    gst_receiver "$pg2" 200 "$dir/gst200.raw" >"$dir/gst200.log" 2>&1 </dev/null &
    peers+=($!)
    # mediastream answers to where its stream comes from; the proxy does not forward that.
    mediastream --local "$pm" --remote 127.0.0.1:"$pd" --payload 8 --no-rtcp \
        --infile "$tmp/quiet.wav" --outfile "$dir/ms.rec.wav" >"$dir/mediastream.log" 2>&1 </dev/null &
    peers+=($!)
    # Quorvel's peer is the proxy, which it hears the stream from and talks (silence) back to.
    "$quorvel" call --local 127.0.0.1:"$pq" --remote 127.0.0.1:"$px" --codec 2 --packtime 60 \
        --mic wav:"$tmp/quiet.wav" --speaker wav:"$dir/quorvel.raw.wav" --duration "$((secs + 4))" \
        ${TRACE:+--playout-trace "$dir/trace.csv"} \
        >"$dir/quorvel.log" 2>&1 </dev/null &
    peers+=($!)
    pids+=("${recorders[@]}" "${peers[@]}")
    sleep 1
    "$build/rtp_send" --to "$px" --from "$ps" --packtime "$ptime" --clock "$clock" --seed "$seed" \
        --origin-file "$dir/origin" "$dir/said.wav" >"$dir/sender.out"
    sleep 1.5
    for p in "${peers[@]}"; do kill -INT "$p" 2>/dev/null || true; done
    for p in "${peers[@]}"; do wait "$p" 2>/dev/null || true; done
    for p in "${recorders[@]}" "$proxy"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${recorders[@]}" "$proxy"; do wait "$p" 2>/dev/null || true; done
    pids=()
    # Everything on the proxy's clock: the speech from when it was said, Quorvel's recording
    # from when its devices opened (its microphone's first sample, as the proxy heard it).
    local said q
    said=$(awk -v o="$(cat "$dir/origin")" -v e="$(cat "$dir/epoch")" 'BEGIN { printf "%.3f", (o - e) / 1e6 }')
    echo "$said" >"$dir/said_ms"
    sox "$dir/said.wav" "$dir/sent.wav" pad "$(awk -v m="$said" 'BEGIN { printf "%ds", m * 8 + 0.5 }')"
    q=$(impair_origin "$dir/proxy.out" "$pq")
    sox "$dir/quorvel.raw.wav" "$dir/quorvel.wav" pad "$(awk -v m="${q:-0}" 'BEGIN { printf "%ds", (m > 0 ? m * 8 + 0.5 : 0) }')"
}

# report DIR RECEIVER CLOCK SPEC: one line of the table.
report() {
    local dir=$1 who=$2 clock=$3 voiced found silence
    "$build/call_compare" --segments 400 --pieces "$dir/$who.pieces" "$dir/sent.wav" "$dir/$who.wav" 0.8 -100 \
        >"$dir/$who.cmp" 2>&1 || true
    voiced=$(ms_of voiced "$dir/$who.cmp")
    if [ -z "$voiced" ] || [ "$voiced" = 0 ]; then
        printf '  %-12s %s\n' "$who" "nothing heard ($(head -n 1 "$dir/$who.cmp"))"
        return
    fi
    found=$(ms_of found "$dir/$who.cmp")
    silence=$(sed -n 's/.*silence=\([0-9]*\) ms.*/\1/p' "$dir/$who.cmp")
    : >"$dir/stalls"
    case $4 in *stall=*) impair_stalls "$dir/proxy.csv" >"$dir/stalls" ;; esac
    # Mouth to ear: the sent sample at s ms was said at origin + (s - origin) / clock.
    awk -v o="$(cat "$dir/said_ms")" -v c="$clock" -v voiced="$voiced" -v found="$found" \
        -v silence="$silence" -v who="$who" '
        function median(a, n,   i, j, t, b) {
            for (i = 1; i <= n; i++) b[i] = a[i]
            for (i = 2; i <= n; i++) for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
            return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
        }
        FILENAME ~ /stalls$/ { from[++stalls] = $1; until[stalls] = $2; next }
        $4 == 1 { n++; d[n] = $1 + $2 - (o + ($1 - o) / c); played[n] = $1 + $2 }
        END {
            if (n == 0) { printf "  %-12s heard %5.1f %%\n", who, 0; exit }
            for (i = 1; i <= n; i++) all[i] = d[i]
            m = median(all, n)
            for (i = 1; i <= n; i++) s[i] = d[i]
            for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
            p95 = s[int(0.95 * (n - 1)) + 1]
            k = n < 10 ? n : 10
            for (i = 1; i <= k; i++) { a[i] = d[i]; b[i] = d[n - k + i] }
            growth = median(b, k) - median(a, k)
            after = "-"
            if (stalls) {
                nb = 0
                for (i = 1; i <= n; i++) if (played[i] < from[1]) before[++nb] = d[i]
                worst = -1e9
                for (q = 1; q <= stalls; q++) {
                    nw = 0; delete w
                    for (i = 1; i <= n; i++) if (played[i] >= until[q] + 2000 && played[i] < until[q] + 3000) w[++nw] = d[i]
                    if (nw && nb) { e = median(w, nw) - median(before, nb); if (e > worst) worst = e }
                }
                if (worst > -1e9) after = sprintf("%+.0f", worst)
            }
            printf "  %-12s heard %5.1f %%   delay %6.1f %6.1f %6.1f   growth %+6.1f   silence %5d ms   stall+2s %s\n",
                who, 100 * found / voiced, m, p95, s[n], growth, silence, after
            printf "%d %d %.1f\n", found, voiced, m > sums
        }' sums="$dir/$who.sum" "$dir/stalls" "$dir/$who.pieces"
}

# pool WHO DIR...: one line over the runs of several seeds.
pool() {
    local who=$1
    shift
    local d files=()
    for d in "$@"; do [ -s "$d/$who.sum" ] && files+=("$d/$who.sum"); done
    [ ${#files[@]} -gt 0 ] || { printf '  %-12s nothing heard\n' "$who"; return; }
    cat "${files[@]}" | awk -v who="$who" -v runs=$# '
        { found += $1; voiced += $2; m[++n] = $3 }
        END {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && m[j - 1] > m[j]; j--) { t = m[j]; m[j] = m[j - 1]; m[j - 1] = t }
            med = n % 2 ? m[(n + 1) / 2] : (m[n / 2] + m[n / 2 + 1]) / 2
            printf "  %-12s heard %5.1f %% (%d of %d pieces, %d of %d runs)   delay median of the runs %6.1f\n",
                who, 100 * found / voiced, found, voiced, n, runs, med
        }'
}

echo "playout on impaired networks: A-law, one stream through impair_proxy (seed $seeds) to four receivers at once"
echo "  quorvel: $quorvel on WAV devices; $(gst-launch-1.0 --version | head -n 1), rtpjitterbuffer latency 100 and 200;"
echo "  mediastream $(dpkg-query -W -f='${Version}' libmediastreamer-tools 2>/dev/null || echo '?') (its defaults), to a file"
echo "  heard: 400 ms voiced pieces found at corr >= 0.8; delay mouth to ear in ms (median p95 max)"
for name in $profiles; do
    secs=$speech_seconds
    case $name in fast | slow) secs=$drift_seconds ;; esac
    for ptime in $packtimes; do
        c=${clock[$name]:-1}
        dirs=()
        for seed in $seeds; do
            dir=$tmp/$name-$ptime
            [ "$seeds" = "$seed" ] || dir=$tmp/$name-$ptime-seed$seed
            dirs+=("$dir")
            run_call "$dir" "${spec[$name]}" "$secs" "$ptime" "$c" "$seed"
            echo
            echo "$name (${spec[$name]}, sender clock $c), $ptime ms packets, $secs s of speech, seed $seed"
            echo "  proxy: $(sed 's/; not forwarded.*//' "$dir/proxy.out"); sender: $(cat "$dir/sender.out")"
            for who in quorvel gst100 gst200 mediastream; do report "$dir" "$who" "$c" "${spec[$name]}"; done
        done
        if [ ${#dirs[@]} -gt 1 ]; then
            echo
            echo "$name, $ptime ms packets: seeds $seeds pooled"
            for who in quorvel gst100 gst200 mediastream; do pool "$who" "${dirs[@]}"; done
        fi
    done
done

if [ "$cost_reps" -gt 0 ]; then
    echo
    REPS=$cost_reps SECONDS_PER_RUN=${COST_SECONDS:-15} bash "$here/call_cost.sh" "$build"
fi
