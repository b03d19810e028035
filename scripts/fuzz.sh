#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) into build-fuzz/ and runs each for a bounded
# time over its seeds in tests/fuzz/corpus/<target>/ (regression inputs included), keeping
# what it finds in build-fuzz/corpus/<target>/ for the next run.
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (default: 300 seconds each, every target)
# SONDREL_JOBS caps the build and the targets run at once (default: all cores). A target
# that crashes leaves its input in build-fuzz/artifacts/ and the script ends with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache keys relative to the checkout, so that another clone hits the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
SECS="${1:-300}"
shift || true
JOBS="${SONDREL_JOBS:-$(nproc)}"
BUILD="${SONDREL_FUZZ_BUILD:-build-fuzz}"
bash scripts/setup.sh
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONDREL_FUZZ=ON >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS"

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do b=$(basename "$f" _fuzz.cpp); TARGETS+=("$b"); done
fi
mkdir -p "$BUILD/artifacts" "$BUILD/logs"
# The targets' board roots: in memory where possible, removed at the end even after a crash.
SHM=/dev/shm
[ -w "$SHM" ] || SHM="${TMPDIR:-/tmp}"
SONDREL_FUZZ_TMP="$(mktemp -d "$SHM/sondrel-fuzz.XXXXXX")"
export SONDREL_FUZZ_TMP
trap 'rm -rf "$SONDREL_FUZZ_TMP"' EXIT
# Leaks are checked once at the end of each target's run (its harness does it): a check
# after each input stops every thread of the server and took most of the run's time.
export ASAN_OPTIONS="${ASAN_OPTIONS:-use_sigaltstack=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t="$1"
  mkdir -p "$BUILD/corpus/$t"
  local seeds="tests/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  # libFuzzer ends a slow input after 60 s; the wall-clock bound is for a target that
  # does not end at all (a hang outside an input), so that the step keeps its time.
  # Its processor time too: on a loaded machine the rate per second of processor time is the
  # figure that compares between runs.
  local timer=()
  [ -x /usr/bin/time ] && timer=(/usr/bin/time -q -f '%U %S' -o "$BUILD/logs/$t.cpu")
  "${timer[@]}" timeout -k 10 $((SECS + 120)) \
    "$BUILD/fuzz_$t" -seed="${SONDREL_FUZZ_SEED:-0}" -max_total_time="$SECS" -timeout=60 -rss_limit_mb=3072 -max_len=8192 -print_final_stats=1 -detect_leaks=0 \
    -artifact_prefix="$BUILD/artifacts/$t-" "$BUILD/corpus/$t" $seeds >"$BUILD/logs/$t.log" 2>&1
}

# Why a target failed: what it said just before the error, the error, the first frames
# of the stack outside libFuzzer, the sanitizers and libc, the summary and the input kept.
# (Run in a pipe: a grep that finds nothing ends nothing.)
cause() {
  local log="$1" rc="$2"
  set +e
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then echo "did not end within $((SECS + 120)) s: killed"; fi
  grep -a -B4 -m1 -E 'ERROR: |runtime error: ' "$log" |
    grep -av -E '^(=*|INFO: .*|#[0-9]+[[:space:]].*|Running: .*|.*: Running [0-9]+ inputs.*)$' | cut -c1-300
  sed -n '/ERROR: \|runtime error: /,$p' "$log" | grep -a -E '^ *#[0-9]+ ' |
    grep -av -E ' in (fuzzer::|__sanitizer|__interceptor|__asan|__ubsan|__lsan|__libc|__pthread_kill|(malloc|calloc|realloc|free|operator new|operator delete|abort|raise|_start|main)\b)|libc\.so' |
    head -6 | sed -E 's/ \(BuildId: [0-9a-f]+\)//' | cut -c1-300
  grep -a -m1 '^SUMMARY' "$log"
  grep -a -m1 -E 'Test unit written to' "$log"
  return 0
}

pids=()
names=()
failed=0
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
printf '%-12s %12s %10s %12s %s\n' target executions exec/s exec/cpu-s result
for i in "${!pids[@]}"; do
  t="${names[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  log="$BUILD/logs/$t.log"
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  r=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  c=$(awk -v n="${n:-0}" '{ s = $1 + $2 } END { if (s > 0 && n > 0) printf "%d", n / s; else print "?" }' "$BUILD/logs/$t.cpu" 2>/dev/null || echo "?")
  if [ "$rc" = 0 ]; then res=ok; else res="FAILED (status $rc, $log)"; failed=1; fi
  printf '%-12s %12s %10s %12s %s\n' "$t" "${n:-?}" "${r:-?}" "${c:-?}" "$res"
  if [ "$rc" != 0 ]; then cause "$log" "$rc" | sed 's/^/    /'; fi
done
echo "fuzz: ${#names[@]} targets, $SECS s each, $SECONDS s in all (build included)"
if [ "$failed" = 1 ]; then
  echo "fuzz: crashing inputs:" >&2
  ls -1 "$BUILD"/artifacts/ >&2 || true
  exit 1
fi
