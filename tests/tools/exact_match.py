#!/usr/bin/env python3
"""Test signals for bit-exact G.711 checks, and the check itself.

  exact_match.py make OUT.wav SECONDS [SEED]
      8 kHz mono 16-bit samples that are A-law code values (so A-law coding keeps them
      exactly) of at most 800 in size (so the sender's gain control leaves them alone), in a
      pseudo-random order that no stretch repeats.
  exact_match.py check SENT.wav HEARD.wav MIN_SECONDS
      Finds where the heard file's audio is the sent file's sample for sample, and fails
      unless an unbroken exact stretch of at least MIN_SECONDS is there. Prints the stretch.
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


def check(sent_path, heard_path, min_seconds):
    sent, heard = read(sent_path), read(heard_path)
    window = 64
    where = {}
    for i in range(len(sent) - window + 1):
        where.setdefault(tuple(sent[i:i + window]), i)
    best = (0, 0, 0)  # length, heard offset, sent offset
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
        i += max(n, 1)
    length, h, s = best
    print("exact stretch %.2f s: heard from %.3f s = sent from %.3f s" %
          (length / 8000.0, h / 8000.0, s / 8000.0))
    return 0 if length >= min_seconds * 8000 else 1


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "make":
        make(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1)
        sys.exit(0)
    if len(sys.argv) == 5 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], float(sys.argv[4])))
    sys.exit(__doc__)
