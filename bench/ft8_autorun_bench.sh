#!/usr/bin/env bash
# FT8 autorun on every receiver channel of the default simulated board (8), each band playing
# a busy recording (a different set of ft8sim stations in every slot), against the real server:
# the server's CPU share beside the same server without autorun, and for every slot and
# channel the spots decoded, the time from the slot's end of collection to its last spot, and
# whether any slot was dropped because its decoder was still busy. The spots also go to a
# spot collector on 127.0.0.1, which counts what arrives.
#   bash bench/ft8_autorun_bench.sh [BUILD] [SLOTS] [SIGNALS]     (defaults: build 4 20)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
slots=${1:-4}
signals=${2:-20}
[ -x "$build/sondrel" ] || { echo "build $build/sondrel first (bash scripts/build.sh)"; exit 1; }
command -v ft8sim >/dev/null || { echo "ft8sim is missing (apt-get install wsjtx)"; exit 1; }
exec /usr/bin/python3 - "$here" "$build/sondrel" "$slots" "$signals" <<'EOF'
import json, os, random, re, shutil, socket, subprocess, sys, tempfile, threading, time, wave
import numpy as np

here, binary, SLOTS, NSIG = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
RATE, SLOT = 12000, 15
SLOT0 = 1798804800
BANDS = [(1, 1840), (2, 3573), (3, 5357), (4, 7074), (5, 10136), (6, 14074), (7, 18100), (8, 21074)]
CLK = os.sysconf("SC_CLK_TCK")
rng = random.Random(7)


