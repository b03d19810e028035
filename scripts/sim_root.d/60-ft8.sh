#!/usr/bin/env bash
# Simulated board: the FT8 extension's test recording ("FT8.test.au" in the samples
# folder), made from wsjtx's ft8sim when missing and the tools are there.
set -euo pipefail
ROOT="$1"
OUT="$ROOT/media/mmcblk0p1/config/samples/FT8.test.au"
[ -s "$OUT" ] && exit 0
command -v ft8sim >/dev/null 2>&1 || exit 0
/usr/bin/python3 -c 'import numpy' 2>/dev/null || exit 0
mkdir -p "$(dirname "$OUT")"
/usr/bin/python3 "$(dirname "$0")/../../tools/make_ft8_test.py" "$OUT" || rm -f "$OUT"
exit 0
