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
        # Each port is also claimed for this test's shell ($$) in a folder every test run on
        # the machine shares, so that tests running at once never pick the same port between
        # one's choosing and its bind (seen: a call's bind refused at load 17). A claim whose
        # shell has ended is free again.
        python3 - "$n" "$pairs" "$$" "${TMPDIR:-/tmp}/qv-ports" <<'PY' && return 0
import os, random, shutil, socket, sys
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
first, last = (10000, low - 1) if low > 12000 else (low + 30000, 65535)
pairs = sys.argv[2] == "pairs"
owner, claims = sys.argv[3], sys.argv[4]
os.makedirs(claims, exist_ok=True)


def alive(pid):
    try:
        os.kill(int(pid), 0)
        return True
    except (OSError, ValueError):
        return False


def claim(port):
    path = os.path.join(claims, str(port))
    for _ in range(2):
        try:
            os.mkdir(path)
        except FileExistsError:
            try:
                with open(os.path.join(path, "owner")) as f:
                    holder = f.read().strip()
            except OSError:
                return False  # being made or taken over this moment: someone else's
            if holder == owner or alive(holder):
                return False  # this test's already, or another's that still runs
            aside = "%s.gone.%s.%d" % (path, owner, random.getrandbits(32))
            try:  # the holder is gone: set its claim aside, then try again
                os.rename(path, aside)
            except OSError:
                return False
            shutil.rmtree(aside, ignore_errors=True)
            continue
        with open(os.path.join(path, "owner"), "w") as f:
            f.write(owner)
        return True
    return False


held, ports = [], []
while len(ports) < int(sys.argv[1]):
    p = random.randint(first, last - 1) & ~1 if pairs else random.randint(first, last)
    if not all(claim(q) for q in ((p, p + 1) if pairs else (p,))):
        continue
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
