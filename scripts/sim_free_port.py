#!/usr/bin/env python3
# Gives a simulated board's admin configuration a free loopback port under KEY when it has
# none; everything else in the file is kept. Prints the port it chose after PREFIX, if any.
#   sim_free_port.py ADMIN_JSON KEY [PREFIX]
import json, os, socket, sys

path, key = sys.argv[1], sys.argv[2]
prefix = sys.argv[3] if len(sys.argv) > 3 else ""
doc = {}
if os.path.exists(path) and os.path.getsize(path) > 0:
    try:
        with open(path) as f:
            doc = json.load(f)
    except ValueError:
        print(f"{key}: {path} is not plain JSON; left as it is", file=sys.stderr)
        sys.exit(0)
if not isinstance(doc, dict) or key in doc:
    sys.exit(0)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
doc[key] = s.getsockname()[1]
s.close()
tmp = path + ".tmp"
with open(tmp, "w") as f:
    json.dump(doc, f, indent=4)
    f.write("\n")
os.replace(tmp, path)
if prefix:
    print(f"{prefix}{doc[key]}")
