#!/usr/bin/env python3
# How late the server's audio frames reach a listener on loopback: the real sondrel on a
# simulated board root of its own, one listener (PCM audio as the local page asks for it, the
# waterfall at top speed with a zoom sweep every 150 ms), optionally beside busy loops.
# Lateness of a frame = its arrival against the schedule the earliest frames of the last 16 s
# set (the browser's jitter buffer measures it the same way).
#   python3 bench/latency_arrival.py BUILD_DIR [seconds] [busy_loops] [--rt] [--no-rt-server]
# --rt runs this client at a real-time priority, so that what it sees is the server's part;
# --no-rt-server starts the server without the right to real-time scheduling (as an
# unprivileged user would).
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

BLOCK_S = 512 / 12000.0
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def start_server(build, rt_server):
    root = tempfile.mkdtemp(prefix="sondrel-arrival-")
    subprocess.run(["bash", os.path.join(SRC, "scripts/prepare_sim_root.sh"), root], check=True,
                   stdout=subprocess.DEVNULL)
    cfg = os.path.join(root, "root/config/admin.json")
    adm = json.load(open(cfg))
    adm["port"] = free_port()
    json.dump(adm, open(cfg, "w"))
    env = dict(os.environ, SONDREL_ROOT=root, SONDREL_BOARD="sim", SONDREL_WEB_HOST="127.0.0.1",
               SONDREL_EXIT_PAUSE_MS="0")
    log = open(os.path.join(root, "server.log"), "w")
    cmd = [os.path.join(build, "sondrel")]
    if not rt_server:
        cmd = ["setpriv", "--bounding-set=-sys_nice", "--"] + cmd
    proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", adm["port"]), 0.5).close()
            return proc, root, adm["port"]
        except OSError:
            time.sleep(0.1)
    proc.kill()
    sys.exit("the server did not listen")


def busy():
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    while True:
        pass


async def run(port, seconds):
    url = "ws://127.0.0.1:%d/norva/%d/" % (port, int(time.time() * 1000))
    snd = await websockets.connect(url + "SND", max_size=None)
    for m in ("SET auth t=norva p=", "SET compression=0",
              "SET mod=usb low_cut=300 high_cut=2700 freq=9999.000",
              "SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50", "SET AR OK in=12000 out=48000"):
        await snd.send(m)
    wf = await websockets.connect(url + "W/F", max_size=None)
    for m in ("SET auth t=norva p=", "SET zoom=0 start=0", "SET maxdb=-10 mindb=-110", "SET wf_speed=4"):
        await wf.send(m)

    arrivals = []
    wf_lines = 0

    async def read_snd():
        while True:
            m = await snd.recv()
            if isinstance(m, bytes) and m[:3] == b"SND":
                arrivals.append((time.monotonic(), int.from_bytes(m[4:8], "little")))

    async def read_wf():
        nonlocal wf_lines
        while True:
            m = await wf.recv()
            if isinstance(m, bytes) and m[:4] == b"W/F ":
                wf_lines += 1

    async def sweep():
        z, d = 0, 1
        while True:
            await asyncio.sleep(0.15)
            z += d
            if z >= 14: d = -1
            if z <= 0: d = 1
            await wf.send("SET zoom=%d cf=10000" % z)

    async def keepalive():
        while True:
            await asyncio.sleep(1)
            await snd.send("SET keepalive")
            await wf.send("SET keepalive")

    tasks = [asyncio.ensure_future(f()) for f in (read_snd, read_wf, sweep, keepalive)]
    await asyncio.sleep(seconds + 5)
    for t in tasks:
        t.cancel()
    return arrivals[int(5 / BLOCK_S):], wf_lines


def lateness(arrivals):
    lat, win = [], []
    for t, s in arrivals:
        x = t - s * BLOCK_S
        win = [w for w in win if w[0] > t - 16] + [(t, x)]
        lat.append((x - min(w[1] for w in win)) * 1e3)
    return lat


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = args[0] if args else "build"
    seconds = float(args[1]) if len(args) > 1 else 60
    loops = int(args[2]) if len(args) > 2 else 0
    if "--rt" in sys.argv:
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(40))
        except OSError as e:
            print("no real-time priority for the client (%s)" % e)
    proc, root, port = start_server(build, "--no-rt-server" not in sys.argv)
    pids = []
    for _ in range(loops):
        pid = os.fork()
        if pid == 0:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
            busy()
        pids.append(pid)
    try:
        arrivals, lines = asyncio.run(run(port, seconds))
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        proc.kill()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    lat = sorted(lateness(arrivals))
    pc = lambda p: lat[min(len(lat) - 1, int(p / 100 * len(lat)))]
    print("frames %d in %.0f s, busy loops %d, load %.1f, waterfall %.1f lines/s" %
          (len(lat), seconds, loops, os.getloadavg()[0], lines / (seconds + 5)))
    print("lateness p50 %.1f ms  p95 %.1f ms  p99 %.1f ms  max %.1f ms  over 20 ms: %d  over 40 ms: %d" %
          (pc(50), pc(95), pc(99), lat[-1], sum(x > 20 for x in lat), sum(x > 40 for x in lat)))


if __name__ == "__main__":
    main()
