#!/usr/bin/env bash
# A group call where every member transmits, in a private network namespace with a multicast
# route on its own loopback: three `quorvel call` members on one group, WAV devices. Each one
# sends the whole time (silence, then its speech in a turn of its own, then silence again) and
# hears its own packets back from the group as well. Each member must hear each other member's
# speech (call_compare --segments, 400 ms pieces at corr >= 0.8, 90 % of them) and not its own.
#   group_talkers_netns.sh BUILD_DIR       Exit 77: namespaces cannot be made here (skipped).
set -euo pipefail
build=$(cd "${1:?usage: group_talkers_netns.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
compare=$build/call_compare
for p in "$quorvel" "$compare"; do
    [ -x "$p" ] || { echo "missing $p (build quorvel and call_compare)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }
# shellcheck source=lib/netns.sh
source "$here/lib/netns.sh"
netns_enter "$0" "$@"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"

ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
start_work group-talkers

# Member k speaks in turn k: its speech padded to the others' turns with silence.
texts=("One: the first member of the group says this, while the other two listen to it and wait."
    "Two: the second member answers, and everyone in the group should hear it, but not itself."
    "Three: the third member closes the round for all of them, and then the call comes to an end.")
voices=(en en+f3 en+m3)
# The first turn starts 2 s in, once every member hears every other.
turn=6
for k in 0 1 2; do
    bash "$root/tools/make_speech.sh" "speech$k.wav" "${texts[$k]}" "${voices[$k]}" 2>/dev/null
    sox "speech$k.wav" "said$k.wav" trim 0 "$turn" pad "$((k * turn + 2))" "$(((2 - k) * turn + 1))"
done
seconds=$((3 * turn + 4))

group=239.255.19.1:$((41000 + RANDOM % 20000))
for k in 0 1 2; do
    "$quorvel" call --local "$group" --remote "$group" --user "member$k" --mic wav:"said$k.wav" \
        --speaker wav:"heard$k.wav" --duration "$seconds" >"member$k.log" 2>&1 </dev/null &
    pids+=($!)
done
wait_all_or_fail /dev/null

failed=0
for j in 0 1 2; do
    echo "== member $j: $(grep -E '^(packets|playout)' "member$j.log" | tr '\n' ' ')"
    for k in 0 1 2; do
        out=$("$compare" --segments 400 "said$k.wav" "heard$j.wav" 0.8 0 2>&1 | tail -n 1) || true
        read -r voiced found < <(sed -n 's/.*voiced=\([0-9]*\) found=\([0-9]*\).*/\1 \2/p' <<<"$out")
        if [ "$j" = "$k" ]; then
            what="its own speech"
            ok=$(( ${found:-0} * 10 <= ${voiced:-0} ))
        else
            what="member $k"
            ok=$(( ${voiced:-0} > 0 && ${found:-0} * 10 >= ${voiced:-0} * 9 ))
        fi
        printf '   %-16s found %s of %s pieces: %s\n' "$what" "${found:-0}" "${voiced:-0}" \
            "$([ "$ok" = 1 ] && echo ok || echo FAIL)"
        [ "$ok" = 1 ] || failed=1
    done
done
if [ "$failed" != 0 ]; then
    tail -n 20 member*.log
    exit 1
fi
