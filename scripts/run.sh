#!/usr/bin/env bash
# Sets up this machine, builds, and runs sondrel on the simulated board.
# The board root is $SONDREL_ROOT when set, else root/ in the build folder. The board's
# GPS (its own gpsd fed with a generated fix) runs beside it unless SONDREL_SIM_GPS=0.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD="${SONDREL_BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$PWD/$BUILD"
ROOT="${SONDREL_ROOT:-$BUILD/root}"
bash scripts/prepare_sim_root.sh "$ROOT"
export SONDREL_ROOT="$ROOT" SONDREL_BOARD=sim
# The port is chosen once, on the first run; every run says where to point the browser.
PORT=$(grep -o '"port"[[:space:]]*:[[:space:]]*[0-9]*' "$ROOT/root/config/admin.json" | head -1 | grep -o '[0-9]*$' || true)
echo "simulated board: web port ${PORT:-?} (http://localhost:${PORT:-?}/, admin page /admin)"
if [ "${SONDREL_SIM_GPS:-1}" != 0 ]; then
  trap 'bash scripts/sim_gps.sh stop "$ROOT"' EXIT
  bash scripts/sim_gps.sh start "$ROOT"
fi
rc=0
"$BUILD/sondrel" "$@" || rc=$?
exit "$rc"
