#!/usr/bin/env bash
# Simulated board: the FT8 extension's test recording ("FT8.test.au" in the samples
# folder), made from wsjtx's ft8sim when missing and the tools are there. With
# SONDREL_SIM_CACHE set (a folder), a copy made before by the same generator is used.
set -euo pipefail
ROOT="$1"
OUT="$ROOT/media/mmcblk0p1/config/samples/FT8.test.au"
[ -s "$OUT" ] && exit 0
GEN="$(dirname "$0")/../../tools/make_ft8_test.py"
CACHED=""
if [ -n "${SONDREL_SIM_CACHE:-}" ]; then
  CACHED="$SONDREL_SIM_CACHE/FT8.test.$(sha256sum "$GEN" | cut -c1-16).au"
  if [ -s "$CACHED" ]; then
    mkdir -p "$(dirname "$OUT")"
    cp "$CACHED" "$OUT"
    exit 0
  fi
fi
command -v ft8sim >/dev/null 2>&1 || exit 0
/usr/bin/python3 -c 'import numpy' 2>/dev/null || exit 0
mkdir -p "$(dirname "$OUT")"
/usr/bin/python3 "$GEN" "$OUT" || { rm -f "$OUT"; exit 0; }
if [ -n "$CACHED" ] && mkdir -p "$SONDREL_SIM_CACHE" 2>/dev/null; then
  # Renamed into place whole: other roots are prepared at the same time.
  cp "$OUT" "$CACHED.$$" && mv -f "$CACHED.$$" "$CACHED" || rm -f "$CACHED.$$"
fi
exit 0
