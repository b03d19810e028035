#!/usr/bin/env bash
# Sets up this machine, builds, and runs the whole test suite; then the fuzz targets for a
# short time, the same suite in an AddressSanitizer+UndefinedBehaviorSanitizer build, the
# concurrency tests under ThreadSanitizer, and the armhf cross build's unit tests under
# qemu-arm. SONDREL_QUICK=1 skips the fuzzing, the sanitizer and armhf builds; SONDREL_JOBS
# caps the build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export SONDREL_JOBS="${SONDREL_JOBS:-$(nproc)}"
JOBS="$SONDREL_JOBS"
# Tests that measure real-time pacing and latency run alone, after the rest.
TIMED='^(RxDataPumpSim\.BlocksPerSecondAtTwelveKilohertz|WebLockoutProcess\.ListenerHeardUnderSlowAndSilentFlood|WebRoute\.QueuedFramesLeaveAtOnce|Browser\.Latency\.(TuneToEar|StallRecovers))$'
(cd "${SONDREL_BUILD:-build}" && ctest -j"$JOBS" --output-on-failure --timeout 300 -E "$TIMED" &&
  ctest --output-on-failure --no-tests=error --timeout 300 -R "$TIMED")
[ "${SONDREL_QUICK:-0}" = 1 ] && exit 0

# Every fuzz target for a short bounded time (all at once, one per core), over its seeds and
# the inputs of faults found before.
# A fixed seed, so that a run explores what the runs before it explored (a new fault shows
# in a longer run by hand, not at random in CI).
SONDREL_FUZZ_SEED="${SONDREL_FUZZ_SEED:-1}" SONDREL_JOBS="$JOBS" bash scripts/fuzz.sh "${SONDREL_FUZZ_SECS:-20}"

# The sanitizer builds compile the tests and the server they start, nothing else.
export SONDREL_TARGETS=sondrel_tests
SONDREL_BUILD=build-asan bash scripts/build.sh -DSONDREL_SANITIZE=ON
# Tasks removed by cancellation upset ASan's alternate signal stack clean-up.
(cd build-asan && ASAN_OPTIONS=use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$JOBS" --output-on-failure --timeout 600 -E "$TIMED")

SONDREL_BUILD=build-tsan bash scripts/build.sh -DSONDREL_TSAN=ON
# The web layer, queues and framing; connection records, the audio, waterfall and extension
# streams in-process (see scripts/tsan.supp for what is read without locks); the statistics
# pass over the records; many clients against the real server (it reports its races to a
# file of its own and runs on; the test lists them).
TSAN_SET='^(MgWs|MgDefer|MgFrame|NetNdesc|RxSendMsg)\.|^RxConnTest\.|^RxSnd(Cmd|Frame|Mode|Task|TaskLife)\.'
TSAN_SET+='|^RxWf(Cmd|Compute)\.|^Extensions(CwTest|ExtTest|ExtHooksTest)\.|^RxStatsTest\.|^RxChurnProcess\.'
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../scripts/tsan.supp" \
  ctest -j"$JOBS" --output-on-failure --timeout 600 --no-tests=error -R "$TSAN_SET")

# The board's 32-bit ARM: a cross build and the unit tests under qemu-arm.
bash scripts/cross_armhf.sh
