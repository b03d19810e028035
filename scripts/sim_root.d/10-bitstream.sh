#!/usr/bin/env bash
# Simulated board: the two FPGA bitstreams on the SD card (stand-ins; the simulated FPGA
# only notes which one was loaded). Existing files are kept.
set -euo pipefail
ROOT="$1"
mkdir -p "$ROOT/media/mmcblk0p1" "$ROOT/dev"
for b in hf vhf; do
  f="$ROOT/media/mmcblk0p1/sondrel_$b.bit"
  [ -s "$f" ] || echo "sondrel_$b simulated bitstream" > "$f"
done
