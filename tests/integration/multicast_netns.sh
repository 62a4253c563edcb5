#!/usr/bin/env bash
# A link's group socket on real sockets, in a private network namespace that has a multicast
# route on its own loopback. Nothing outside the namespace is touched; the namespace goes away
# with the process that holds it.
# Usage: multicast_netns.sh BUILD_DIR      Exit 77: namespaces cannot be made here (skipped).
set -euo pipefail

build=${1:?usage: multicast_netns.sh BUILD_DIR}
bin="$build/tests/test_udp_multicast"
[ -x "$bin" ] || { echo "missing $bin (build the test_udp_multicast target)" >&2; exit 1; }

# shellcheck source=lib/netns.sh
source "$(dirname "$0")/lib/netns.sh"
netns_enter "$0" "$@"

# Inside the fresh namespace: only lo exists, down, without a route for groups.
ip link set lo up
ip link set lo multicast on

# Without a route for groups, a call on a group cannot join it: it ends at once with one line
# saying so and status 1, instead of running without a socket.
quorvel=$build/hosts/quorvel
if [ -x "$quorvel" ]; then
    rc=0
    timeout 20 "$quorvel" call --local 239.255.42.1:41000 --remote 239.255.42.1:41000 --mic null \
        --speaker null --duration 5 </dev/null >"${TMPDIR:-/tmp}/qv-noroute.$$.out" 2>"${TMPDIR:-/tmp}/qv-noroute.$$.err" || rc=$?
    err=$(cat "${TMPDIR:-/tmp}/qv-noroute.$$.err"); out=$(cat "${TMPDIR:-/tmp}/qv-noroute.$$.out")
    rm -f "${TMPDIR:-/tmp}/qv-noroute.$$.out" "${TMPDIR:-/tmp}/qv-noroute.$$.err"
    echo "no route: status $rc: $err"
    if [ "$rc" -ne 1 ] || [ "$(wc -l <<<"$err")" -ne 1 ] || ! grep -q 'multicast route' <<<"$err" ||
        ! grep -q 'WSAJoinLeaf failed' <<<"$out"; then
        echo "a group without a route did not end the call at once with one line" >&2
        echo "$out" >&2
        exit 1
    fi
fi
ip route add 224.0.0.0/4 dev lo
ip -4 route show table main | sed 's/^/route: /'

out=$(QUORVEL_NETNS=1 "$bin" --gtest_filter='MulticastTest.*' 2>&1) && rc=0 || rc=$?
echo "$out"
[ "$rc" -eq 0 ] || exit "$rc"
# Every test must have run: a skip here would hide a missing route or a broken filter.
if grep -q '^\[  SKIPPED \]' <<<"$out" || ! grep -q '^\[  PASSED  \] [1-9]' <<<"$out"; then
    echo "multicast tests did not run" >&2
    exit 1
fi
