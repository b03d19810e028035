#!/usr/bin/python3
"""MSC bit error rate of the receive road against SNR for the standard's channels 1-6.

    build/sondrel_bench --benchmark_filter=BM_DrmRoadBer --benchmark_format=json > road.json
    bench/drm_road_ber_plot.py road.json road.png   # prints a Markdown table, writes the plot
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "ber" not in b:
        continue
    rows.setdefault(int(b["channel"]), []).append((b["snr_db"], b["ber"], b["bits"]))
snrs = sorted({s for v in rows.values() for s, _, _ in v})
print("| channel | " + " | ".join(f"{s:g} dB" for s in snrs) + " | SNR for BER 1e-4 |")
print("|---|" + "---|" * (len(snrs) + 1))
fig, ax = plt.subplots(figsize=(9, 6))
for ch, v in sorted(rows.items()):
    v.sort()
    d = dict((s, b) for s, b, _ in v)
    cross = next((s for s, b, n in v if n > 0 and b < 1e-4), None)
    print(f"| {ch} | " + " | ".join(f"{d[s]:.1e}" if s in d else "" for s in snrs) +
          f" | {cross if cross is not None else '-'} |")
    floor = 0.5 / max(max(n for _, _, n in v), 1)
    ax.semilogy([s for s, _, _ in v], [max(b, floor) for _, b, _ in v], marker=".", label=f"channel {ch}")
ax.set_xlabel("SNR (dB) in the DRM band")
ax.set_ylabel("MSC bit error rate")
ax.set_title("DRM receive road, 16-QAM PL1, mode B (channel 6: mode D), linear estimation")
ax.set_ylim(1e-6, 1)
ax.grid(True, which="both", alpha=0.3)
ax.legend()
fig.savefig(sys.argv[2], dpi=100)
