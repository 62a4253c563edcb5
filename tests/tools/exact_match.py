#!/usr/bin/env python3
"""Test signals for bit-exact G.711 checks, and the check itself.

  exact_match.py make OUT.wav SECONDS [SEED]
      8 kHz mono 16-bit samples that are A-law code values (so A-law coding keeps them
      exactly) of at most 800 in size (so the sender's gain control leaves them alone), in a
      pseudo-random order that no stretch repeats.
  exact_match.py check SENT.wav HEARD.wav MIN_SECONDS [TRACE.csv]
      Finds where the heard file's audio is the sent file's sample for sample, and fails
      unless an unbroken exact stretch of at least MIN_SECONDS is there. Prints the stretch
      (and, when it is too short, every stretch of 0.5 s or more). With the receiving call's
      --playout-trace, stretches broken only by a late packet's start that the call
      concealed in its place (nothing moved) or by a few ms of its time scaling (at most
      20 ms apart, moved by at most 10 ms, as many as the trace shows) count as one.
  exact_match.py sends SEND_LOG [TRACE.csv]
      From a sender's log of "SEQ MONOTONIC_MS" lines (gst_peer.py --send-log): where its
      sending stopped for 100 ms or more and how late it sent against its own pace; with the
      receiving call's --playout-trace, how late the call read each packet after it was sent.
      So a failed check tells the peer's lateness on a loaded machine from the receiver's.
"""
import random
import struct
import sys
import wave


