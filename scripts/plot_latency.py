#!/usr/bin/python3
"""Draws the latency histogram of e2e_quote_bench.

    plot_latency.py SAMPLES.csv OUT.png

SAMPLES.csv has the columns series,microseconds (series "api" and
"yardstick"); the histogram has logarithmic bins and counts so that the
tail stays visible.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    series = {}
    with open(sys.argv[1], newline="") as f:
        for row in csv.DictReader(f):
            series.setdefault(row["series"], []).append(max(float(row["microseconds"]), 0.1))
    if not series:
        sys.exit("no samples in " + sys.argv[1])
    top = max(max(v) for v in series.values())
    bins = np.logspace(-1, np.log10(top * 1.1), 120)
    fig, ax = plt.subplots(figsize=(9, 5))
    for name, values in sorted(series.items()):
        v = np.array(values)
        label = "%s: p50 %.1f, p99 %.1f, p99.9 %.1f, max %.1f us" % (
            name, np.percentile(v, 50), np.percentile(v, 99), np.percentile(v, 99.9), v.max())
        ax.hist(v, bins=bins, histtype="step", linewidth=1.5, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("server write -> callback entry (us)")
    ax.set_ylabel("records")
    ax.set_title("Quote latency at a steady stream")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)
    print("latency histogram: " + sys.argv[2])


if __name__ == "__main__":
    main()
