#!/usr/bin/env bash
# Static files per second: sondrel and nginx serving the same files in the same run,
# loaded with wrk on loopback. Not run by CI.
#   bash bench/web_static.sh [BUILD_DIR] [SECONDS] [EARLIER_BUILD_DIR]
# With an earlier build, its server is measured in the same run too (before/after).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh wrk nginx-light
BUILD="${1:-build}"
SECS="${2:-10}"
EARLIER="${3:-}"
WORK="$(mktemp -d /tmp/sondrel-bench-XXXXXX)"
# Run as root, nginx's worker is another user: it must be able to read the files, or it
# answers every request with 403 and the comparison measures an error page.
chmod 755 "$WORK"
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

# The same bytes for all: the embedded small file, and a 64 KiB file from the data folder.
mkdir -p "$WORK/html/norva.data"
head -c 65536 /dev/urandom > "$WORK/html/norva.data/blob.bin"
cp -r web/client/rxui "$WORK/html/"
start_sondrel() {  # build-dir name; appends to NAMES and PORTS
  local root="$WORK/$2"
  bash scripts/prepare_sim_root.sh "$root" >/dev/null
  mkdir -p "$root/tmp/norva.data"
  cp "$WORK/html/norva.data/blob.bin" "$root/tmp/norva.data/"
  SONDREL_ROOT="$root" SONDREL_BOARD=sim "$1/sondrel" >"$WORK/$2.log" 2>&1 &
  PIDS+=($!)
  NAMES+=("$2")
  PORTS+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$root/root/config/admin.json")")
}
NAMES=()
PORTS=()
start_sondrel "$BUILD" sondrel
[ -z "$EARLIER" ] || start_sondrel "$EARLIER" earlier
NPORT="$(free_port)"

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

for port in "${PORTS[@]}" "$NPORT"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/rxui/rxui.css" && break
    sleep 0.1
  done
done

# Both must answer 200 with the file's exact bytes before anything is measured.
check() {  # url file
  local got
  got="$(curl -s -o "$WORK/got" -w '%{http_code}' "$1")"
  if [ "$got" != 200 ] || ! cmp -s "$WORK/got" "$2"; then
    echo "$1: status $got or wrong bytes" >&2
    exit 1
  fi
}
rate() {  # url -> requests per second; any error answer fails the run
  local out
  out="$(wrk -t2 -c32 -d"${SECS}s" "$1")"
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$1: error answers during the run" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
hdr="$(printf "%-22s" file)"
for n in "${NAMES[@]}"; do hdr+="$(printf " %14s %6s" "$n req/s" ratio)"; done
printf "%s %14s\n" "$hdr" "nginx req/s"
for path in /rxui/rxui.css /norva.data/blob.bin; do
  for port in "${PORTS[@]}" "$NPORT"; do check "http://127.0.0.1:$port$path" "$WORK/html$path"; done
  rates=()
  for port in "${PORTS[@]}"; do rates+=("$(rate "http://127.0.0.1:$port$path")"); done
  n="$(rate "http://127.0.0.1:$NPORT$path")"
  line="$(printf "%-22s" "$path")"
  for r in "${rates[@]}"; do line+="$(printf " %14s %6s" "$r" "$(python3 -c "print(f'{$r/$n:.3f}')")")"; done
  printf "%s %14s\n" "$line" "$n"
done
