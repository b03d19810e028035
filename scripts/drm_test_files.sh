#!/bin/bash
# The DRM test files that "SET test=1|2" plays into a channel: each reference recording
# (a WAV of I/Q pairs) resampled to the channel's I/Q rate and written as raw big-endian
# 16-bit I, Q pairs, named after the recording with the rate in kHz as the extension.
# Usage: drm_test_files.sh OUT_DIR [RATE (12000)] [RECORDINGS_DIR]
# RECORDINGS_DIR defaults to $SONDREL_REF_DIR/drm/signals, else shared/ref/drm/signals
# beside the source tree.
set -euo pipefail
out=${1:?usage: drm_test_files.sh OUT_DIR [RATE] [RECORDINGS_DIR]}
rate=${2:-12000}
here=$(cd "$(dirname "$0")/.." && pwd)
src=${3:-${SONDREL_REF_DIR:-$here/../shared/ref}/drm/signals}
case $rate in 12000 | 24000) ;; *) echo "drm_test_files.sh: rate $rate: the channel runs at 12000 or 24000" >&2; exit 2 ;; esac
command -v sox >/dev/null || { echo "drm_test_files.sh: sox is not installed" >&2; exit 3; }
shopt -s nullglob
files=("$src"/*_iq.wav)
[ ${#files[@]} -gt 0 ] || { echo "drm_test_files.sh: no recordings in $src" >&2; exit 4; }
mkdir -p "$out"
for f in "${files[@]}"; do
    name=$(basename "$f" _iq.wav).iq$((rate / 1000))
    # Very high quality band-limited resampling; the level kept (no dither: a copy of the
    # samples, not a new recording).
    sox -D -V1 "$f" -r "$rate" -t raw -e signed-integer -b 16 -B -c 2 "$out/$name" rate -v
    echo "$out/$name"
done
