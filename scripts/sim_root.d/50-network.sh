#!/usr/bin/env bash
# Simulated board: the network set-up and resolver files that the admin page rewrites
# (DHCP on eth0, two public resolvers). Existing files are kept.
set -euo pipefail
ROOT="$1"
mkdir -p "$ROOT/etc/network"
[ -e "$ROOT/etc/network/interfaces" ] || printf 'auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n' > "$ROOT/etc/network/interfaces"
[ -e "$ROOT/etc/resolv.conf" ] || printf 'nameserver 1.1.1.1\nnameserver 8.8.8.8\n' > "$ROOT/etc/resolv.conf"
# The Ethernet address the services read (a locally administered one).
mkdir -p "$ROOT/sys/class/net/eth0"
[ -e "$ROOT/sys/class/net/eth0/address" ] || echo '02:5d:00:10:20:30' > "$ROOT/sys/class/net/eth0/address"
