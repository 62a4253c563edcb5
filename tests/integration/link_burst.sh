#!/usr/bin/env bash
# A call on loopback with WAV devices through a network that stalls 200 ms every 3 s and then
# hands over all it held at once. After each burst the delay from the sender's microphone to
# the receiver's recording must be back near its floor (what the call shows before the first
# stall) within two seconds, plus what the receiver's target rose by (it keeps room for stalls
# that recur; by its --playout-trace): nothing more stays queued, and nothing is dropped. The
# delay is read window by window from a noise signal (hostile_sender lags). Free loopback
# ports.
#   link_burst.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: link_burst.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
hostile=$build/hostile_sender
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
for p in "$quorvel" "$hostile"; do
    [ -x "$p" ] || { echo "missing $p (build quorvel and hostile_sender)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }

start_work link-burst

seconds=13
sox -n -r 8000 -c 1 -b 16 said.wav synth "$seconds" pinknoise vol 0.25
mapfile -t ports < <(free_udp_ports 3)
pa=${ports[0]} pb=${ports[1]} pr=${ports[2]}

# The relay first, so that its stalls (timed from its start) fall no earlier in the
# recording than it says.
"$hostile" relay "$pr" "$pa" "$pb" "$((seconds + 2))" 3000 200 >relay.log 2>&1 &
pids+=($!)
relayStart=$(date +%s%N)
"$quorvel" call --local 127.0.0.1:"$pb" --remote 127.0.0.1:"$pr" --mic null \
    --speaker wav:heard.wav --duration "$((seconds + 1))" --playout-trace trace.csv \
    >b.log 2>&1 </dev/null &
pids+=($!)
bStart=$(date +%s%N)
"$quorvel" call --local 127.0.0.1:"$pa" --remote 127.0.0.1:"$pr" --mic wav:said.wav \
    --speaker null --duration "$((seconds + 1))" >a.log 2>&1 </dev/null &
pids+=($!)
wait_all_or_fail relay.log
grep -E '^(packets|dropped|received)' b.log

# Window lags in the recording's time; the relay's clock runs ahead of it by `offset` ms (B
# started after the relay), so a stall that ends at relay time E ends near E - offset here.
"$hostile" lags said.wav heard.wav 250 >lags.txt
offset=$(( (bStart - relayStart) / 1000000 ))
# The target's rise two seconds after each burst the receiver saw (a pause of over 150 ms in
# its arrivals), against before the first.
awk -F, '$2 == "arrive" { if (last != "" && $1 - last > 150) burst[++n] = $1; last = $1 }
    $2 == "speech" { at[++m] = $1; target[m] = $8 }
    END {
        before = -1
        for (i = 1; i <= m; ++i) if (n && at[i] < burst[1]) before = target[i]
        for (k = 1; k <= n; ++k) {
            rise = 0
            for (i = 1; i <= m; ++i) if (at[i] >= burst[k] + 2000) { rise = target[i] - before; break }
            print rise
        }
    }' trace.csv >rises.txt
awk -v offset="$offset" '
    FILENAME ~ /rises.txt$/ { rise[FNR] = $1; next }
    { ++nl; t[nl] = $1; lag[nl] = $2; corr[nl] = $3 }
    END {
        # The floor: the least lag of the windows before the first stall.
        floor = -1
        for (i = 1; i <= nl; ++i)
            if (t[i] + offset < 2900 && t[i] > 300 && corr[i] > 0.5 && (floor < 0 || lag[i] < floor))
                floor = lag[i]
        if (floor < 0) { print "FAIL: no window before the first stall matched"; exit 1 }
        # Two seconds after each stall has ended (relay times 3200 + 3000k): its delay.
        bad = 0; checked = 0
        for (k = 1; k <= 3; ++k) {
            from = 3000 * k + 200 + 2000; to = 3000 * k + 2900
            worst = -1
            for (i = 1; i <= nl; ++i)
                if (t[i] + offset >= from && t[i] + 250 + offset <= to && corr[i] > 0.5 && lag[i] > worst)
                    worst = lag[i]
            if (worst < 0) continue
            ++checked
            printf "burst %d: delay %.1f ms two seconds after it, floor %.1f ms, target %+.0f ms\n", k, worst, floor, rise[k]
            if (worst > floor + rise[k] + 40) bad = 1
        }
        if (checked < 3) { print "FAIL: fewer than three bursts could be measured"; exit 1 }
        if (bad) { print "FAIL: the delay stayed above its floor and the target after a burst"; exit 1 }
    }' rises.txt lags.txt
