#!/usr/bin/env bash
# Receiver DSP blocks per 512-sample block, and the 16-channel audio chain beside the same chain
# from liquid-dsp, in one run. Installs libliquid-dev (benchmark only; the build finds it), builds
# sondrel_bench and prints both chains' CPU time per block set and their ratio. Not run by CI.
#   bash bench/dsp_bench.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
REPS="${2:-5}"

if ! dpkg-query -W -f='${Status}' libliquid-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" != 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends libliquid-dev
fi

# Reconfigure so that CMake looks for the library again.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -ULIQUID_LIB -ULIQUID_INC >/dev/null
cmake --build "$BUILD" -j3 --target sondrel_bench

OUT="$(mktemp /tmp/sondrel-dsp-bench-XXXXXX.json)"
trap 'rm -f "$OUT"' EXIT
"$BUILD/sondrel_bench" --benchmark_filter='^BM_(Cfft|FastFir|Agc|Fir|Biquad|FmSquelch|NoiseBlanker|SamDemod|PredictiveBlanker|SpectralNr|LeakyLms|NormalisedLms|ImaAdpcm|Chain16|Liquid)' \
  --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT" --benchmark_out_format=json

python3 - "$OUT" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
print()
print("%-28s %12s" % ("median CPU per iteration", "us"))
for name, r in med.items():
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3}[r["time_unit"]]
    print("%-28s %12.2f" % (name, r["cpu_time"] * scale))
ours, liq = med.get("BM_Chain16_Ours"), med.get("BM_Chain16_Liquid")
if ours and liq:
    print("\nchain, 16 channels x 512 samples: ours %.1f us, liquid-dsp %.1f us, ratio %.2f (goal <= 0.5)"
          % (ours["cpu_time"] * 1e-3, liq["cpu_time"] * 1e-3, ours["cpu_time"] / liq["cpu_time"]))
else:
    print("\nliquid-dsp chain not built (library not found)")
PY
