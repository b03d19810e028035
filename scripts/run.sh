#!/usr/bin/env bash
# Sets up this machine, builds, and runs sondrel on the simulated board.
# The board root is $SONDREL_ROOT when set, else build/root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ROOT="${SONDREL_ROOT:-$PWD/build/root}"
bash scripts/prepare_sim_root.sh "$ROOT"
export SONDREL_ROOT="$ROOT" SONDREL_BOARD=sim
exec ./build/sondrel "$@"
