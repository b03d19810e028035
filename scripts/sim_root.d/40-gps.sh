#!/usr/bin/env bash
# Gives the simulated board's admin configuration a free loopback port for its own gpsd
# ("gpsd_port") when it has none, so that it never meets a gpsd the machine runs.
set -euo pipefail
ROOT="$1"
ADM="$ROOT/root/config/admin.json"
mkdir -p "$ROOT/root/config"
python3 - "$ADM" <<'PY'
import json, os, socket, sys
path = sys.argv[1]
doc = {}
if os.path.exists(path) and os.path.getsize(path) > 0:
    try:
        with open(path) as f:
            doc = json.load(f)
    except ValueError:
        print(f"40-gps.sh: {path} is not plain JSON; left as it is", file=sys.stderr)
        sys.exit(0)
if not isinstance(doc, dict) or "gpsd_port" in doc:
    sys.exit(0)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
doc["gpsd_port"] = s.getsockname()[1]
s.close()
tmp = path + ".tmp"
with open(tmp, "w") as f:
    json.dump(doc, f, indent=4)
    f.write("\n")
os.replace(tmp, path)
PY
