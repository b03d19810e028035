#!/usr/bin/env bash
# Configures and builds into ./build (or $SONDREL_BUILD). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${SONDREL_BUILD:-build}"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
cmake --build "$BUILD" -j"$(nproc)"
