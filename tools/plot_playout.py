#!/usr/bin/python3
"""Draws a playout trace (quorvel call --playout-trace FILE) as a PNG.

    plot_playout.py TRACE.csv OUT.png [--title TEXT]

Top: the playout delay and its target over the call, a dot for each packet's arrival (at the
delay of that moment) and a red cross for each one dropped as late, duplicate or for want of
room. Below: what the device was given, piece by piece: speech,
concealment, silence, and where speech was compressed or stretched to follow the target.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402

COLUMNS = ["t_ms", "event", "ssrc", "seq", "rtp_ts", "samples", "current_ms", "target_ms"]
PIECES = {"speech": "tab:green", "conceal": "tab:orange", "silence": "0.8",
          "compress": "tab:blue", "stretch": "tab:purple"}


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows or list(rows[0].keys()) != COLUMNS:
        sys.exit(f"{path}: not a playout trace (header {', '.join(COLUMNS)})")
    return rows


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    title = None
    if "--title" in argv:
        i = argv.index("--title")
        if i + 1 >= len(argv):
            sys.exit("--title needs a text")
        title = argv[i + 1]
        args = [a for a in args if a != title]
    if len(args) != 2:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    rows = read(args[0])
    t0 = float(rows[0]["t_ms"])
    sec = lambda r: (float(r["t_ms"]) - t0) / 1000.0  # noqa: E731

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(11, 6),
                                      gridspec_kw={"height_ratios": [3, 1]})
    played = [r for r in rows if r["event"] in ("speech", "conceal", "silence")]
    top.step([sec(r) for r in played], [float(r["current_ms"]) for r in played], where="post",
             label="delay", color="tab:green", linewidth=1)
    every = [r for r in rows if r["event"] in ("arrive", "speech")]
    top.step([sec(r) for r in every], [float(r["target_ms"]) for r in every], where="post",
             label="target", color="black", linewidth=1, linestyle="--")
    arrivals = [r for r in rows if r["event"] == "arrive"]
    top.scatter([sec(r) for r in arrivals], [float(r["current_ms"]) for r in arrivals], s=3,
                color="tab:gray", label="arrival (delay then)")
    dropped = [r for r in rows if r["event"] in ("late", "duplicate", "discard")]
    if dropped:
        top.scatter([sec(r) for r in dropped], [float(r["current_ms"]) for r in dropped], s=12,
                    color="tab:red", marker="x", label="dropped")
    top.set_ylabel("ms")
    top.set_ylim(bottom=0)
    top.legend(loc="upper right", fontsize="small")
    top.grid(alpha=0.3)

    for i, (kind, colour) in enumerate(PIECES.items()):
        pieces = [r for r in rows if r["event"] == kind]
        spans = [(sec(r), int(r["samples"]) / 8000.0) for r in pieces]
        if spans:
            bottom.broken_barh(spans, (len(PIECES) - 1 - i, 0.8), color=colour)
    bottom.set_yticks([len(PIECES) - 1 - i + 0.4 for i in range(len(PIECES))])
    bottom.set_yticklabels(list(PIECES))
    bottom.set_xlabel("s")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(args[1], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
