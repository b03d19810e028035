#!/usr/bin/env bash
# Configures and builds into ./build (or $SONDREL_BUILD) with $SONDREL_JOBS jobs (default:
# all cores). Extra arguments go to cmake, also for a build folder that exists already.
# $SONDREL_TARGETS (space-separated) builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache keys relative to the checkout, so that another clone hits the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
BUILD="${SONDREL_BUILD:-build}"
JOBS="${SONDREL_JOBS:-$(nproc)}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD" "$@"
fi
TARGETS=()
for t in ${SONDREL_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD" -j"$JOBS" "${TARGETS[@]}"
