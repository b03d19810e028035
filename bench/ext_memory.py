#!/usr/bin/env python3
# What each extension leaves in the real server once its user has gone: sondrel on a simulated
# board root of its own; for every extension in turn a listener takes a channel, opens the
# extension's panel as the browser does (its start commands), lets it run, and leaves. The server's
# anonymous memory (smaps_rollup, in MB) is read before the first listener and after each one has
# left and the channel is free again; "held" is what stayed after that extension. Each extension
# runs twice: a second run that holds no more than the first shows reuse, not a leak. With an
# earlier build both run, one after the other. Child processes (the DRM receiver, dumphfdl) are
# not the server's memory and end with their user.
#   /usr/bin/python3 bench/ext_memory.py [BUILD_DIR] [SECONDS] [EARLIER_BUILD_DIR]
import asyncio
import os
import shutil
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latency_arrival import start_server  # noqa: E402
from listener_cost import hold  # noqa: E402

# name, mode and frequency (kHz) of the channel, the panel's commands after its switch.
# The first row is a listener alone: what the channel's own first use keeps (its buffers, the
# audio task) is not any extension's.
EXTENSIONS = [
    ("(audio only)", "usb", 7029.5, None),
    ("CW_skimmer", "usb", 7029.5, ["SET cws_params=0,0", "SET cws_start"]),
    ("CW_decoder", "cw", 7030.0, ["SET cw_start=16"]),
    ("FAX", "usb", 8680.1, ["SET fax_start lpm=120 phasing=1 autostop=0"]),
    ("FT8", "usb", 14074.0, ["SET ft8_start=0"]),
    ("wspr", "usb", 14095.6, ["SET capture=1"]),
    ("SSTV", "usb", 14230.0, ["SET start"]),
    ("ALE_2G", "usb", 8000.0, ["SET start"]),
    ("timecode", "am", 10000.0, ["SET run=1"]),
    ("Loran_C", "iq", 100.0, ["SET gri0=9960", "SET gri1=8970", "SET start"]),
    ("IQ_display", "iq", 10000.0, ["SET draw=1", "SET points=1024", "SET run=1"]),
    ("FFT", "usb", 7000.0, ["SET run=1"]),
    ("digi_modes", "usb", 14070.0, ["SET digi_start"]),
    ("DRM", "drm", 3965.0, ["SET run=1"]),
    ("HFDL", "iq", 8942.0, ["SET start"]),
]


def anon_mb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


async def use(url, name, mode, freq, cmds, seconds):
    snd = await websockets.connect(url + "SND", max_size=None)
    for m in ("SET auth t=norva p=", "SET compression=0",
              "SET mod=%s low_cut=-5000 high_cut=5000 freq=%.3f" % (mode, freq),
              "SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50", "SET AR OK in=12000 out=48000"):
        await snd.send(m)
    if cmds is None:
        await hold([snd], asyncio.sleep(seconds))
        return
    ext = await websockets.connect(url + "EXT", max_size=None)
    for m in ["SET auth t=norva p=", "SET ext_switch_to_client=%s first_time=1 rx_chan=0" % name] + cmds:
        await ext.send(m)
        await asyncio.sleep(0.3)
    await hold([snd, ext], asyncio.sleep(seconds))

async def one_build(build, seconds):
    proc, root, port = start_server(build, True)
    rows = []
    try:
        await asyncio.sleep(20)  # past the start-up's own work
        base = anon_mb(proc.pid)
        last = base
        for name, mode, freq, cmds in EXTENSIONS:
            held = []
            for _ in range(2):
                url = "ws://127.0.0.1:%d/norva/%d/" % (port, int(time.time() * 1000))
                try:
                    await use(url, name, mode, freq, cmds, seconds)
                except (OSError, websockets.WebSocketException) as e:
                    print("%s: %s" % (name, e), file=sys.stderr)
                await asyncio.sleep(4)  # the channel's close and the tasks' ends
                now = anon_mb(proc.pid)
                held.append(now - last)
                last = now
            rows.append((name, held[0], held[1], last - base))
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    return base, rows


def main():
    args = sys.argv[1:]
    build = args[0] if args else "build"
    seconds = float(args[1]) if len(args) > 1 else 8
    earlier = args[2] if len(args) > 2 else None
    runs = [("this", build)] + ([("earlier", earlier)] if earlier else [])
    for label, b in runs:
        base, rows = asyncio.run(one_build(b, seconds))
        print("%s: anonymous memory before any user %.1f MB; held after each extension's user left (MB):" %
              (label, base))
        print("  %-12s %8s %8s %10s" % ("extension", "1st", "2nd", "total"))
        for name, a, c, tot in rows:
            print("  %-12s %8.2f %8.2f %10.2f" % (name, a, c, tot))
    print("load %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
