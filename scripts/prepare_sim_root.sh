#!/usr/bin/env bash
# Prepares a simulated board root: release file, configuration folder, free web port,
# scene. Whatever is already there is kept.
set -euo pipefail
ROOT="$1"
mkdir -p "$ROOT/etc" "$ROOT/root/config" "$ROOT/media/mmcblk0p1/config" "$ROOT/tmp" \
         "$ROOT/proc/sys/kernel" "$ROOT/dev" "$ROOT/sim"
[ -s "$ROOT/etc/alpine-release" ] || echo "3.20.3" > "$ROOT/etc/alpine-release"
# Later steps (configuration, scene) add their defaults here.
for f in "$(dirname "$0")"/sim_root.d/*.sh; do
  [ -f "$f" ] && bash "$f" "$ROOT"
done
exit 0
