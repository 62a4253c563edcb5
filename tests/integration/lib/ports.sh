# Free UDP ports on loopback for a test's endpoints, so that test runs sharing a machine (CI
# beside other work, several build trees) never talk into each other's calls.
#   free_udp_ports N [pairs]   prints N distinct ports, one a line, free at the time of
#                              asking; with `pairs` each is even and the one above it (its
#                              RTCP port, which the call and the peers bind too) is free as well
free_udp_ports() {
    local n=${1:?usage: free_udp_ports N [pairs]} pairs=${2:-}
    if command -v python3 >/dev/null 2>&1; then
        # Random ports below the system's ephemeral range, each bound while the others are
        # asked for, so they are distinct and free. Not the ephemeral ones: the system hands
        # those to any socket bound to port 0 in between (a test beside this one), and then the
        # test's own bind fails. Let go before they are printed: a caller that reads the lines
        # as they come may bind at once.
        python3 - "$n" "$pairs" <<'PY' && return 0
import random, socket, sys
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
first, last = (10000, low - 1) if low > 12000 else (low + 30000, 65535)
pairs = sys.argv[2] == "pairs"
held, ports = [], []
while len(ports) < int(sys.argv[1]):
    p = random.randint(first, last - 1) & ~1 if pairs else random.randint(first, last)
    got = []
    for q in (p, p + 1) if pairs else (p,):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", q))
        except OSError:
            s.close()
            break
        got.append(s)
    if len(got) < (2 if pairs else 1):
        for s in got:
            s.close()
        continue
    held += got
    ports.append(p)
for s in held:
    s.close()
print("\n".join(map(str, ports)), flush=True)
PY
    fi
    # Without python: random ports above the usual ephemeral range's start that no socket holds.
    local taken p out=()
    taken=$(ss -Huan 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }')
    while [ ${#out[@]} -lt "$n" ]; do
        p=$((20000 + (RANDOM * 32768 + RANDOM) % 30000))
        [ -z "$pairs" ] || p=$((p & ~1))
        grep -qx "$p" <<<"$taken" && continue
        [ -z "$pairs" ] || ! grep -qx "$((p + 1))" <<<"$taken" || continue
        [[ " ${out[*]} " == *" $p "* ]] && continue
        out+=("$p")
    done
    printf '%s\n' "${out[@]}"
}
