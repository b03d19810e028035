#!/usr/bin/env python3
# What each listener costs the real server: sondrel on a simulated board root of its own, its CPU
# (a share of one core, from /proc) idle, with N audio listeners (PCM, USB, AGC on) and with N
# listeners of whom the first WATERFALLS (the board's waterfall channels, 2) also watch a waterfall
# at zoom 0 and top speed, and with one listener running the CW skimmer (AGC on, as a listener
# has it) on a band of keyed signals; the share per listener, per waterfall and of the skimmer's
# task (to set beside BM_CwsOneChannelSecond), and the threads that take it. With an earlier build both run in the same run, one
# after the other, so that the figures stand side by side.
#   python3 bench/listener_cost.py [BUILD_DIR] [SECONDS] [LISTENERS] [EARLIER_BUILD_DIR] [WATERFALLS]
import asyncio
import collections
import os
import shutil
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latency_arrival import start_server  # noqa: E402

WATERFALLS = 2


def threads(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])  # time on a CPU, in ns (the tick counts are too coarse)
        except OSError:
            continue
        out[tid] = (name, ns / 1e9)
    return out


async def measure(pid, seconds):
    a = threads(pid)
    t0 = time.monotonic()
    await asyncio.sleep(seconds)
    b = threads(pid)
    el = time.monotonic() - t0
    per = collections.Counter()
    for tid, (name, cpu) in b.items():
        per[name] += cpu - (a[tid][1] if tid in a else 0)
    return sum(per.values()) / el, {k: v / el for k, v in per.items()}


async def listener(url, i, wf, stop, cws=False):
    snd = await websockets.connect(url + "SND", max_size=None)
    for m in ("SET auth t=norva p=", "SET compression=0",
              "SET mod=usb low_cut=300 high_cut=2700 freq=%.3f" % (7029.5 if cws else 7000 + 37 * i),
              "SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50", "SET AR OK in=12000 out=48000"):
        await snd.send(m)
    socks = [snd]
    if wf:
        w = await websockets.connect(url + "W/F", max_size=None)
        for m in ("SET auth t=norva p=", "SET zoom=0 start=0", "SET maxdb=-10 mindb=-110", "SET wf_speed=4"):
            await w.send(m)
        socks.append(w)
    if cws:
        x = await websockets.connect(url + "EXT", max_size=None)
        for m in ("SET auth t=norva p=", "SET ext_switch_to_client=CW_skimmer first_time=1 rx_chan=0",
                  "SET cws_params=0,0", "SET cws_start"):
            await x.send(m)
            await asyncio.sleep(0.3)
        socks.append(x)

    await hold(socks, stop.wait())


async def hold(socks, until):
    """Reads the sockets and keeps them alive as a browser does until `until` is done, then closes them."""
    async def drain(s):
        while True:
            await s.recv()

    async def keepalive():
        while True:
            await asyncio.sleep(1)
            for s in socks:
                await s.send("SET keepalive")

    tasks = [asyncio.ensure_future(drain(s)) for s in socks] + [asyncio.ensure_future(keepalive())]
    await until
    for t in tasks:
        t.cancel()
    for s in socks:
        await s.close()


async def one_build(build, seconds, n):
    proc, root, port = start_server(build, True)
    res = {}
    try:
        await asyncio.sleep(25)  # past the start-up's own work (and its SNR measurement)
        res["idle"] = await measure(proc.pid, seconds)
        for label, wf in (("audio", False), ("audio+wf", True)):
            stop = asyncio.Event()
            url = "ws://127.0.0.1:%d/norva/%d/" % (port, int(time.time() * 1000))
            ls = [asyncio.ensure_future(listener(url, i, wf and i < WATERFALLS, stop)) for i in range(n)]
            await asyncio.sleep(4)
            res[label] = await measure(proc.pid, seconds)
            stop.set()
            await asyncio.gather(*ls, return_exceptions=True)
            await asyncio.sleep(3)
        stop = asyncio.Event()
        url = "ws://127.0.0.1:%d/norva/%d/" % (port, int(time.time() * 1000))
        ls = [asyncio.ensure_future(listener(url, 0, False, stop, cws=True))]
        await asyncio.sleep(6)
        res["cws"] = await measure(proc.pid, seconds)
        stop.set()
        await asyncio.gather(*ls, return_exceptions=True)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    return res


def report(name, res, n):
    idle = res["idle"][0]
    a, w = res["audio"][0], res["audio+wf"][0]
    print("%s: idle %.2f %%, %d listeners %.2f %% (%.3f %% each), with a waterfall each %.2f %% (%.3f %% per waterfall)"
          % (name, idle * 100, n, a * 100, (a - idle) / n * 100, w * 100, (w - a) / min(n, WATERFALLS) * 100))
    per = res["cws"][1]
    print("  CW skimmer: its task %.3f %% of a core, the server %.2f %%" % (per.get("cw_skimmer_task", 0) * 100,
                                                                          res["cws"][0] * 100))
    for label in ("audio", "audio+wf", "cws"):
        tot, per = res[label]
        top = sorted(per.items(), key=lambda kv: -kv[1])[:8]
        print("  %-9s threads: %s" % (label, ", ".join("%s %.1f %%" % (k, v * 100) for k, v in top)))


def main():
    args = sys.argv[1:]
    build = args[0] if args else "build"
    seconds = float(args[1]) if len(args) > 1 else 20
    n = int(args[2]) if len(args) > 2 else 2
    earlier = args[3] if len(args) > 3 and args[3] != "-" else None
    global WATERFALLS
    if len(args) > 4:
        WATERFALLS = int(args[4])
    runs = [("this", build)] + ([("earlier", earlier)] if earlier else [])
    for name, b in runs:
        report(name, asyncio.run(one_build(b, seconds, n)), n)
    print("load %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
