#!/usr/bin/env bash
# Sets up this machine, builds, and runs the whole test suite; then the fuzz targets for a
# short time, the same suite in an AddressSanitizer+UndefinedBehaviorSanitizer build, the
# concurrency tests under ThreadSanitizer, and the armhf cross build's unit tests under
# qemu-arm. SONDREL_QUICK=1 skips the fuzzing, the sanitizer and armhf builds; SONDREL_JOBS
# caps the build and test jobs (default: all cores).
# Every step runs, whatever failed before it (a step whose build failed is not run); the
# run ends with each step's time and counts, and a last line "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
export SONDREL_JOBS="${SONDREL_JOBS:-$(nproc)}"
JOBS="$SONDREL_JOBS"
RESULTS="$PWD/${SONDREL_BUILD:-build}/ci-results"
rm -rf "$RESULTS"
mkdir -p "$RESULTS"

# One line per step: name, seconds, passed, failed, skipped, reported only.
STEPS=()
FAILED_STEP=0
note() {  # NAME SECONDS PASSED FAILED SKIPPED REPORTED
  STEPS+=("$(printf '%-22s %6ss %7s %7s %8s %9s' "$@")")
  [ "$4" = 0 ] || FAILED_STEP=1
}
# A step that is one check: it passes or fails as a whole.
step() {  # NAME COMMAND...
  local name="$1" t0=$SECONDS rc=0
  shift
  echo "=== $name"
  "$@" || rc=$?
  if [ "$rc" = 0 ]; then note "$name" $((SECONDS - t0)) 1 0 0 0; else note "$name" $((SECONDS - t0)) 0 1 0 0; fi
  return "$rc"
}
# CTest in DIR with its arguments: its counts come from its JUnit report. A test whose goal a
# busy machine kept it from holding prints "reported only" and is counted as such, not as passed.
# LEFT_OUT: a pattern of tests left out by name, counted as skipped.
ctest_step() {  # NAME DIR CTEST-ARGS...
  local name="$1" dir="$2" t0=$SECONDS rc=0 xml="$RESULTS/$1.xml"
  shift 2
  echo "=== $name"
  # A fresh build has no test times of its own: the ones kept in the tree let CTest start the
  # longest tests first, so that no long test starts last and runs on alone.
  local costs="$dir/Testing/Temporary/CTestCostData.txt"
  if [ ! -s "$costs" ] && [ -f "tests/ctest_costs/$name.txt" ]; then
    mkdir -p "$(dirname "$costs")" && cp "tests/ctest_costs/$name.txt" "$costs"
  fi
  (cd "$dir" && ctest --output-junit "$xml" "$@") || rc=$?
  local counts
  counts="$(python3 - "$xml" "$rc" "$RESULTS/$name.failed" <<'PY'
import sys, xml.etree.ElementTree as ET
p = f = s = r = 0
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError):
    cases = []
names = []
for c in cases:
    st = c.get("status")
    if st == "fail" or c.find("failure") is not None:
        f += 1
        names.append(c.get("name", "?"))
    elif st in ("notrun", "disabled") or c.find("skipped") is not None:
        s += 1
    elif "reported only" in (c.findtext("system-out") or ""):
        r += 1
    else:
        p += 1
# CTest failed with nothing failing in its report (no tests, a time-out of its own): one failure.
if sys.argv[2] != "0" and f == 0:
    f = 1
    names.append("(ctest itself)")
with open(sys.argv[3], "w") as out:
    out.write(" ".join(names))
