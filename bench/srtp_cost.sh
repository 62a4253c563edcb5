#!/usr/bin/env bash
# What SRTP and RTCP cost a call: pairs of `quorvel call` endpoints on loopback (A-law, 60 ms
# packets, both directions, WAV speech in, null speaker), plain and with SRTP
# (AES_CM_128_HMAC_SHA1_80) and RTCP on the RTP port, in interleaved repetitions; for each kind
# the median CPU (share of one core) and wake-ups per second (context switches) of an
# endpoint, and SRTP's ratio to plain. Then one endpoint's RTCP against a listener that counts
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

def call(local, remote, keys, extra):
    args = [q, "call", "--local", "127.0.0.1:%d" % local, "--remote", "127.0.0.1:%d" % remote,
            "--mic", "wav:said.wav", "--speaker", "null", "--duration", str(secs)] + extra
    if keys:
        args += ["--srtp-key-file", keys, "--rtcp", "mux"]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True)

def usage(pid):
    """CPU seconds (nanosecond counts of the scheduler) and context switches of all of a
    process's threads so far."""
    cpu, switches = 0, 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                cpu += int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu / 1e9, switches

def pair(secure):
    """The steady call: from 3 s after the start to 1 s before the end, so that start-up
    (the module, libsrtp's self-tests, the devices) and the end are not in it."""
    a, b = free_port_pair(), free_port_pair()
    pa = call(a, b, "a.keys" if secure else None, [])
    pb = call(b, a, "b.keys" if secure else None, [])
    time.sleep(3)
    first = [usage(p.pid) for p in (pa, pb)]
    start = time.monotonic()
    time.sleep(secs - 4)
    last = [usage(p.pid) for p in (pa, pb)]
    window = time.monotonic() - start
    out = pa.communicate()[0] + pb.communicate()[0]
    cpu = sum(l[0] - f[0] for f, l in zip(first, last)) / 2 / window
    wake = sum(l[1] - f[1] for f, l in zip(first, last)) / 2 / window
    return cpu, wake, out

runs = {False: [], True: []}
rtts = []
for r in range(reps):
    for secure in (False, True):
        cpu, wake, out = pair(secure)
        runs[secure].append((cpu, wake))
        rtts += [float(x) for x in re.findall(r"rtt ([0-9.]+) ms", out)]
        if secure and "srtp: dropped failing authentication 0, replayed 0, other 0" not in out:
            print("warning: SRTP failures in a run:\n" + out)

def med(kind, i):
    return statistics.median(x[i] for x in runs[kind])

print("endpoint, median of %d calls of %.0f s (their steady %.0f s):   CPU %%core   wake-ups/s" %
      (reps, secs, secs - 4))
print("  plain RTP                        %8.3f %12.1f" % (100 * med(False, 0), med(False, 1)))
print("  SRTP + RTCP (mux)                %8.3f %12.1f" % (100 * med(True, 0), med(True, 1)))
print("  ratio SRTP/plain                 %8.3f %12.3f" %
      (med(True, 0) / med(False, 0), med(True, 1) / med(False, 1)))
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
