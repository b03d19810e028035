#!/usr/bin/env bash
# Installs what building and testing sondrel needs on Debian 12, from this machine's own apt
# sources. Idempotent: a machine that already has everything is left alone (no apt-get call).
# Extra arguments are more packages to install (the benchmark scripts name theirs).
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libfftw3-dev libfdk-aac-dev zlib1g-dev libgps-dev libcurl4-openssl-dev
  libssl-dev libunwind-dev libboost-dev libmosquitto-dev nlohmann-json3-dev
  python3 python3-websockets python3-numpy python3-scipy python3-crcmod iso-codes gpsd gpsd-clients mosquitto mosquitto-clients iputils-ping curl openssl jq
  coreutils procps util-linux iproute2 iptables miniupnpd-iptables miniupnpc socat ebook2cw mpg123 wsjtx minimodem sox unicode-data tshark libfixbuf-tools
  clang libclang-rt-14-dev
  netpbm chromium nodejs fonts-font-awesome libjs-sprintf-js fonts-dejavu-core fonts-wqy-microhei
  "$@"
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

deb_lists() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -qE '^deb ' "$f" && echo "$f"
  done
  return 0
}
deb822_lists() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qE '^Components:' "$f" && echo "$f"
  done
  return 0
}

if [ -z "$(deb_lists)$(deb822_lists)" ]; then
  echo "setup.sh: this machine has no apt source (/etc/apt/sources.list, /etc/apt/sources.list.d/)." >&2
  echo "setup.sh: add the Debian 12 (bookworm) mirror you use, then run this again." >&2
  exit 1
fi

# libfdk-aac-dev lives in Debian's non-free component: add it to the sources there are.
for f in $(deb822_lists); do
  if ! grep -qE '^Components:.* non-free( |$)' "$f"; then
    $SUDO sed -i -E '/^Components:/ s/$/ contrib non-free non-free-firmware/' "$f"
  fi
done
for f in $(deb_lists); do
  if ! grep -qE '^deb .* non-free( |$)' "$f"; then
    $SUDO sed -i -E '/^deb / { / non-free( |$)/! s/$/ contrib non-free non-free-firmware/ }' "$f"
  fi
done

# The daemons these packages bring (gpsd, mosquitto) are not started by their installation:
# tests start their own on their own ports. Services that were running stay as they were.
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\n# Left by sondrel scripts/setup.sh while it installs; removed when it ends.\nexit 101\n' |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  trap '$SUDO rm -f "$POLICY"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
