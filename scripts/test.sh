#!/usr/bin/env bash
# Sets up this machine, builds, and runs the whole test suite; then the same suite in an
# AddressSanitizer+UndefinedBehaviorSanitizer build, and the concurrency tests under
# ThreadSanitizer, and the armhf cross build's unit tests under qemu-arm. SONDREL_QUICK=1
# skips the sanitizer and armhf builds; SONDREL_JOBS caps the build and test jobs (default:
# all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export SONDREL_JOBS="${SONDREL_JOBS:-$(nproc)}"
JOBS="$SONDREL_JOBS"
# Tests that measure real-time pacing and latency run alone, after the rest.
TIMED='^(RxDataPumpSim\.BlocksPerSecondAtTwelveKilohertz|WebRoute\.QueuedFramesLeaveAtOnce|Browser\.Latency\.(TuneToEar|StallRecovers))$'
(cd "${SONDREL_BUILD:-build}" && ctest -j"$JOBS" --output-on-failure --timeout 300 -E "$TIMED" &&
  ctest --output-on-failure --no-tests=error --timeout 300 -R "$TIMED")
[ "${SONDREL_QUICK:-0}" = 1 ] && exit 0

# The sanitizer builds compile the tests and the server they start, nothing else.
export SONDREL_TARGETS=sondrel_tests
SONDREL_BUILD=build-asan bash scripts/build.sh -DSONDREL_SANITIZE=ON
# Tasks removed by cancellation upset ASan's alternate signal stack clean-up.
(cd build-asan && ASAN_OPTIONS=use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$JOBS" --output-on-failure --timeout 600 -E "$TIMED")

SONDREL_BUILD=build-tsan bash scripts/build.sh -DSONDREL_TSAN=ON
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest -j"$JOBS" --output-on-failure --timeout 600 --no-tests=error \
    -R '^(MgWs|MgDefer|MgFrame|NetNdesc|RxSendMsg)\.|^RxConnTest\.OpensFromFourThreads')

# The board's 32-bit ARM: a cross build and the unit tests under qemu-arm.
bash scripts/cross_armhf.sh
