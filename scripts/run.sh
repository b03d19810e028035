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
# This machine's loopback is not the board's own network, so the admin page needs a password
# from here: the first run sets one and prints it this once; SONDREL_ADMIN_PASSWORD sets another.
PWLINE=$(ADM="$ROOT/root/config/admin.json" python3 - <<'PY'
import json, os, secrets
path = os.environ['ADM']
with open(path) as f:
    adm = json.load(f)
new = os.environ.get('SONDREL_ADMIN_PASSWORD', '')
if new or not adm.get('admin_password'):
    adm['admin_password'] = new or secrets.token_urlsafe(12)
    tmp = path + '.new'
    with open(tmp, 'w') as f:
        json.dump(adm, f, indent=1)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)
    print('administrator password: ' + (adm['admin_password'] if not new else '(as given)') +
          '  (shown on this first run only; change it on the admin page, or run with SONDREL_ADMIN_PASSWORD=...)')
else:
    print('administrator password: set (shown on the first run; SONDREL_ADMIN_PASSWORD=... bash scripts/run.sh sets another)')
PY
)
echo "$PWLINE"
if [ "${SONDREL_SIM_GPS:-1}" != 0 ]; then
  trap 'bash scripts/sim_gps.sh stop "$ROOT"' EXIT
  bash scripts/sim_gps.sh start "$ROOT"
fi
# The server's start-up lines would scroll the password away: once the page answers, the
# address and the password are said again.
(for _ in $(seq 120); do
   if (exec 3<>"/dev/tcp/127.0.0.1/${PORT:-0}") 2>/dev/null; then
     sleep 3  # the last start-up lines
     echo "simulated board: ready at http://localhost:${PORT:-?}/ (admin page /admin); $PWLINE"
     exit 0
   fi
   sleep 1
 done) &
# As the board's init system does, a restart (status 0) starts the server again.
rc=0
bash scripts/sim_supervise.sh "$BUILD/sondrel" "$@" || rc=$?
exit "$rc"
