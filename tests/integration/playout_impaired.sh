#!/usr/bin/env bash
# Playout through an impaired network on loopback: speech said as A-law RTP (rtp_send) goes
# through the seeded impairment proxy to a `quorvel call` on WAV devices, and what it played is
# compared with what was said, in 400 ms pieces each aligned on its own (call_compare
# --segments, corr >= 0.8). One call a case, 20 ms packets:
#   jitter   normal delay 30 +- 20 ms (later packets overtake earlier ones): a jitter buffer
#            puts them back in order, so nearly every piece is heard
#   stall    10-30 ms, and a 250-300 ms stall with its burst every 3 s: 2 s after each stall
#            the delay is back near the buffer's target (nothing kept queued beyond it; the
#            target may keep room for stalls that recur), by the call's --playout-trace
#   loss     3 % lost, 5 % reordered by one, 1 % twice: lost packets are concealed, not left
#            silent, and what comes late or twice is not played out of place
# Thresholds leave room for a loaded machine and for time-scaling, which lowers a piece's
# correlation; a receiver that plays on arrival fails jitter and loss.
#   playout_impaired.sh BUILD_DIR [CASE...]
set -euo pipefail
build=$(cd "${1:?usage: playout_impaired.sh BUILD_DIR [CASE...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
for p in "$quorvel" "$build/call_compare" "$build/impair_proxy" "$build/rtp_send"; do
    [ -x "$p" ] || { echo "missing $p (build quorvel, call_compare, impair_proxy, rtp_send)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
# shellcheck source=lib/impair.sh
source "$here/lib/impair.sh"

# Per case: the impairment, the least share of pieces heard (%), the most silence over speech
# (ms; - for none).
declare -A impair=([jitter]=delay=30,jitter=20 [stall]=delay=10-30,stall=3000:250-300
    [loss]=loss=0.03,reorder=0.05,dup=0.01)
declare -A min_heard=([jitter]=80 [stall]=65 [loss]=40)
declare -A max_silence=([jitter]=150 [stall]=- [loss]=150)
cases=${*:-jitter stall loss}

start_work playout-impaired
bash "$root/tools/make_speech.sh" said.wav \
    "Through a network that delays, stalls, loses, reorders and repeats what it carries, \
every word said here should still be heard there, in order, and not long after it was said." \
    en 2>/dev/null
secs=$(sox --i -D said.wav | awk '{ printf "%d", $1 + 1 }')

failed=0
for name in $cases; do
    [ -n "${impair[$name]:-}" ] || { echo "unknown case $name" >&2; exit 2; }
    mkdir "$name"
    mapfile -t ports < <(free_udp_ports 3)
    px=${ports[0]} ps=${ports[1]} pq=${ports[2]}
    "$build/impair_proxy" --listen "$px" --from "$ps" --to "$pq" --impair "${impair[$name]}" \
        --seed 19 --log "$name/proxy.csv" --epoch-file "$name/epoch" >"$name/proxy.log" 2>&1 &
    proxy=$!
    pids+=("$proxy")
    # The receiver's peer is the proxy: it hears the stream from there and sends it silence.
    "$quorvel" call --local 127.0.0.1:"$pq" --remote 127.0.0.1:"$px" --mic null \
        --speaker wav:"$name/heard.wav" --duration "$((secs + 3))" --playout-trace "$name/trace.csv" \
        >"$name/quorvel.log" 2>&1 </dev/null &
    pids+=($!)
    wait_for_text "Audio out device opened" "$name/quorvel.log" ||
        { cat "$name/quorvel.log"; exit 1; }
    "$build/rtp_send" --to "$px" --from "$ps" --packtime 20 \
        --origin-file "$name/origin" said.wav >"$name/sender.log"
    wait "${pids[-1]}" || { echo "$name: the call failed"; cat "$name/quorvel.log"; exit 1; }
    kill -TERM "$proxy"
    wait "$proxy" || true
    pids=()
    echo "== $name (${impair[$name]}): $(cat "$name/proxy.log")"
    grep -E '^(packets|dropped|received|playout)' "$name/quorvel.log" | sed 's/^/   /' || true
    "$build/call_compare" --segments 400 --pieces "$name/pieces" said.wav "$name/heard.wav" 0.8 -100 \
        >"$name/compare.txt" || true
    sed 's/^/   /' "$name/compare.txt"
    # Where the proxy's clock stands at said.wav's start, for the stalls.
    said_at=$(awk -v o="$(cat "$name/origin")" -v e="$(cat "$name/epoch")" 'BEGIN { print (o - e) / 1e6 }')
    : >"$name/stalls"
    case ${impair[$name]} in *stall=*) impair_stalls "$name/proxy.csv" >"$name/stalls" ;; esac
    verdict=$(awk -v min="${min_heard[$name]}" -v max="${max_silence[$name]}" -v at="$said_at" '
        FILENAME ~ /stalls$/ { from[++n] = $1; until[n] = $2; next }
        # The packets the proxy sent 2 to 3 s after each stall, and the delay the receiver had
        # against its target as it played them.
        FILENAME ~ /proxy.csv$/ {
            for (q = 1; q <= n; q++) if ($6 != "" && $6 >= until[q] + 2000 && $6 < until[q] + 3000) win[q, $2] = 1
            next }
        FILENAME ~ /trace.csv$/ {
            if ($2 == "speech") for (q = 1; q <= n; q++) if ((q, $4) in win) off[q, ++m[q]] = $7 - $8
            next }
        FILENAME ~ /compare.txt$/ {
            if (match($0, /voiced=[0-9]+/)) voiced = substr($0, RSTART + 7, RLENGTH - 7)
            if (match($0, /found=[0-9]+/)) found = substr($0, RSTART + 6, RLENGTH - 6)
            if (match($0, /silence=[0-9]+/)) silence = substr($0, RSTART + 8, RLENGTH - 8)
            next }
        $4 == 1 { k++; said[k] = $1 + at; lag[k] = $2 }
        function median(a, m,   i, j, t) {
            for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
        END {
            bad = ""
            if (!voiced || 100 * found < min * voiced) bad = bad sprintf(" heard %d of %d pieces (at least %d %%);", found, voiced, min)
            if (max != "-" && silence + 0 > max + 0) bad = bad sprintf(" %d ms of speech silent (at most %d);", silence, max)
            # Stalls: 2 to 3 s after each, the delay against the target (and, for the record,
            # the heard delay against before the first).
            nb = 0
            for (i = 1; i <= k; i++) if (n && said[i] + 400 < from[1]) before[++nb] = lag[i]
            for (q = 1; q <= n; q++) {
                if (!m[q]) continue
                delete w
                for (i = 1; i <= m[q]; i++) w[i] = off[q, i]
                e = median(w, m[q])
                grown = "-"
                if (nb) {
                    nw = 0; delete g
                    for (i = 1; i <= k; i++) if (said[i] >= until[q] + 2000 && said[i] < until[q] + 3000) g[++nw] = lag[i]
                    if (nw) { delete b2; for (i = 1; i <= nb; i++) b2[i] = before[i]; grown = sprintf("%+.0f", median(g, nw) - median(b2, nb)) }
                }
                printf "   stall %d (%.0f ms, ends at %.0f ms): 2 s later %+.0f ms off the target (heard delay %s ms since before the first)\n", q, until[q] - from[q], until[q], e, grown > "/dev/stderr"
                if (e > 40 || e < -40) bad = bad sprintf(" %+.0f ms off the target 2 s after stall %d;", e, q)
            }
            print bad }' "$name/stalls" FS=, "$name/proxy.csv" "$name/trace.csv" FS=' ' "$name/compare.txt" "$name/pieces")
    if [ -n "$verdict" ]; then
        echo "FAIL $name:$verdict"
        failed=1
    else
        echo "ok $name"
    fi
done
exit "$failed"
