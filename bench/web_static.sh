#!/usr/bin/env bash
# Static files per second: sondrel and nginx serving the same files in the same run,
# loaded with wrk on loopback. Not run by CI.
#   bash bench/web_static.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh wrk nginx-light
BUILD="${1:-build}"
SECS="${2:-10}"
WORK="$(mktemp -d /tmp/sondrel-bench-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The two peers of the comparison are installed here, not by the set-up script. A service
# that installing nginx would start is kept from starting; nothing running is touched.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  POLICY=/usr/sbin/policy-rc.d
  ADDED_POLICY=0
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null && $SUDO chmod 755 "$POLICY" && ADDED_POLICY=1
  fi
  rc=0
  $SUDO apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || rc=$?
  if [ "$ADDED_POLICY" = 1 ]; then $SUDO rm -f "$POLICY"; fi
  [ "$rc" = 0 ] || { echo "cannot install ${need[*]}" >&2; exit 1; }
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The same bytes for both: the embedded small file, and a 64 KiB file from the data folder.
ROOT="$WORK/root"
bash scripts/prepare_sim_root.sh "$ROOT" >/dev/null
mkdir -p "$ROOT/tmp/norva.data" "$WORK/html/norva.data"
head -c 65536 /dev/urandom > "$ROOT/tmp/norva.data/blob.bin"
cp "$ROOT/tmp/norva.data/blob.bin" "$WORK/html/norva.data/"
cp -r web/client/rxui "$WORK/html/"
SPORT="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$ROOT/root/config/admin.json")"
NPORT="$(free_port)"

SONDREL_ROOT="$ROOT" SONDREL_BOARD=sim "$BUILD/sondrel" >"$WORK/sondrel.log" 2>&1 &
PIDS+=($!)

mkdir -p "$WORK/nginx/logs"
cat > "$WORK/nginx/nginx.conf" <<NGX
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { text/css css; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/html;
  }
}
NGX
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)

for port in "$SPORT" "$NPORT"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/rxui/rxui.css" && break
    sleep 0.1
  done
done

rate() {  # url -> requests per second
  wrk -t2 -c32 -d"${SECS}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
printf "%-28s %14s %14s %8s\n" "file" "sondrel req/s" "nginx req/s" "ratio"
for path in /rxui/rxui.css /norva.data/blob.bin; do
  s="$(rate "http://127.0.0.1:$SPORT$path")"
  n="$(rate "http://127.0.0.1:$NPORT$path")"
  printf "%-28s %14s %14s %8s\n" "$path" "$s" "$n" "$(python3 -c "print(f'{$s/$n:.3f}')")"
done
