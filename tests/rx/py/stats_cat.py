# A listener tunes a frequency; the CAT port's peer end must carry its frequency line.
import asyncio
import os
import select
import sys
import time

import websockets

PORT, PEER, FREQ = int(sys.argv[1]), sys.argv[2], sys.argv[3]


async def main():
    fd = os.open(PEER, os.O_RDONLY | os.O_NONBLOCK)
    ws = await websockets.connect("ws://127.0.0.1:%d/%d/SND" % (PORT, int(time.time())), max_size=None)
    await ws.send("SET auth t=norva p=")
    await ws.send("SET AR OK in=12000 out=44100")
    await ws.send("SET mod=usb low_cut=300 high_cut=2700 freq=%s" % FREQ)
    got = b""
    end = time.time() + 10
    while time.time() < end and b";" not in got:
        try:
            await asyncio.wait_for(ws.recv(), 0.2)
        except asyncio.TimeoutError:
            pass
        if select.select([fd], [], [], 0)[0]:
            try:
                got += os.read(fd, 64)
            except BlockingIOError:
                pass
    await ws.close()
    print(repr(got))
    return 0 if got.startswith(b"FA") else 1


sys.exit(asyncio.run(main()))
