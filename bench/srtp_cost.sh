#!/usr/bin/env bash
# What SRTP and RTCP cost a call: pairs of `quorvel call` endpoints on loopback (A-law, 60 ms
# packets, both directions, WAV speech in, null speaker), plain, with SRTP
# (AES_CM_128_HMAC_SHA1_80), with RTCP on the RTP port, and with both, one pair of each kind
# (and a second plain pair, the noise floor) at the same time in each repetition; for each
# kind the median CPU (share of one core) and wake-ups per second (voluntary context
# switches) of an endpoint, and the median of its ratios to the plain pair that ran beside
# it. Then one endpoint's RTCP against a listener that counts
# what arrives on the two ports: RTCP's bit rate as a share of the call's (RFC 3550: at most
# 5 %), and the round trip the call reports (the `peer hears:` line of a pair). CPU and
# wake-ups are taken over each call's steady part (from 3 s in to 1 s before its end), so
# libsrtp's one-time self-tests at the first keyed start (about 17 ms) are not in them.
#
#   bench/srtp_cost.sh [BUILD_DIR]      (run by hand)
# Environment: SECONDS_PER_RUN (20), REPS (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel: ./run build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-srtp-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077
bash "$root/tools/make_speech.sh" said.wav "Testing one two three, the quick brown fox jumps over the lazy dog." en >/dev/null 2>&1
"$quorvel" call --srtp-generate >pair.txt
sed -n 2,3p pair.txt >a.keys
sed -n 5,6p pair.txt >b.keys
QUORVEL=$quorvel SECONDS_PER_RUN=${SECONDS_PER_RUN:-20} REPS=${REPS:-3} python3 - <<'PY'
import os, re, socket, statistics, subprocess, threading, time

q = os.environ["QUORVEL"]
secs = float(os.environ["SECONDS_PER_RUN"])
reps = int(os.environ["REPS"])

def free_port_pair():
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        p = s.getsockname()[1]
        s.close()
        if p % 2 == 0 and p < 65000:
            return p

# A second plain pair shows what the ratios vary by when nothing differs (the machine's load).
KINDS = [("plain RTP", []), ("plain RTP, again", []), ("SRTP", ["srtp"]), ("RTCP (mux)", ["rtcp"]),
         ("SRTP + RTCP (mux)", ["srtp", "rtcp"])]

def call(local, remote, keys, extra):
    args = [q, "call", "--local", "127.0.0.1:%d" % local, "--remote", "127.0.0.1:%d" % remote,
            "--mic", "wav:said.wav", "--speaker", "null", "--duration", str(secs)] + extra
    if keys:
        args += ["--srtp-key-file", keys]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True)

def usage(pid):
    """CPU seconds (nanosecond counts of the scheduler) and wake-ups (voluntary context
    switches: a thread that waited and was woken; being preempted by the load beside the
    bench is not one) of all of a process's threads so far."""
    cpu, switches = 0, 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                cpu += int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu / 1e9, switches

def calls_at_once(turn):
    """One pair of each kind, all at the same time, so that the machine's load (other work
    beside the bench) weighs on every kind alike. The steady call: from 3 s after the start
    to 1 s before the end, so that start-up (the module, libsrtp's self-tests, the devices)
    and the end are not in it. Each kind's CPU share and wake-ups per second of an endpoint."""
    pairs = [None] * len(KINDS)
    # Each run starts the kinds in another order, so that none is always first or last.
    for k in [(turn + i) % len(KINDS) for i in range(len(KINDS))]:
        opts = KINDS[k][1]
        a, b = free_port_pair(), free_port_pair()
        extra = ["--rtcp", "mux"] if "rtcp" in opts else []
        keyed = "srtp" in opts
        pairs[k] = (call(a, b, "a.keys" if keyed else None, extra),
                    call(b, a, "b.keys" if keyed else None, extra))
    time.sleep(3)
    first = [[usage(p.pid) for p in pr] for pr in pairs]
    start = time.monotonic()
    time.sleep(secs - 4)
    last = [[usage(p.pid) for p in pr] for pr in pairs]
    window = time.monotonic() - start
    out = []
    for k, pr in enumerate(pairs):
        text = pr[0].communicate()[0] + pr[1].communicate()[0]
        cpu = sum(l[0] - f[0] for f, l in zip(first[k], last[k])) / 2 / window
        wake = sum(l[1] - f[1] for f, l in zip(first[k], last[k])) / 2 / window
        out.append((cpu, wake, text))
    return out

runs = [[] for _ in KINDS]
rtts = []
for r in range(reps):
    for k, (cpu, wake, text) in enumerate(calls_at_once(r)):
        runs[k].append((cpu, wake))
        rtts += [float(x) for x in re.findall(r"rtt ([0-9.]+) ms", text)]
        if "srtp" in KINDS[k][1] and "srtp: dropped failing authentication 0, replayed 0, other 0" not in text:
            print("warning: SRTP failures in a run:\n" + text)

def med(k, i):
    return statistics.median(x[i] for x in runs[k])

def ratio(k, i):
    """The median of each run's ratio to the plain pair beside it."""
    return statistics.median(x[i] / p[i] for x, p in zip(runs[k], runs[0]))

print("endpoint, median of %d runs of %.0f s (their steady %.0f s), the kinds side by side:" %
      (reps, secs, secs - 4))
def quartiles(k, i):
    """The middle half of the per-run ratios: how far one run's ratio is to be trusted."""
    q = statistics.quantiles([x[i] / p[i] for x, p in zip(runs[k], runs[0])], n=4)
    return "%.3f-%.3f" % (q[0], q[2])

print("  %-24s %10s %12s %16s %14s %16s" % ("", "CPU %core", "wake-ups/s", "CPU vs plain",
                                            "(middle half)", "wake-ups vs plain"))
for k, (name, _) in enumerate(KINDS):
    print("  %-24s %10.3f %12.1f %16.3f %14s %16.3f" % (name, 100 * med(k, 0), med(k, 1), ratio(k, 0),
                                                      quartiles(k, 0) if reps > 1 else "", ratio(k, 1)))
if rtts:
    print("round trip reported by the pairs: median %.2f ms, max %.2f ms (%d values)" %
          (statistics.median(rtts), max(rtts), len(rtts)))

# RTCP's share: one endpoint with RTCP on the next port, to a listener on both ports.
a, b = free_port_pair(), free_port_pair()
counts = {b: 0, b + 1: 0}
socks = []
for p in counts:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", p))
    s.settimeout(0.5)
    socks.append((p, s))
stop = False

def listen(p, s):
    while not stop:
        try:
            data = s.recv(4096)
        except socket.timeout:
            continue
        counts[p] += len(data) + 28  # with the UDP and IPv4 headers
for p, s in socks:
    threading.Thread(target=listen, args=(p, s), daemon=True).start()
proc = call(a, b, None, ["--rtcp", "port"])
proc.communicate()
stop = True
time.sleep(0.6)
rtp_bps, rtcp_bps = counts[b] * 8 / secs, counts[b + 1] * 8 / secs
print("RTCP on the next port: RTP %.1f kbit/s, RTCP %.0f bit/s, RTCP share %.2f %% of the "
      "session (both directions: %.2f %%; RFC 3550: at most 5 %%)" %
      (rtp_bps / 1000, rtcp_bps, 100 * rtcp_bps / rtp_bps, 100 * rtcp_bps / (2 * rtp_bps)))
PY
