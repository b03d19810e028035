# Waterfall lines of a carrier on the simulated board, measured from outside: its level at
# every zoom, the skirt around it, and what a retune leaves on screen.
import asyncio
import math
import sys
import time

import numpy as np
from client_common import Checks, connect
from client_common import until as ws_until

PORT = int(sys.argv[1])
CARRIER_KHZ = float(sys.argv[3])
CARRIER_DBM = float(sys.argv[4])
check = Checks(verbose=True)


async def until(ws, prefix, t=5.0):
    return await ws_until(ws, prefix, t, raw=True)


async def lines(ws, n, t=20.0):
    """n uncompressed W/F lines (zoom, start, pixels as dB without the calibration)."""
    got = []
    end = time.monotonic() + t
    while len(got) < n and time.monotonic() < end:
        try:
            m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except Exception:
            break
        if isinstance(m, bytes) and m.startswith(b"W/F "):
            zw = int.from_bytes(m[8:12], "little")
            if zw & 0x10000:
                check(False, "line uncompressed")
            px = np.frombuffer(m[16:16 + 1024], dtype=np.uint8).astype(float) - 255
            got.append((zw & 0xffff, int.from_bytes(m[4:8], "little"), px))
    return got


async def open_wf():
    s = await connect(PORT, "norva/3000/SND")
    await s.send("SET auth t=norva p=")
    await until(s, "MSG badp=")
    w = await connect(PORT, "norva/3000/W/F")
    await w.send("SET auth t=norva p=")
    m = await until(w, "MSG badp=")
    check(m is not None and m.endswith(b"badp=0"), "W/F authenticated")
    m = await until(w, "MSG center_freq=")
    bw = float(m.split(b"bandwidth=")[1].split(b" ")[0])
    m = await until(w, "MSG wf_fft_size=")
    cal = int(m.split(b"wf_cal=")[1].split(b" ")[0])
    zmax = int(m.split(b"zoom_max=")[1].split(b" ")[0])
    for c in ["SET wf_comp=0", "SET interp=10", "SET window_func=0", "SET zoom=0 start=0",
              "SET maxdb=-10 mindb=-110", "SET wf_speed=4", "SET keepalive"]:
        await w.send(c)
    return s, w, bw, cal, zmax


def start_for(bw, zmax, z, bin_):
    """The start (max-zoom bins) that puts the carrier on FFT bin bin_ of zoom z: a bin is
    2^(13 - z) max-zoom bins at zoom >= 1."""
    W = bw / 2 ** (10 + zmax)
    if z == 0:
        return 0
    return int(round(CARRIER_KHZ * 1000 / W)) - bin_ * 2 ** (zmax - 1 - z)


async def levels_and_skirts():
    s, w, bw, cal, zmax = await open_wf()
    W = bw / 2 ** (10 + zmax)
    first = None
    for z in range(0, zmax + 1):
        st = start_for(bw, zmax, z, 64)
        await w.send("SET zoom=%d start=%d" % (z, st))
        await w.send("SET keepalive")
        await until(w, "MSG zoom=%d" % z)
        ls = [l for l in await lines(w, 12) if l[0] == z and l[1] == st][4:]
        check(len(ls) >= 4, "zoom %d: lines at the new zoom" % z)
        if len(ls) < 4:
            continue
        px = np.mean([l[2] for l in ls], axis=0)  # dB, averaged over lines
        hz_px = bw / 2 ** z / 1024
        want = (CARRIER_KHZ * 1000 - W * st) / hz_px
        peak = int(np.argmax(px))
        level = px[peak] + cal
        line = "zoom %2d: carrier at pixel %d (expected %.1f) reads %.2f dBm" % (z, peak, want, level)
        first = level if first is None else first
        # Display bytes are whole dB: the same byte at every zoom, within 1 dB of the level.
        ok = abs(peak - want) <= 1.5 and abs(level - CARRIER_DBM) <= 1.0 and abs(level - first) <= 0.5
        if hz_px * 3 <= 1000:
            k = int(round(want + 1000 / hz_px))
            skirt = max(l[2][k] for l in ls) - max(l[2][peak] for l in ls)
            line += ", skirt at +1 kHz %.1f dBc" % skirt
            ok = ok and skirt < -100
        print(line)
        check(ok, "zoom %d: level within 1 dB, skirt below -100 dBc" % z)
    await w.close()
    await s.close()


async def retune():
    """After a pan away from the carrier, no line of the new place shows it."""
    s, w, bw, cal, zmax = await open_wf()
    z = 11
    st = start_for(bw, zmax, z, 512)
    await w.send("SET zoom=%d start=%d" % (z, st))
    await w.send("SET keepalive")
    await until(w, "MSG zoom=%d" % z)
    ls = [l for l in await lines(w, 10) if l[1] == st][3:]
    check(len(ls) > 0 and max(l[2].max() for l in ls) + cal > CARRIER_DBM - 3, "carrier on screen before the pan")
    away = st + 2048 * 2 ** (zmax - z)  # two screens up
    await w.send("SET zoom=%d start=%d" % (z, away))
    ls = [l for l in await lines(w, 20) if l[1] == away]
    worst = max(l[2].max() for l in ls) + cal if ls else 0
    print("after the pan: loudest pixel %.1f dBm over %d lines" % (worst, len(ls)))
    check(len(ls) >= 10 and worst < CARRIER_DBM - 60, "no line after the pan shows the old frequency")
    await w.close()
    await s.close()


async def main():
    name = sys.argv[2]
    await globals()[name]()
    sys.exit(1 if check.fails else 0)


asyncio.run(main())
