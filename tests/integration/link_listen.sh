#!/usr/bin/env bash
# quorvel call --listen joins with transmission off: it sends nothing, while it hears and
# plays its peer. Free loopback ports.
#   link_listen.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: link_listen.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }

start_work link-listen
sox -n -r 8000 -c 1 -b 16 said.wav synth 3 sine 440 vol 0.3
mapfile -t ports < <(free_udp_ports 2)
"$quorvel" call --local 127.0.0.1:"${ports[0]}" --remote 127.0.0.1:"${ports[1]}" --listen \
    --mic wav:said.wav --speaker null --duration 2.5 >listener.log 2>&1 </dev/null &
pids+=($!)
"$quorvel" call --local 127.0.0.1:"${ports[1]}" --remote 127.0.0.1:"${ports[0]}" \
    --mic wav:said.wav --speaker null --duration 2.5 >talker.log 2>&1 </dev/null &
pids+=($!)
wait_all
grep '^packets' listener.log talker.log
status=0
grep -q '^packets sent 0 (failed sends 0), received [1-9][0-9]*, played [1-9]' listener.log ||
    { echo "FAIL: the listener sent, or did not hear its peer"; status=1; }
grep -q '^packets sent [1-9][0-9]* (failed sends [0-9]*), received 0, played 0$' talker.log ||
    { echo "FAIL: the talker heard the listener"; status=1; }
exit "$status"
