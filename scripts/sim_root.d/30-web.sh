#!/usr/bin/env bash
# Gives the simulated board's admin configuration a free loopback web port ("port")
# when it has none. Everything else in the file is kept.
set -euo pipefail
mkdir -p "$1/root/config"
/usr/bin/python3 "$(dirname "$0")/../sim_free_port.py" "$1/root/config/admin.json" port
