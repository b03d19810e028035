#!/usr/bin/env bash
# The CW panel on a keyed signal for minutes, live, by hand (the suite plays one minute):
# every word whole from the first to the last, the words keep coming, the speed shows.
#   bash bench/cw_long.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
export SONDREL_BINARY="$PWD/$BUILD/sondrel" SONDREL_SOURCE_DIR="$PWD" SONDREL_NPM_DIR="$PWD/$BUILD/npm"
export SONDREL_ARTIFACTS="$PWD/$BUILD/artifacts" SONDREL_CW_LONG_S="${2:-180}"
[ -x "$SONDREL_BINARY" ] || { echo "cw_long.sh: no $SONDREL_BINARY (build first)" >&2; exit 1; }
exec node tests/browser/wf_cw_test.mjs CwDecodesForMinutes
