#!/usr/bin/env python3
# Gives a simulated board's admin configuration a free loopback port under KEY when it has
# none; everything else in the file is kept. Prints the port it chose after PREFIX, if any.
#   sim_free_port.py ADMIN_JSON KEY [PREFIX]
import json, os, random, socket, sys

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

def bindable(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return s.getsockname()[1]
    except OSError:
        return 0
    finally:
        s.close()


# Below the kernel's range for outgoing connections: a port the kernel hands some client
# meanwhile is never the one the server binds, even while it restarts.
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        lo = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    lo = 32768
first = max(10000, lo - 12000)
port = 0
for _ in range(200 if first < lo else 0):
    port = bindable(random.randint(first, lo - 1))
    if port:
        break
doc[key] = port or bindable(0)
tmp = path + ".tmp"
with open(tmp, "w") as f:
    json.dump(doc, f, indent=4)
    f.write("\n")
os.replace(tmp, path)
if prefix:
    print(f"{prefix}{doc[key]}")
