#!/usr/bin/python3
"""MSC bit error rate of the receive road against SNR for the standard's channels 1-6, for
linear, Wiener and DFT estimation and the simulation's true channel (ideal).

    build/sondrel_bench --benchmark_filter=BM_DrmRoadBer --benchmark_format=json > road.json
    bench/drm_road_ber_plot.py road.json road.png   # prints a Markdown table, writes the plot
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NAMES = {0: "linear", 1: "Wiener", 2: "ideal", 3: "DFT"}
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "ber" not in b:
        continue
    key = (int(b["channel"]), int(b.get("estimation", 0)))
    rows.setdefault(key, []).append((b["snr_db"], b["ber"], b["bits"]))
snrs = sorted({s for v in rows.values() for s, _, _ in v})


def crossing(v):
    # The lowest SNR from which on every point stays below 1e-4.
    for i, (s, _, _) in enumerate(v):
        if all(n > 0 and b < 1e-4 for _, b, n in v[i:]):
            return s
    return None


print("| channel | estimation | " + " | ".join(f"{s:g} dB" for s in snrs) + " | SNR for BER 1e-4 | loss to ideal |")
print("|---|---|" + "---|" * (len(snrs) + 2))
fig, axes = plt.subplots(2, 3, figsize=(13, 8), sharex=True, sharey=True)
for ch in sorted({c for c, _ in rows}):
    ax = axes[(ch - 1) // 3][(ch - 1) % 3]
    ideal = crossing(sorted(rows.get((ch, 2), [])))
    for est in sorted(e for c, e in rows if c == ch):
        v = sorted(rows[(ch, est)])
        d = dict((s, b) for s, b, _ in v)
        cross = crossing(v)
        loss = f"{cross - ideal:g} dB" if cross is not None and ideal is not None and est != 2 else "-"
        print(f"| {ch} | {NAMES.get(est, est)} | " + " | ".join(f"{d[s]:.1e}" if s in d else "" for s in snrs) +
              f" | {cross if cross is not None else '-'} | {loss} |")
        floor = 0.5 / max(max(n for _, _, n in v), 1)
        ax.semilogy([s for s, _, _ in v], [max(b, floor) for _, b, _ in v], marker=".", label=NAMES.get(est, est))
    ax.set_title(f"channel {ch}" + (" (mode D)" if ch == 6 else " (mode B)"))
    ax.set_ylim(1e-6, 1)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
for ax in axes[1]:
    ax.set_xlabel("SNR (dB) in the DRM band")
for row in axes:
    row[0].set_ylabel("MSC bit error rate")
fig.suptitle("DRM receive road, 16-QAM PL1, long interleaving: linear, Wiener, DFT and ideal channel estimation")
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=90)
