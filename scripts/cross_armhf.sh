#!/usr/bin/env bash
# Cross-builds the server and its test binary for the board's 32-bit ARM (armhf) into
# ./build-armhf and runs the unit tests under qemu-arm. Installs the cross compiler, the
# emulator and the armhf -dev packages (multiarch) from this machine's own apt sources.
# SONDREL_JOBS caps the build and test jobs (default: all cores).
#   bash scripts/cross_armhf.sh [--build-only | --exclude]
# --build-only stops after the build; --exclude prints the CTest pattern of the tests left out
# under emulation (scripts/test.sh runs the tests itself with it).
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache keys relative to the checkout, so that another clone hits the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
BUILD=build-armhf
JOBS="${SONDREL_JOBS:-$(nproc)}"
MODE="${1:-}"

# Unit tests under qemu-arm, each run once, with estimated FFT plans (measured ones take
# minutes per process under emulation). Left out: tests that start the server binary (and
# death tests' re-run of the test binary: the "fast" style forks instead), which needs
# binfmt_misc to run an ARM binary from an emulated process; tests held to real-time limits
# (...Timed); what qemu-user does not emulate as the kernel does (PR_SET_CHILD_SUBREAPER; an
# unknown ioctl's ENOTTY); one death test whose forked child ends without output under qemu; and
# the SSTV task case, whose decoder must keep up with the real-time audio ring (emulated, it
# runs slower than real time).
EXCLUDE='^InitCfgStartup'
EXCLUDE+='|^Browser[A-Za-z]*\.|^[A-Za-z0-9]*Process\.'
EXCLUDE+='|^(WebHostile|ZynqLedServer)\.'
EXCLUDE+='|^(InitStartup\.ServerStartsAndIdles|InitStartup\.ReleaseFileCases)$'
EXCLUDE+='|^[A-Za-z]+Timed\.'
EXCLUDE+='|^(SupportChild\.ChildrenDieWithTheParent|ZynqI2c\.OpenAndAddressErrors|ZynqBoard\.FatalSetUpFailures)$'
EXCLUDE+='|^ExtensionsSstvTest\.TaskDecodesTheRingAndRedrawsAligned$'
if [ "$MODE" = --exclude ]; then echo "$EXCLUDE"; exit 0; fi

HOST_PKGS=(crossbuild-essential-armhf qemu-user cmake ninja-build ccache pkg-config python3 libboost-dev)
ARMHF_PKGS=(
  libfftw3-dev libfdk-aac-dev zlib1g-dev libgps-dev libcurl4-openssl-dev libssl-dev
  libunwind-dev libmosquitto-dev libgtest-dev libgmock-dev
)
missing=()
for p in "${HOST_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${ARMHF_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p:armhf" 2>/dev/null | grep -q "install ok installed" || missing+=("$p:armhf")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  # libfdk-aac-dev is in non-free: scripts/setup.sh adds that component where it is missing.
  bash scripts/setup.sh
  dpkg --print-foreign-architectures | grep -qx armhf || $SUDO dpkg --add-architecture armhf
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DSONDREL_BENCH=OFF
fi
cmake --build "$BUILD" -j"$JOBS" --target sondrel sondrel_tests
[ "$MODE" = --build-only ] && exit 0

(cd "$BUILD" && SONDREL_FFTW_ESTIMATE=1 GTEST_DEATH_TEST_STYLE=fast ctest -j"$JOBS" --output-on-failure --no-tests=error \
  --timeout 300 -E "$EXCLUDE")