print(p, f, s, r)
PY
)"
  if [ -n "${LEFT_OUT:-}" ]; then
    local left p f s r
    left=$( (cd "$dir" && ctest -N -R "$LEFT_OUT") | grep -c '^ *Test *#' || true)
    read -r p f s r <<<"$counts"
    counts="$p $f $((s + left)) $r"
    echo "$name: $left tests left out by name"
  fi
  # shellcheck disable=SC2086
  note "$name" $((SECONDS - t0)) $counts
  return "$rc"
}
# The fuzz targets: one count per target, from fuzz.sh's table.
fuzz_step() {
  local t0=$SECONDS rc=0 log="$RESULTS/fuzz.log"
  echo "=== fuzz"
  SONDREL_FUZZ_SEED="${SONDREL_FUZZ_SEED:-1}" SONDREL_JOBS="$JOBS" bash scripts/fuzz.sh "${SONDREL_FUZZ_SECS:-20}" 2>&1 |
    tee "$log" || rc=$?
  local ok bad
  ok=$(grep -cE '^[A-Za-z0-9_]+ +[0-9?]+ +[0-9?]+ +[0-9?]+ ok$' "$log" || true)
  bad=$(grep -cE '^[A-Za-z0-9_]+ +[0-9?]+ +[0-9?]+ +[0-9?]+ FAILED' "$log" || true)
  [ "$rc" != 0 ] && [ "$bad" = 0 ] && bad=1
  grep -oE '^[A-Za-z0-9_]+ +[0-9?]+ +[0-9?]+ +[0-9?]+ FAILED' "$log" | awk '{print $1}' | tr '\n' ' ' >"$RESULTS/fuzz.failed" || true
  note fuzz $((SECONDS - t0)) "$ok" "$bad" 0 0
}
summary() {
  local p=0 f=0 s=0 r=0 line
  echo
  printf '%-22s %7s %7s %7s %8s %9s\n' step time passed failed skipped reported
  for line in "${STEPS[@]}"; do
    echo "$line"
    read -r _ _ a b c d <<<"$line"
    p=$((p + a)) f=$((f + b)) s=$((s + c)) r=$((r + d))
  done
  echo "in all ${SECONDS} s; $s skipped, $r reported only"
  # The names, so that the end of the log alone tells what failed.
  local list
  for list in "$RESULTS"/*.failed; do
    [ -s "$list" ] && echo "failed in $(basename "$list" .failed): $(cat "$list")"
  done
  echo "$p passed, $f failed"
}
trap summary EXIT

# Tests held to real-time limits (suites named ...Timed, the listener's live latency cases)
# run alone, after the rest; nowhere else is a limit on the real clock.
TIMED='^[A-Za-z]+Timed\.|^Browser\.Latency\.'

step setup bash scripts/setup.sh || exit 1
if step build bash scripts/build.sh; then
  ctest_step tests "${SONDREL_BUILD:-build}" -j"$JOBS" --output-on-failure --timeout 300 -E "$TIMED" || true
  ctest_step timed "${SONDREL_BUILD:-build}" --output-on-failure --no-tests=error --timeout 300 -R "$TIMED" || true
fi
if [ "${SONDREL_QUICK:-0}" = 1 ]; then exit "$FAILED_STEP"; fi

# Every fuzz target for a short bounded time (all at once, one per core), over its seeds and
# the inputs of faults found before.
# A fixed seed, so that a run explores what the runs before it explored (a new fault shows
# in a longer run by hand, not at random in CI).
fuzz_step

# The sanitizer builds compile the tests and the server they start, nothing else.
export SONDREL_TARGETS=sondrel_tests
if step asan-build env SONDREL_BUILD=build-asan bash scripts/build.sh -DSONDREL_SANITIZE=ON; then
  # Tasks removed by cancellation upset ASan's alternate signal stack clean-up.
  # Plans are estimated, not measured: the sanitizers make measuring each plan slow, and the
  # plain pass already runs the measured plans.
  SONDREL_FFTW_ESTIMATE=1 ASAN_OPTIONS=use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_step asan build-asan -j"$JOBS" --output-on-failure --timeout 600 -E "$TIMED" || true
fi

if step tsan-build env SONDREL_BUILD=build-tsan bash scripts/build.sh -DSONDREL_TSAN=ON; then
  # The web layer, queues and framing; connection records, the audio, waterfall and extension
  # streams in-process (see scripts/tsan.supp for what is read without locks); the statistics
  # pass over the records; many clients against the real server (it reports its races to a
  # file of its own and runs on; the test lists them).
  TSAN_SET='^(MgWs|MgDefer|MgFrame|NetNdesc|RxSendMsg)\.|^RxConnTest\.|^RxSnd(Cmd|Frame|Mode|Task|TaskLife)\.'
  TSAN_SET+='|^NetBlacklist\.|^RxWf(Cmd|Compute)\.|^Extensions(CwTest|ExtTest|ExtHooksTest)\.|^RxStatsTest\.|^RxChurnProcess\.|^RxUtilIpl\.'
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest_step tsan build-tsan -j"$JOBS" --output-on-failure --timeout 600 --no-tests=error -R "$TSAN_SET" || true
fi

# The board's 32-bit ARM: a cross build and the unit tests under qemu-arm.
unset SONDREL_TARGETS
if step armhf-build bash scripts/cross_armhf.sh --build-only; then
  EXCLUDE="$(bash scripts/cross_armhf.sh --exclude)"
  # Estimated plans: under qemu measuring them is most of each test's time.
  SONDREL_FFTW_ESTIMATE=1 LEFT_OUT="$EXCLUDE" GTEST_DEATH_TEST_STYLE=fast ctest_step armhf build-armhf -j"$JOBS" --output-on-failure \
    --no-tests=error --timeout 300 -E "$EXCLUDE" || true
fi
exit "$FAILED_STEP"
