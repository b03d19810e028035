#!/usr/bin/env bash
# Gives the simulated board's admin configuration a free loopback port for its own gpsd
# ("gpsd_port") when it has none, so that it never meets a gpsd the machine runs.
set -euo pipefail
mkdir -p "$1/root/config"
/usr/bin/python3 "$(dirname "$0")/../sim_free_port.py" "$1/root/config/admin.json" gpsd_port
