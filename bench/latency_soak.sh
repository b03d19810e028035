#!/usr/bin/env bash
# The listener's long soaks, live, by hand on a quiet machine (the suite holds these
# properties on a simulated clock and plays the load case for half a minute): ten minutes of
# playing whose delay must stay within 50 ms of where it settled, then five minutes of the
# loaded page (2,000 labels, the waterfall at top speed, a zoom sweep) without an underrun.
# Exit 1 if either fails; a goal that a busy machine kept from being held says "reported only".
#   bash bench/latency_soak.sh [BUILD_DIR] [DELAY_MINUTES] [LOAD_MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
export SONDREL_BINARY="$PWD/$BUILD/sondrel" SONDREL_SOURCE_DIR="$PWD" SONDREL_NPM_DIR="$PWD/$BUILD/npm"
[ -x "$SONDREL_BINARY" ] || { echo "latency_soak.sh: no $SONDREL_BINARY (build first)" >&2; exit 1; }
rc=0
node tests/browser/latency_test.mjs DelayHoldsTenMinutes "${2:-10}" || rc=1
node tests/browser/latency_test.mjs LoadNoUnderrun "${3:-5}" || rc=1
exit $rc
