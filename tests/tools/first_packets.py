#!/usr/bin/env python3
"""first_packets: how a call's sending starts. Listens on PORT (loopback), runs COMMAND (a
call sending there), and stamps its standard error's lines as they come; prints, once COMMAND
has ended, the packets that came, the milliseconds from the first line holding MARK (the
call's start line) to the first packet, and how many of the first packet's samples are not
A-law silence.

    first_packets.py PORT MARK COMMAND...
"""
import socket
import subprocess
import sys
import threading
import time


def main():
    port, mark, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(0.2)
    arrivals = []
    done = threading.Event()

    def listen():
        while not done.is_set():
            try:
                data, _ = sock.recvfrom(4096)
            except socket.timeout:
                continue
            arrivals.append((time.monotonic(), data[12:]))

    listener = threading.Thread(target=listen)
    listener.start()
    started = None
    call = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    for line in call.stderr:
        if started is None and mark.encode() in line:
            started = time.monotonic()
        sys.stderr.buffer.write(line)
    status = call.wait()
    time.sleep(0.3)
    done.set()
    listener.join()
    if started is None or not arrivals:
        print("packets=%d start_line=%s" % (len(arrivals), "yes" if started else "no"))
        return 1
    first_at, first = arrivals[0]
    # A-law silence is 0xd5 or 0x55 (and its neighbours): count what lies beyond them.
    loud = sum(1 for b in first if ((b ^ 0x55) & 0x7F) > 0x10)
    print("packets=%d first_after_start_ms=%.0f first_loud_samples=%d of %d" %
          (len(arrivals), (first_at - started) * 1000, loud, len(first)))
    return status


if __name__ == "__main__":
    sys.exit(main())
