#!/usr/bin/env bash
# The WSPR decoder beside wsprd: spots and CPU seconds of each on one .c2 capture.
#   bash bench/wspr_bench.sh [BUILD_DIR] [FILE.c2]
# Without a file it decodes a busy capture of a dozen wsprsim signals (made in a temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
file=${2:-}
bash scripts/setup.sh wsjtx
[ -x "$build/sondrel_bench" ] || SONDREL_TARGETS=sondrel_bench bash scripts/build.sh
if [ -n "$file" ]; then file=$(realpath "$file"); fi
SONDREL_WSPR_C2="$file" "$build/sondrel_bench" --benchmark_filter='Wspr'
