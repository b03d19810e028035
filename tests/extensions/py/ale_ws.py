# The ALE 2G decoder on the simulated board's recording of a generated call, through a
# listener's SND and EXT sockets; prints the event lines and ends with status 0 when the
# handshake's three lines and "EXT call_est" came.
import asyncio
import sys
import time
import urllib.parse

from client_common import connect

PORT, KHZ = int(sys.argv[1]), float(sys.argv[2])
WANT = ["[Call] [From: AAA] [To: BBB]", "[Call ACK] [From: BBB] [To: AAA]", "[Call EST] [From: AAA] [To: BBB]"]


async def opn(path):
    return await connect(PORT, path, ping_interval=None)


async def until(ws, prefix, t):
    end = time.monotonic() + t
    while time.monotonic() < end:
        try:
            m = await asyncio.wait_for(ws.recv(), 0.5)
        except asyncio.TimeoutError:
            continue
        s = m.decode("latin-1") if isinstance(m, bytes) else m
        if s.startswith(prefix):
            return s
    return None


async def consume(ws):
    try:
        async for _ in ws:
            pass
    except Exception:
        pass


async def main():
    snd = await opn("norva/3000/SND")
    await snd.send("SET auth t=norva p=")
    if await until(snd, "MSG badp=0", 10) is None:
        print("FAIL: SND not authenticated")
        return 1
    # The tones 750..2500 Hz of a USB signal land on the decoder's bins 125..1875 Hz when
    # the dial is 625 Hz above the channel.
    await snd.send("SET mod=usb low_cut=50 high_cut=2100 freq=%.3f" % (KHZ + 0.625))
    await snd.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await snd.send("SET AR OK in=12000 out=48000")
    await snd.send("SET keepalive")
    ext = await opn("norva/3000/EXT")
    await ext.send("SET auth t=norva p=")
    await until(ext, "MSG ext_client_init=", 10)
    await ext.send("SET ext_switch_to_client=ALE_2G first_time=1 rx_chan=0")
    if await until(ext, "EXT ready", 10) is None:
        print("FAIL: no EXT ready")
        return 1
    for c in ["SET display=2", "SET start", "SET tune=%.3f" % (KHZ + 0.625)]:
        await ext.send(c)
    snd_reader = asyncio.create_task(consume(snd))
    lines, seen, end, next_ka = [], set(), time.monotonic() + 90, 0
    while time.monotonic() < end:
        if time.monotonic() > next_ka:
            await snd.send("SET keepalive")
            await ext.send("SET keepalive")
            next_ka = time.monotonic() + 5
        try:
            m = await asyncio.wait_for(ext.recv(), 0.2)
        except asyncio.TimeoutError:
            continue
        s = m.decode("latin-1") if isinstance(m, bytes) else m
        if s.startswith("EXT chars="):
            line = urllib.parse.unquote(s[len("EXT chars="):])
            lines.append(line)
            print("line: %r" % line)
        elif s.startswith("EXT "):
            seen.add(s.split("=")[0])
            if s.startswith("EXT tune_ack") or s.startswith("EXT active="):
                print(s)
        got = [any(w in l for l in lines) for w in WANT]
        if all(got) and "EXT call_est" in seen:
            break
    ok = all(any(w in l for l in lines) for w in WANT) and "EXT call_est" in seen and "EXT tune_ack" in seen
    print(("ok:  " if ok else "FAIL: ") + "the call, its acknowledgement and the established call, then call_est")
    await ext.close()
    await snd.close()
    await snd_reader
    return 0 if ok else 1


sys.exit(asyncio.run(main()))
