#!/usr/bin/env bash
# The simulated board's GPS: Debian's gpsd on the board's own port ("gpsd_port" in the
# admin configuration), fed over UDP by scripts/sim_gps.py with a fix at the scene's
# position.
#   sim_gps.sh start ROOT   starts both, their process ids go to ROOT/sim/gps.pids
#   sim_gps.sh stop ROOT    ends them
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
CMD="$1"
ROOT="$2"
PIDS="$ROOT/sim/gps.pids"

stop() {
  [ -f "$PIDS" ] || return 0
  local pid
  for pid in $(cat "$PIDS"); do kill "$pid" 2>/dev/null || true; done
  rm -f "$PIDS"
}

case "$CMD" in
  stop) stop; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop ROOT" >&2; exit 2 ;;
esac

GPSD="$(command -v gpsd || true)"
[ -n "$GPSD" ] || { [ -x /usr/sbin/gpsd ] && GPSD=/usr/sbin/gpsd; }
if [ -z "$GPSD" ]; then
  echo "simulated board: no gpsd installed, running without a GPS"
  exit 0
fi
PORT="$(python3 -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["gpsd_port"]))' \
        "$ROOT/root/config/admin.json" 2>/dev/null || true)"
if [ -z "$PORT" ]; then
  echo "simulated board: no \"gpsd_port\" in the admin configuration, running without a GPS"
  exit 0
fi
UDP="$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
stop
mkdir -p "$ROOT/sim"
# Foreground (-N) so that its process id is the daemon's; listening without clients (-n).
setsid "$GPSD" -N -n -S "$PORT" "udp://127.0.0.1:$UDP" >"$ROOT/sim/gpsd.log" 2>&1 &
echo $! > "$PIDS"
setsid python3 "$HERE/sim_gps.py" "$ROOT/sim/scene.json" "$UDP" >>"$ROOT/sim/gpsd.log" 2>&1 &
echo $! >> "$PIDS"
echo "simulated board: GPS on gpsd port $PORT"
