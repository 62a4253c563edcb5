#!/usr/bin/env bash
# A standard output that stops being read does not stall the audio: a call whose stdout is a
# full pipe that nobody reads for seconds keeps playing its peer on time while it has lines
# to log (a stranger's junk, heard because no peer address is given), and the lines come out
# once the reader reads again. The peer is a small RTP sender of this script's own.
#   log_stall.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: log_stall.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }

start_work log-stall
mapfile -t ports < <(free_udp_ports 2)
cat >stall.py <<'PY'
import fcntl, os, socket, struct, subprocess, sys, time, wave
quorvel, port, peer = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
F_SETPIPE_SZ = 1031
r, w = os.pipe()
fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
os.set_blocking(w, False)
try:  # full before the call starts: every write to it blocks until the reader reads
    while True:
        os.write(w, b"#" * 512)
except BlockingIOError:
    pass
os.set_blocking(w, True)
call = subprocess.Popen([quorvel, "call", "--local", "127.0.0.1:%d" % port,
                         "--remote", "0.0.0.0:%d" % peer, "--mic", "null",
                         "--speaker", "wav:heard.wav", "--duration", "4.5"],
                        stdin=subprocess.DEVNULL, stdout=w, stderr=open("call.err", "w"))
os.close(w)
t0 = time.monotonic()
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tx.bind(("127.0.0.1", peer))
junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
time.sleep(0.3)
seq, n = 1, 0
# A loud square wave in A-law (0xAA and 0x2A are the largest codes of either sign), 60 ms a
# packet, and a junk datagram every 100 ms from another port.
payload = bytes([0xAA, 0x2A]) * 240
next_send = time.monotonic()
while time.monotonic() - t0 < 3.5:
    now = time.monotonic()
    if now >= next_send:
        tx.sendto(struct.pack("!BBHII", 0x80, 8, seq, seq * 480, 0xA11CE) + payload,
                  ("127.0.0.1", port))
        seq += 1
        next_send += 0.06
    if n < (now - t0 - 0.5) * 10:
        junk.sendto(b"\x00junk", ("127.0.0.1", port))
        n += 1
    time.sleep(0.005)
while time.monotonic() - t0 < 3.8:
    time.sleep(0.05)
# The reader comes back: everything logged meanwhile comes out.
out = b""
with os.fdopen(r, "rb") as f:
    out = f.read()
call.wait(timeout=30)
text = out.replace(b"#", b"").decode(errors="replace")
print(text.strip())
print("call status %d, %d packets and %d junk datagrams sent" % (call.returncode, seq - 1, n))
with wave.open("heard.wav") as h:
    rate, frames = h.getframerate(), h.readframes(h.getnframes())
samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
block = rate // 10
loud = total = 0
for start in range(rate * 1, rate * 3, block):  # 1.0 to 3.0 s into the call's playout
    piece = samples[start:start + block]
    total += 1
    if piece and sum(abs(s) for s in piece) / len(piece) > 4000:
        loud += 1
print("played loud in %d of %d blocks of 100 ms from 1 s to 3 s" % (loud, total))
ok = call.returncode == 0 and loud >= 0.8 * total and "RTP Header is not valid" in text
sys.exit(0 if ok else 1)
PY
if python3 stall.py "$quorvel" "${ports[0]}" "${ports[1]}"; then
    echo PASS
else
    cat call.err
    echo "FAIL: the audio stalled with the output, or the lines did not come out"
    exit 1
fi
