# The CW skimmer on several keyed carriers of the simulated board, through a listener's SND
# and EXT sockets; ends with status 0 when each text was decoded on a lane at its tone.
import asyncio
import sys
import time
import urllib.parse

from client_common import connect, until

# PORT, dial kHz, then "tone_hz:text" pairs; "--test" first plays the receiver's test recording.
ARGS = sys.argv[1:]
TEST = "--test" in ARGS
ARGS = [a for a in ARGS if a != "--test"]
PORT, KHZ = int(ARGS[0]), float(ARGS[1])
WANT = [(int(a.split(":", 1)[0]), a.split(":", 1)[1]) for a in ARGS[2:]]


async def consume(ws):
    try:
        async for _ in ws:
            pass
    except Exception:
        pass


def found(lanes):
    return all(any(abs(f - hz) <= 47 and text in " ".join(t.split()) for f, t in lanes.items()) for hz, text in WANT)


async def main():
    snd = await connect(PORT, "norva/3000/SND", ping_interval=None)
    await snd.send("SET auth t=norva p=")
    if await until(snd, "MSG badp=0", 10) is None:
        print("FAIL: SND not authenticated")
        return 1
    await snd.send("SET mod=usb low_cut=300 high_cut=2700 freq=%.3f" % KHZ)
    # A fixed gain: the AGC would key every lane with the strongest carrier.
    await snd.send("SET agc=0 hang=0 thresh=-120 slope=6 decay=500 manGain=40")
    await snd.send("SET AR OK in=12000 out=48000")
    await snd.send("SET keepalive")
    ext = await connect(PORT, "norva/3000/EXT", ping_interval=None)
    await ext.send("SET auth t=norva p=")
    if await until(ext, "MSG ext_client_init=", 10) is None:
        return 1
    await ext.send("SET ext_switch_to_client=CW_skimmer first_time=1 rx_chan=0")
    if await until(ext, "EXT ready", 10) is None:
        print("FAIL: no EXT ready")
        return 1
    await ext.send("SET cws_params=0,0")
    await ext.send("SET cws_start")
    if TEST:
        await ext.send("SET cws_test=1")
    snd_reader = asyncio.create_task(consume(snd))
    lanes, bad, bars, done = {}, [], [], False
    end = time.monotonic() + 100
    next_ka = 0
    while time.monotonic() < end and not (found(lanes) and (done or not TEST)):
        if time.monotonic() > next_ka:
            await snd.send("SET keepalive")
            await ext.send("SET keepalive")
            next_ka = time.monotonic() + 5
        try:
            m = await asyncio.wait_for(ext.recv(), 0.2)
        except asyncio.TimeoutError:
            continue
        s = m.decode("latin-1") if isinstance(m, bytes) else m
        if s.startswith("EXT bar_pct="):
            bars.append(int(s.split("=", 1)[1]))
        elif s == "EXT test_done":
            done = True
        elif s.startswith("EXT cw_chars="):
            v = urllib.parse.unquote(s[len("EXT cw_chars="):])
            try:
                f, wpm = (int(x) for x in v[1:].split(","))
            except ValueError:
                bad.append(v)
                continue
            lanes[f] = lanes.get(f, "") + v[0]
    for f in sorted(lanes):
        print("%5d Hz: [%s]" % (f, lanes[f]))
    ok = found(lanes) and not bad
    if TEST:
        print("bar_pct: %d messages, %r .. %r; test_done: %s" % (len(bars), bars[:1], bars[-1:], done))
        ok = ok and done and bool(bars) and min(bars) >= 3 and max(bars) <= 100 and bars == sorted(bars)
    print(("ok:  " if ok else "FAIL: ") + "each text on a lane at its tone; malformed: %r" % bad[:3])
    await ext.send("SET cws_stop")
    await ext.close()
    await snd.close()
    await snd_reader
    return 0 if ok else 1


sys.exit(asyncio.run(main()))