def alaw_decode(code):
    a = code ^ 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def read(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 8000 and w.getnchannels() == 1 and w.getsampwidth() == 2, path
        data = w.readframes(w.getnframes())
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def make(out, seconds, seed):
    values = sorted({alaw_decode(c) for c in range(256) if 16 <= abs(alaw_decode(c)) <= 800})
    rng = random.Random(seed)
    samples = [rng.choice(values) for _ in range(int(seconds * 8000))]
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def playout_events(trace):
    """How many times the call's playout trace shows concealment begun between two packets it
    played (a run of conceal events), and how many time-scaling steps it took."""
    runs, scaled, inside = 0, 0, False
    for line in open(trace):
        f = line.split(",")
        if len(f) < 2:
            continue
        if f[1] == "conceal":
            runs += 0 if inside else 1
            inside = True
        elif f[1] == "speech":
            inside = False
        elif f[1] in ("compress", "stretch"):
            scaled += 1
    return runs, scaled


def check(sent_path, heard_path, min_seconds, trace=None):
    sent, heard = read(sent_path), read(heard_path)
    window = 64
    where = {}
    for i in range(len(sent) - window + 1):
        where.setdefault(tuple(sent[i:i + window]), i)
    best = (0, 0, 0)  # length, heard offset, sent offset
    stretches = []
    i = 0
    while i + window <= len(heard):
        at = where.get(tuple(heard[i:i + window]))
        if at is None:
            i += 1
            continue
        n = 0
        while i + n < len(heard) and at + n < len(sent) and heard[i + n] == sent[at + n]:
            n += 1
        if n > best[0]:
            best = (n, i, at)
        stretches.append((n, i, at))
        i += max(n, 1)
    length, h, s = best
    print("exact stretch %.2f s: heard from %.3f s = sent from %.3f s" %
          (length / 8000.0, h / 8000.0, s / 8000.0))
    if length >= min_seconds * 8000:
        return 0
    for n, i, at in stretches:
        if n >= 4000:
            print("  exact %.2f s: heard %.3f-%.3f s = sent %.3f-%.3f s" %
                  (n / 8000.0, i / 8000.0, (i + n) / 8000.0, at / 8000.0, (at + n) / 8000.0))
    if not trace:
        return 1
    # A packet that comes a little after its time has its start concealed and the rest played
    # in its place: nothing after it moves. A few ms of time scaling moves what follows by
    # those ms. Exact stretches no more than a packet's time (20 ms) apart, on one timeline or
    # moved by at most 10 ms, are one stretch but for those breaks, as long as the call's
    # trace shows as many concealments begun (in place) or scaling steps (moved).
    joined = []  # [start heard, end heard, start sent, breaks in place, breaks moved]
    for n, i, at in stretches:
        if joined and 0 <= i - joined[-1][1] <= 160:
            moved = (i - at) - (joined[-1][0] - joined[-1][2] + joined[-1][5])
            if abs(moved) <= 80:
                j = joined[-1]
                j[1] = i + n
                j[3 if moved == 0 else 4] += 1
                j[5] += moved
                continue
        joined.append([i, i + n, at, 0, 0, 0])
    start, end, at, still, moved, _ = max(joined, key=lambda j: j[1] - j[0])
    runs, scaled = playout_events(trace)
    print("exact but for %d breaks in place and %d moved (the call began concealment %d times "
          "and scaled %d times): %.2f s: heard from %.3f s = sent from %.3f s" %
          (still, moved, runs, scaled, (end - start) / 8000.0, start / 8000.0, at / 8000.0))
    return 0 if end - start >= min_seconds * 8000 and still <= runs and moved <= scaled else 1


def sends(log, trace=None):
    """Where the peer's sending stopped, how late it sent against its own clock, and, with the
    call's playout trace, how late the call read each packet against when the peer sent it."""
    rows = [line.split() for line in open(log) if line.strip()]
    probes = [(int(seq), float(ms)) for seq, ms in rows]
    if len(probes) < 3:
        print("the peer's send log holds %d packets" % len(probes))
        return 1
    # The sink sends a packet and then takes the next one in the same thread: the next one's
    # arrival at the sink is when this one left.
    sent = [(seq, nxt[1]) for (seq, _), nxt in zip(probes, probes[1:])]
    start = sent[0][1]
    for a, b in zip(sent, sent[1:]):
        if b[1] - a[1] >= 100:
            print("the peer sent nothing for %.0f ms from %.2f s (seq %d -> %d)" %
                  (b[1] - a[1], (a[1] - start) / 1000, a[0], b[0]))
    period = (sent[-1][1] - start) / (len(sent) - 1)
    late = [t - start - i * period for i, (_, t) in enumerate(sent)]
    usual = sorted(late)[len(late) // 2]
    late = [x - usual for x in late]
    print("the peer sent %d packets every %.1f ms; 10 ms or more later than its usual pace: %d, "
          "most %.0f ms" % (len(sent), period, sum(x >= 10 for x in late), max(late)))
    if not trace:
        return 0
    arrived = {}
    for line in open(trace):
        f = line.split(",")
        if len(f) > 3 and f[1] == "arrive":
            arrived.setdefault(int(f[3]), float(f[0]))
    transit = [(seq, arrived[seq] - t, t) for seq, t in sent if seq in arrived]
    if not transit:
        print("the call's trace holds none of the peer's packets")
        return 1
    # Against the usual transit (the median): a clock offset between the two logs drops out.
    usual = sorted(d for _, d, _ in transit)[len(transit) // 2]
    slow = [(seq, d - usual, t) for seq, d, t in transit if d - usual >= 10]
    print("the call read %d of them; 10 ms or more later than usual after the peer sent them: "
          "%d, most %.0f ms" % (len(transit), len(slow), max(d - usual for _, d, _ in transit)))
    for seq, d, t in slow[:8]:
        print("  seq %d: read %.0f ms late, sent at %.2f s" % (seq, d, (t - start) / 1000))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "make":
        make(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1)
        sys.exit(0)
    if len(sys.argv) in (5, 6) and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], float(sys.argv[4]), *sys.argv[5:]))
    if len(sys.argv) in (3, 4) and sys.argv[1] == "sends":
        sys.exit(sends(*sys.argv[2:]))
    sys.exit(__doc__)
