#!/usr/bin/env bash
# Static files per second: sondrel and nginx serving the same files in the same run,
# loaded with wrk on loopback. Not run by CI.
#   bash bench/web_static.sh [BUILD_DIR] [SECONDS] [EARLIER_BUILD_DIR] [ROUNDS]
# With an earlier build, its server is measured in the same run too (before/after).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh wrk nginx-light
BUILD="${1:-build}"
SECS="${2:-3}"
EARLIER="${3:-}"
ROUNDS="${4:-5}"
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
# The thread that serves: sondrel's web_server task, nginx's one worker.
serving_thread() {  # pid name
  local t
  if [ "$2" = nginx ]; then
    echo "/proc/$(pgrep -P "$1" | head -1)"
    return
  fi
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = web_server ] && { echo "$t"; return; }
  done
}
THREADS=()
for i in "${!NAMES[@]}"; do THREADS+=("$(serving_thread "${PIDS[$i]}" "${NAMES[$i]}")"); done
THREADS+=("$(serving_thread "${PIDS[${#NAMES[@]}]}" nginx)")
NAMES+=(nginx)
PORTS+=("$NPORT")

# Requests per second, and the serving thread's CPU time per request (from its scheduler
# statistics): the second holds up better on a loaded machine, where the rate also
# measures who else got the processors. Any error answer fails the run.
measure() {  # url thread -> "req/s us/req"
  local out c0 c1
  c0="$(cut -d' ' -f1 "$2/schedstat")"
  out="$(wrk -t2 -c32 -d"${SECS}s" "$1")"
  c1="$(cut -d' ' -f1 "$2/schedstat")"
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$1: error answers during the run" >&2
    exit 1
  fi
  awk -v c="$((c1 - c0))" '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {printf "%s %.2f\n", r, c / 1000 / n}' <<<"$out"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $ROUNDS rounds of ${SECS} s, medians"
printf "%-22s %-8s %12s %8s %12s %8s\n" file server "req/s" "x nginx" "CPU us/req" "x nginx"
median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for path in /rxui/rxui.css /norva.data/blob.bin; do
  for port in "${PORTS[@]}"; do check "http://127.0.0.1:$port$path" "$WORK/html$path"; done
  # The servers take turns, round after round, so that a change in the machine's load
  # falls on all of them alike; each one's median round is reported.
  rates=()
  cpus=()
  for _ in $(seq "$ROUNDS"); do
    for i in "${!NAMES[@]}"; do
      read -r r u <<<"$(measure "http://127.0.0.1:${PORTS[$i]}$path" "${THREADS[$i]}")"
      rates[$i]="${rates[$i]:-} $r"
      cpus[$i]="${cpus[$i]:-} $u"
    done
  done
  last=$((${#NAMES[@]} - 1))
  nr="$(median <<<"${rates[$last]}")"
  nu="$(median <<<"${cpus[$last]}")"
  for i in "${!NAMES[@]}"; do
    r="$(median <<<"${rates[$i]}")"
    u="$(median <<<"${cpus[$i]}")"
    # The CPU column's ratio is the rate each would reach if its own CPU time were the limit.
    printf "%-22s %-8s %12s %8s %12s %8s\n" "$path" "${NAMES[$i]}" "$r" "$(python3 -c "print(f'{$r/$nr:.3f}')")" "$u" \
      "$(python3 -c "print(f'{$nu/$u:.3f}')")"
  done
done
