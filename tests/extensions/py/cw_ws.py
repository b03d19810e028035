# The CW decoder on the simulated board's keyed carrier, through a listener's SND and EXT
# sockets; prints the decoded text and ends with status 0 when it holds the expected text.
import asyncio
import sys
import time
import urllib.parse

from client_common import connect, until

PORT, KHZ, TEXT = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]


async def opn(path):
    # The server's keep-alive is its own command; no library pings to time out under load.
    return await connect(PORT, path, ping_interval=None)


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
    # The tone sits 700 Hz above the tuned frequency.
    await snd.send("SET mod=cw low_cut=500 high_cut=900 freq=%.3f" % (KHZ - 0.7))
    await snd.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await snd.send("SET AR OK in=12000 out=48000")
    await snd.send("SET keepalive")
    ext = await opn("norva/3000/EXT")
    await ext.send("SET auth t=norva p=")
    m = await until(ext, "MSG ext_client_init=", 10)
    print("ext set-up: %r" % m)
    await ext.send("SET ext_switch_to_client=CW_decoder first_time=1 rx_chan=0")
    m = await until(ext, "EXT ready", 10)
    print("switch: %r" % m)
    if m is None:
        return 1
    for c in ["SET cw_start=100", "SET cw_pboff=700", "SET cw_auto_thresh=1"]:
        await ext.send(c)
    # The audio frames are read all along, so they never hold the socket up.
    snd_reader = asyncio.create_task(consume(snd))
    text, train = "", []
    end = time.monotonic() + 90
    next_ka = 0
    want = " ".join(TEXT.split())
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
        if s.startswith("EXT cw_chars="):
            text += urllib.parse.unquote(s[len("EXT cw_chars="):])
        elif s.startswith("EXT cw_train="):
            train.append(s)
        if (want + " " + want) in " ".join(text.split()):
            break
    print("decoded: [%s]" % text)
    print("training messages: %d, last %r" % (len(train), train[-1] if train else None))
    ok = (want + " " + want) in " ".join(text.split())
    print(("ok:  " if ok else "FAIL: ") + "the text decoded twice in a row")
    await ext.close()
    await snd.close()
    await snd_reader
    return 0 if ok else 1


sys.exit(asyncio.run(main()))
