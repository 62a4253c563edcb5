# Free UDP ports on loopback for a test's endpoints, so that test runs sharing a machine (CI
# beside other work, several build trees) never talk into each other's calls.
#   free_udp_ports N    prints N distinct ports, one a line, free at the time of asking
free_udp_ports() {
    local n=${1:?usage: free_udp_ports N}
    if command -v python3 >/dev/null 2>&1; then
        # All N are held at once while they are asked for, so they are distinct, and let go
        # before they are printed: a caller that reads the lines as they come may bind at once.
        python3 - "$n" <<'PY' && return 0
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    held.append(s)
ports = [s.getsockname()[1] for s in held]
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
        grep -qx "$p" <<<"$taken" && continue
        [[ " ${out[*]} " == *" $p "* ]] && continue
        out+=("$p")
    done
    printf '%s\n' "${out[@]}"
}
