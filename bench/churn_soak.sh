#!/usr/bin/env bash
# The churn of many listeners coming and going, for longer than the suite's round, by hand:
# afterwards every record, channel and stream task is free and the server's memory is back
# near where it started (a slow leak per connection shows over thousands of them).
#   bash bench/churn_soak.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
[ -x "$BUILD/sondrel_tests" ] || { echo "churn_soak.sh: no $BUILD/sondrel_tests (build first)" >&2; exit 1; }
SONDREL_CHURN_SECS="${2:-300}" "$BUILD/sondrel_tests" --gtest_filter='RxChurnProcess.*'
