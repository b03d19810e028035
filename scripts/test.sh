#!/usr/bin/env bash
# Sets up this machine, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd "${SONDREL_BUILD:-build}"
ctest -j"$(nproc)" --output-on-failure --timeout 300
