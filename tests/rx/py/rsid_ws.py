# Listens on the channel of the RSID recording with the detector switched on: an
# administrator's audio socket tunes USB, sets the debug switch and takes audio for a while.
import asyncio
import sys
import time

from client_common import connect, until

HOST, PORT, KHZ, SECS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])


async def main():
    s = await connect(PORT, "norva/1/SND", HOST)
    await s.send("SET auth t=norva p=")
    ok = await until(s, "MSG badp=") == "MSG badp=0"
    await s.send("SET auth t=admin p=")
    ok = ok and await until(s, "MSG badp=") == "MSG badp=0"
    await s.send("SET dbug_v=0,1")
    await s.send("SET mod=usb low_cut=100 high_cut=3500 freq=%.3f" % KHZ)
    await s.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await s.send("SET AR OK in=12000 out=48000")
    end = time.monotonic() + SECS
    while time.monotonic() < end:
        await s.send("SET keepalive")
        await until(s, "\x01", 1.0)
    await s.close()
    print("authenticated" if ok else "FAIL: not authenticated")
    sys.exit(0 if ok else 1)


asyncio.run(main())