def call(i):
    pre = ["K", "W", "N", "G", "F", "DL", "OK", "VK", "JA", "PY", "EA", "SM"]
    return "%s%d%s" % (pre[i % len(pre)], i % 10, "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(3)))


def grid():
    return rng.choice("ABCDEFGHIJKLMNOPQR") + rng.choice("ABCDEFGHIJKLMNOPQR") + str(rng.randrange(10)) + str(rng.randrange(10))


def recording(tmp):
    """SLOTS + 1 slots (the first is joined late) of NSIG stations each at -3 .. -18 dB, 300 .. 2700 Hz, in white noise."""
    n = RATE * SLOT
    sigma = 300.0
    mix = np.random.default_rng(1).normal(0, sigma, n * (SLOTS + 1))
    k = 0
    for s in range(SLOTS + 1):
        for j in range(NSIG):
            msg = "CQ %s %s" % (call(k), grid())
            k += 1
            f0 = 300 + j * (2400 / max(1, NSIG - 1))
            snr = -3 - 15 * j / max(1, NSIG - 1)
            subprocess.run(["ft8sim", msg, "%.1f" % f0, "%.2f" % rng.uniform(-0.3, 0.5), "0", "0", "1", "99"],
                           cwd=tmp, check=True, stdout=subprocess.DEVNULL)
            with wave.open(os.path.join(tmp, "000000_000001.wav")) as w:
                x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
            x /= max(1.0, np.sqrt(np.mean(x[x != 0] ** 2)))
            amp = np.sqrt(sigma * sigma * 2500 / 6000 * 10 ** (snr / 10))
            mix[s * n: s * n + len(x)] += amp * x[:n]
    pcm = np.clip(np.round(mix), -32767, 32767).astype("<i2")
    path = os.path.join(tmp, "busy.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    return path


def collector():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    stats = {"datagrams": 0, "spots": 0, "stop": False}

    def run():
        while not stats["stop"]:
            try:
                d = s.recv(65536)
            except socket.timeout:
                continue
            stats["datagrams"] += 1
            p = 16
            while p + 4 <= len(d):
                sid, ln = int.from_bytes(d[p:p + 2], "big"), int.from_bytes(d[p + 2:p + 4], "big")
                if ln == 0:
                    break
                if sid == 0x1140:
                    stats["spots"] += 1
                p += ln
    threading.Thread(target=run, daemon=True).start()
    return s.getsockname()[1], stats


def cpu_s(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / CLK


def server(root, autorun, port):
    cfg_path = os.path.join(root, "root/config/sondrel.json")
    cfg = json.load(open(cfg_path)) if os.path.exists(cfg_path) else {}
    ft8 = {"callsign": "TE5T", "grid": "JN58sm", "pskreporter_host": "127.0.0.1", "pskreporter_backup": "",
           "pskreporter_port": port}
    for i, (b, _) in enumerate(BANDS):
        ft8["autorun%d" % i] = b if autorun else 0
    cfg["ft8"] = ft8
    json.dump(cfg, open(cfg_path, "w"))
    env = dict(os.environ, SONDREL_ROOT=root, SONDREL_BOARD="sim", SONDREL_WEB_HOST="127.0.0.1",
               SONDREL_FT8_UTC=str(SLOT0), SONDREL_EXIT_PAUSE_MS="0")
    log = open(os.path.join(root, "server.log"), "w")
    p = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    return p, time.monotonic()


def uptime(line):
    m = re.match(r"^\w{3} \w{3} +\d+ [\d:]+ (\d+):(\d+):(\d+\.\d+) ", line)
    return int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3]) if m else None


def run(root, autorun, port, measure_from, measure_to):
    p, t0 = server(root, autorun, port)
    try:
        time.sleep(max(0, t0 + measure_from - time.monotonic()))
        c0, w0 = cpu_s(p.pid), time.monotonic()
        time.sleep(max(0, t0 + measure_to - time.monotonic()))
        c1, w1 = cpu_s(p.pid), time.monotonic()
        time.sleep(2)
    finally:
        p.kill()
        p.wait()
    return (c1 - c0) / (w1 - w0), open(os.path.join(root, "server.log"), errors="replace").read()


tmp = tempfile.mkdtemp(prefix="sondrel-ft8-autorun-")
try:
    t = time.monotonic()
    wav = recording(tmp)
    print("recording: %d slots of %d stations each, made in %.1f s" % (SLOTS + 1, NSIG, time.monotonic() - t))
    root = os.path.join(tmp, "root")
    subprocess.run(["bash", os.path.join(here, "scripts/prepare_sim_root.sh"), root], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.copy(wav, os.path.join(root, "sim/busy.wav"))
    scene = {"noise_dbm": -125, "signals": [{"kind": "file", "freq_khz": khz, "dbm": -75, "path": "busy.wav",
                                             "mod": "usb"} for _, khz in BANDS]}
    json.dump(scene, open(os.path.join(root, "sim/scene.json"), "w"))
    port, stats = collector()

    idle, _ = run(root, False, port, 8, 38)
    print("server without autorun: %.1f %% of one core" % (100 * idle))

    # Slots 1 .. SLOTS: the first one that starts after the instances are up.
    first, last = 1, SLOTS
    busy, log = run(root, True, port, 15 * first + 0.8, 15 * (last + 1) + 0.8 + 6)
    stats["stop"] = True
    starts = [l for l in log.splitlines() if "FT8 autorun: START" in l]
    print("instances started: %d" % len(starts))
    print("server with %d autoruns: %.1f %% of one core (%.1f %% more; %d cores here)" %
          (len(starts), 100 * busy, 100 * (busy - idle), os.cpu_count()))
    per = {}
    for l in log.splitlines():
        if " DECODE: " not in l:
            continue
        up, f = uptime(l), l.split()
        if up is None or len(f) < 7:
            continue
        # Slot k's collection ends 0.8 + 14.6 s past its boundary; its decode follows.
        k = int((up - 15.4) // 15)
        per.setdefault((k, f[6]), []).append(up - (15 * k + 15.4))
    dropped = len(re.findall(r"slot dropped", log))
    print("slot  channel  spots  last spot after the slot's end (s)")
    worst = 0
    for (slot, ch), lat in sorted(per.items()):
        if slot < first or slot > last:
            continue
        worst = max(worst, max(lat))
        print("%4d  %7s  %5d  %6.2f" % (slot, ch, len(lat), max(lat)))
    print("slots dropped (decoder still busy at the next slot's end): %d" % dropped)
    print("worst time to the last spot: %.2f s (the next slot's collection ends %.1f s after)" % (worst, SLOT))
    print("spot collector: %d datagrams, %d spots" % (stats["datagrams"], stats["spots"]))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
EOF
