#!/usr/bin/python3
"""BER after decoding against cell SNR for every MSC scheme and protection level.

    build/sondrel_bench --benchmark_filter=BM_DrmMscBer --benchmark_format=json > ber.json
    bench/drm_ber_plot.py ber.json ber.png      # prints a Markdown table, writes the plot
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NAMES = {1: "16-QAM", 2: "64-QAM SM", 3: "64-QAM HMsym", 4: "64-QAM HMmix"}
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "ber" not in b:
        continue
    _, scheme, pl, _ = b["name"].split("/", 3)
    rows.setdefault((int(scheme), int(pl)), []).append((b["snr_db"], b["ber"], b["bits"]))

snrs = sorted({s for v in rows.values() for s, _, _ in v})
print("| scheme | PL | " + " | ".join(f"{s:g}" for s in snrs[::2]) + " | SNR for BER 1e-4 |")
print("|---|---|" + "---|" * (len(snrs[::2]) + 1))
fig, ax = plt.subplots(figsize=(9, 6))
for (scheme, pl), v in sorted(rows.items()):
    v.sort()
    d = dict((s, b) for s, b, _ in v)
    cross = next((s for s, b, _ in v if b < 1e-4), None)
    print(f"| {NAMES[scheme]} | {pl} | " + " | ".join(f"{d[s]:.1e}" if s in d else "" for s in snrs[::2]) +
          f" | {cross if cross is not None else '-'} |")
    floor = 0.5 / max(n for _, _, n in v)
    ax.semilogy([s for s, _, _ in v], [max(b, floor) for _, b, _ in v], marker=".",
                label=f"{NAMES[scheme]} PL{pl}", linestyle="-" if scheme < 3 else "--")
ax.set_xlabel("cell SNR Es/N0 (dB), AWGN")
ax.set_ylabel("bit error rate after decoding")
ax.set_title("DRM MSC, mode B, 10 kHz, EEP, one extra decoding sweep")
ax.set_ylim(1e-6, 1)
ax.grid(True, which="both", alpha=0.3)
ax.legend(fontsize=8, ncol=2)
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=110)
