#!/usr/bin/env bash
# Runs the README's test command on a fresh Debian 12 minbase root, to show that the set-up
# installs every program a test runs: debootstrap into DIR (kept for the next run), the
# machine's own apt sources and CA, /proc, /sys, /dev/shm and a devpts instance of its own,
# then this commit's tree (git archive HEAD) built and tested in a chroot. Everything it
# mounts is unmounted on the way out. Root only.
#   bash scripts/fresh_root.sh DIR [COMMAND]   (default: SONDREL_QUICK=1 bash scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(realpath -m "${1:?usage: fresh_root.sh DIR [COMMAND]}")"
CMD="${2:-SONDREL_QUICK=1 SONDREL_JOBS=${SONDREL_JOBS:-8} bash scripts/test.sh}"
[ "$(id -u)" = 0 ] || { echo "fresh_root.sh: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
command -v debootstrap >/dev/null || bash scripts/setup.sh debootstrap

# The first Debian mirror of this machine's own sources.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ && u {print u; exit}' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1=="deb" && $3=="bookworm" {print $2; exit}' "$f"
  done
}
if [ ! -x "$ROOT/usr/bin/apt-get" ]; then
  M="$(mirror | head -1)"
  [ -n "$M" ] || { echo "fresh_root.sh: no bookworm source in this machine's apt sources" >&2; exit 1; }
  debootstrap --variant=minbase bookworm "$ROOT" "$M"
fi

# The machine's own sources and CA (a proxy that signs with its own CA stays usable).
rm -f "$ROOT/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/. "$ROOT/etc/apt/sources.list.d/"
find "$ROOT/etc/apt/sources.list.d" -type f ! -name '*.sources' ! -name '*.list' -delete
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$ROOT/etc/apt/"
mkdir -p "$ROOT/usr/local/share/ca-certificates"
cp -a /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/" 2>/dev/null || true
mkdir -p "$ROOT/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/ca-certificates.crt"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || umount -l "${mounted[i]}"; done
}
trap cleanup EXIT
mnt() {  # TYPE OPTIONS TARGET
  mkdir -p "$3"
  mount -t "$1" -o "$2" "$1" "$3"
  mounted+=("$3")
}
mnt proc nosuid,nodev,noexec "$ROOT/proc"
mnt sysfs ro,nosuid,nodev,noexec "$ROOT/sys"
mnt tmpfs nosuid,nodev,mode=1777 "$ROOT/dev/shm"
mnt devpts newinstance,ptmxmode=0666,mode=620,gid=5 "$ROOT/dev/pts"
ln -sf pts/ptmx "$ROOT/dev/ptmx"

rm -rf "$ROOT/src/sondrel"
mkdir -p "$ROOT/src/sondrel"
git archive HEAD | tar -x -C "$ROOT/src/sondrel"
chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 /bin/bash -c "cd /src/sondrel && $CMD"
