#!/usr/bin/env bash
# A call on loopback with WAV devices while a hostile sender floods the receiving end with
# 50,000 datagrams a second from eight ports of its own: bytes that are no RTP, RTP of a
# payload type the link does not carry, and well-formed A-law packets from strangers. The
# peer's speech must still arrive: the receiver plays nearly every packet the sender sent,
# and what it recorded matches what was said (each voiced piece found on its own, so a
# timeline shifted by a busy machine is no error). Seen on the development machine: every
# packet played, corr about 0.98. Free loopback ports.
#   link_flood.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: link_flood.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
compare=$build/call_compare
hostile=$build/hostile_sender
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
for p in "$quorvel" "$compare" "$hostile"; do
    [ -x "$p" ] || { echo "missing $p (build quorvel, call_compare and hostile_sender)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }

start_work link-flood

bash "$root/tools/make_speech.sh" said.wav "Testing one two three, the quick brown fox jumps over the lazy dog, four five six." en
duration=$(awk -v a="$(sox --i -D said.wav)" 'BEGIN { printf "%.1f", a + 1.5 }')
mapfile -t ports < <(free_udp_ports 2)
pa=${ports[0]} pb=${ports[1]}

"$quorvel" call --local 127.0.0.1:"$pb" --remote 127.0.0.1:"$pa" --mic null \
    --speaker wav:heard.wav --duration "$duration" >b.log 2>&1 </dev/null &
pids+=($!)
sleep 0.3
"$quorvel" call --local 127.0.0.1:"$pa" --remote 127.0.0.1:"$pb" --mic wav:said.wav \
    --speaker null --duration "$duration" >a.log 2>&1 </dev/null &
pids+=($!)
"$hostile" flood 127.0.0.1:"$pb" 50000 "$(awk -v d="$duration" 'BEGIN { print d - 0.5 }')" 8 >flood.log 2>&1 &
pids+=($!)
wait_all_or_fail flood.log

status=0
sent=$(sed -n 's/^packets sent \([0-9]*\).*/\1/p' a.log)
played=$(sed -n 's/^packets sent [0-9]* (failed sends [0-9]*), received [0-9]*, played \([0-9]*\)$/\1/p' b.log)
flooded=$(sed -n 's/^flood: sent \([0-9]*\) datagrams.*/\1/p' flood.log)
echo "A sent $sent packets, B played $played while $flooded hostile datagrams came"
grep -E '^(packets|rejected|dropped|received|playout)' b.log
# A loaded machine may lose a few to the sound path's pacing; a flood that silences the call
# loses nearly all.
if [ -z "$sent" ] || [ -z "$played" ] || [ "$sent" -lt 50 ] || [ $((played * 100)) -lt $((sent * 90)) ]; then
    echo "FAIL: the peer's packets did not get through the flood"; status=1
fi
if [ -z "$flooded" ] || [ "$flooded" -lt 100000 ]; then
    echo "FAIL: the flood was not sent (see flood.log)"; status=1
fi
"$compare" --segments 500 said.wav heard.wav 0.8 5 || status=1
exit "$status"
