#!/usr/bin/env bash
# Installs what building and testing sondrel needs on Debian 12. Idempotent:
# a machine that already has everything is left alone (no apt-get call).
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libfftw3-dev libfdk-aac-dev zlib1g-dev libgps-dev libcurl4-openssl-dev
  libssl-dev libunwind-dev libboost-dev libmosquitto-dev
  python3 python3-websockets gpsd gpsd-clients mosquitto curl openssl jq
  coreutils procps util-linux wrk nginx-light
  chromium nodejs fonts-font-awesome libjs-sprintf-js fonts-dejavu-core
)
# npm comes with some builds of nodejs (which then conflict with Debian's npm package).
command -v npm >/dev/null 2>&1 || PKGS+=(npm)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# libfdk-aac-dev lives in Debian's non-free component.
enable_nonfree() {
  local changed=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^Components:' "$f" && ! grep -qE '^Components:.* non-free( |$)' "$f"; then
      $SUDO sed -i -E '/^Components:/ s/$/ contrib non-free non-free-firmware/' "$f"; changed=1
    fi
  done
  if [ -f /etc/apt/sources.list ]; then
    if grep -qE '^deb ' /etc/apt/sources.list && ! grep -qE '^deb .* non-free( |$)' /etc/apt/sources.list; then
      $SUDO sed -i -E '/^deb / s/$/ contrib non-free non-free-firmware/' /etc/apt/sources.list; changed=1
    fi
  fi
  if ! ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1 && ! grep -qE '^deb ' /etc/apt/sources.list 2>/dev/null; then
    echo "deb http://deb.debian.org/debian bookworm main contrib non-free non-free-firmware" | $SUDO tee /etc/apt/sources.list >/dev/null
    changed=1
  fi
  return 0
}
enable_nonfree
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The packaged daemons must not keep running on the build machine; tests start their own.
for svc in gpsd mosquitto nginx; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
