#!/usr/bin/env bash
# quorvel call --latch: a peer behind a NAT sends from another port than the one the call was
# given; with --latch the call takes that port from the peer's first packet and talks to it
# both ways, without it the peer is not heard. Loopback, free ports; the peer is a small
# RTP sender and receiver of this script's own.
#   link_latch.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: link_latch.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }

start_work link-latch
fail() { echo "FAIL: $*" >&2; tail -n 20 ./*.log >&2; exit 1; }

# The peer: A-law packets every 20 ms from its own port for SECONDS, then how many of the
# call's packets came back to that port.
cat >peer.py <<'PY'
import socket, struct, sys, time
port, call_port, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
s.setblocking(False)
heard = sent = 0
end = time.monotonic() + seconds
seq = 100
while time.monotonic() < end:
    seq += 1
    s.sendto(struct.pack("!BBHII", 0x80, 8, seq & 0xFFFF, seq * 160, 0x5EED) + b"\xd5" * 160,
             ("127.0.0.1", call_port))
    sent += 1
    try:
        while True:
            s.recv(2048)
            heard += 1
    except BlockingIOError:
        pass
    time.sleep(0.02)
print("peer sent %d, heard %d" % (sent, heard))
PY

for mode in latch strict; do
    mapfile -t ports < <(free_udp_ports 3)  # the call's, the port it is given, the NAT's
    flag=(); [ "$mode" = latch ] && flag=(--latch)
    "$quorvel" call --local 127.0.0.1:"${ports[0]}" --remote 127.0.0.1:"${ports[1]}" "${flag[@]}" \
        --mic null --speaker null --duration 3 >"$mode.log" 2>&1 </dev/null &
    pids+=($!)
    # The peer starts once the call listens, and stops before the call ends.
    wait_for_text "quorvel call:" "$mode.log" 10 || fail "$mode: the call did not start"
    python3 peer.py "${ports[2]}" "${ports[0]}" 2 >"$mode.peer.log"
    wait_all || fail "$mode: the call failed"
    echo "--- $mode"; cat "$mode.peer.log"; grep -E "^packets|latched" "$mode.log" || true
    received=$(sed -nE 's/^packets sent [0-9]+ \(failed sends [0-9]+\), received ([0-9]+).*/\1/p' "$mode.log")
    heard=$(sed -nE 's/^peer sent [0-9]+, heard ([0-9]+)/\1/p' "$mode.peer.log")
    if [ "$mode" = latch ]; then
        grep -q "Peer latched at 127.0.0.1:${ports[2]} (symmetric RTP)" "$mode.log" ||
            fail "no latch line"
        # 2 s of the peer's packets at 50 a second, and the call's 60 ms packets back: most of
        # them on a loaded machine.
        [ "${received:-0}" -ge 50 ] || fail "latched, the call heard only ${received:-0} packets"
        [ "${heard:-0}" -ge 10 ] || fail "latched, the peer heard only ${heard:-0} packets"
    else
        [ "${received:-0}" -eq 0 ] || fail "without --latch the call heard another port"
        [ "${heard:-0}" -eq 0 ] || fail "without --latch the call sent to another port"
    fi
done
echo PASS
