# A listener's audio and waterfall streams: the statistics reply must show their traffic.
import asyncio
import json
import sys
import time

from client_common import Checks, connect, text

PORT = int(sys.argv[1])
check = Checks(verbose=True)
fails = check.fails


async def opn(path):
    return await connect(PORT, path)


async def main():
    ts = int(time.time())
    snd = await opn("norva/%d/SND" % ts)
    await snd.send("SET auth t=norva p=")
    wf = await opn("norva/%d/W/F" % ts)
    await wf.send("SET auth t=norva p=")
    for c in ["SET AR OK in=12000 out=44100", "SET mod=am low_cut=-4900 high_cut=4900 freq=9500.000",
              "SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50", "SET compression=1"]:
        await snd.send(c)
    for c in ["SET zoom=0 start=0", "SET maxdb=-10 mindb=-110", "SET wf_speed=4"]:
        await wf.send(c)
    chan = None
    frames = {"snd": 0, "wf": 0}
    best = None

    async def drain(ws, kind):
        nonlocal chan
        while True:
            m = text(await ws.recv())
            if m.startswith("SND"):
                frames["snd"] += 1
            elif m.startswith("W/F "):
                frames["wf"] += 1
            elif "rx_chan=" in m and chan is None:
                chan = int(m.split("rx_chan=")[1].split()[0])

    tasks = [asyncio.ensure_future(drain(wf, "wf"))]
    end = time.monotonic() + 30
    while time.monotonic() < end and best is None:
        await asyncio.sleep(1)
        if chan is None:
            continue
        await snd.send("SET STATS_UPD ch=%d" % chan)
        await snd.send("SET keepalive")
        await wf.send("SET keepalive")
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                m = text(await asyncio.wait_for(snd.recv(), deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break
            if m.startswith("SND"):
                frames["snd"] += 1
            if m.startswith("MSG stats_cb="):
                j = json.loads(m[len("MSG stats_cb="):])
                # A whole 10 seconds of both streams.
                if j["fc"] >= 15:
                    best = j
                break
    for t in tasks:
        t.cancel()
    print("channel %s, frames seen: %r" % (chan, frames))
    check(best is not None, "a statistics reply with a whole interval of traffic")
    if best:
        print("ac=%s wc=%s fc=%s ah=%s as=%s" % (best["ac"], best["wc"], best["fc"], best["ah"], best["as"]))
        # 12 kHz IMA-ADPCM: 2048 samples in 1034 bytes, about 6 kB/s; zoom-0 lines of 1024
        # bytes at 23 a second, about 24 kB/s.
        check(4 <= best["ac"] <= 8, "audio rate %s kB/s" % best["ac"])
        check(15 <= best["fc"] <= 24, "waterfall %s frames/s" % best["fc"])
        check(15 <= best["wc"] <= 26, "waterfall rate %s kB/s" % best["wc"])
        check(best["as"] >= best["ac"] + best["wc"], "sum of all traffic %s" % best["as"])
    await snd.close()
    await wf.close()


asyncio.run(main())
sys.exit(1 if fails else 0)
