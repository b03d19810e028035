#!/usr/bin/env bash
# Default configuration of a simulated board: the main and admin documents, written only
# when missing (a root that has them keeps them). The server fills in every other default
# itself at start and saves.
set -euo pipefail
ROOT="$1"
CONF="$ROOT/root/config"
mkdir -p "$CONF" "$ROOT/media/mmcblk0p1/config"

if [ ! -s "$CONF/sondrel.json" ]; then
  cat > "$CONF/sondrel.json" <<'JSON'
{"rx_name":"sondrel on the simulated board","no_wf":false,"ext_ADC_clk":false}
JSON
fi

if [ ! -s "$CONF/admin.json" ]; then
  cat > "$CONF/admin.json" <<'JSON'
{"airband":false,"wf_share":false,"narrowband":false,"snd_rate":0}
JSON
fi

# The web port: admin.json's "port" member is set by the web layer's own script in this
# folder (it picks a free port); nothing here writes it.
