# Many listeners at once against the running server: browser-like tabs (a SND socket and
# its W/F partner, now and then an EXT), a few admin and monitor sockets. Each client
# connects, authenticates, tunes, changes modes and zoom, and leaves (politely or by
# dropping its socket), at random, until the time is up; then every socket is closed.
# Usage: churn_ws.py PORT SECONDS SEED HOST ADMIN_PASSWORD
# Prints "CHURN key=value ..." with the counts; status 0 when the server answered
# throughout (every client that was let in got its replies).
import asyncio
import random
import sys
import time

import websockets

PORT = int(sys.argv[1])
SECS = float(sys.argv[2])
rnd = random.Random(int(sys.argv[3]))
HOST = sys.argv[4]
ADMIN_PWD = sys.argv[5]
# 60 tabs of two sockets, 8 admin and 8 monitor sockets: the 136 records of the table.
TABS, ADMINS, MONITORS = 60, 8, 8

MODES = [("am", -4900, 4900), ("amn", -2500, 2500), ("usb", 300, 2700), ("lsb", -2700, -300),
         ("cw", 300, 700), ("cwn", 450, 550), ("nbfm", -6000, 6000), ("iq", -5000, 5000),
         ("sam", -4900, 4900), ("sas", -4900, 4900), ("usn", 300, 2400), ("nnfm", -3000, 3000)]
FREQS = [198.0, 648.0, 1089.0, 3630.0, 5000.0, 7030.0, 7200.0, 9500.0, 10000.0, 14200.0, 21300.0, 29600.0]

count = dict(connections=0, refused=0, commands=0, frames=0, bytes=0, channels=0, monitors=0,
             busy=0, admins=0, ext=0, leaves_abrupt=0)
errors = []
stamp = [int(time.time() * 1000) % 1000000000]


def next_stamp():
    stamp[0] += 1
    return stamp[0]


class Client:
    """One socket: a reader counts every frame and keeps the first text messages."""

    def __init__(self, ws):
        self.ws = ws
        self.msgs = asyncio.Queue()
        self.closed = False
        # A send the server's close beat: the reader may not have seen the close yet.
        self.lost = False
        self.task = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for m in self.ws:
                count["frames"] += 1
                count["bytes"] += len(m)
                if isinstance(m, bytes) and m[:4] == b"MSG ":
                    self.msgs.put_nowait(m.decode("latin-1"))
                elif isinstance(m, str):
                    self.msgs.put_nowait(m)
        except Exception:
            pass
        self.closed = True
        self.msgs.put_nowait(None)

    # An answer that never comes is the fault looked for; one that a machine busy beyond its
    # cores holds up for seconds is not.
    async def until(self, *prefixes, t=30.0):
        end = time.monotonic() + t
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                m = await asyncio.wait_for(self.msgs.get(), left)
            except asyncio.TimeoutError:
                return None
            if m is None:
                return None
            for p in prefixes:
                if m.startswith(p):
                    return m

    async def send(self, cmd):
        if self.closed:
            return False
        try:
            await self.ws.send(cmd)
            count["commands"] += 1
            return True
        except Exception:
            self.lost = True
            return False

    async def leave(self, abrupt):
        try:
            if abrupt:
                count["leaves_abrupt"] += 1
                self.ws.transport.abort()
            else:
                await asyncio.wait_for(self.ws.close(), 5)
        except Exception:
            pass
        try:
            await asyncio.wait_for(self.task, 5)
        except Exception:
            self.task.cancel()


async def opn(path):
    count["connections"] += 1
    try:
        ws = await websockets.connect("ws://%s:%d/%s" % (HOST, PORT, path), max_size=None, open_timeout=15,
                                      close_timeout=3, ping_interval=None, max_queue=None)
    except Exception:
        count["refused"] += 1
        return None
    return Client(ws)


async def auth(c, kind="norva"):
    pwd = ADMIN_PWD if kind == "admin" else ""
    # A refusal can close the socket before the command is sent: its message is still read.
    await c.send("SET auth t=%s p=%s" % (kind, pwd))
    return await c.until("MSG badp=", "MSG too_busy")


async def tab(end):
    # The admin sockets are first in: tabs and monitors fill the task table soon.
    await asyncio.sleep(rnd.uniform(0.3, 1.5))
    while time.monotonic() < end:
        ts = next_stamp()
        # A prefixed tab that finds every channel busy becomes a monitor.
        prefix = "norva/" if rnd.random() < 0.3 else ""
        snd = await opn("%s%d/SND" % (prefix, ts))
        if snd is None:
            await asyncio.sleep(rnd.uniform(0.05, 0.5))
            continue
        r = await auth(snd)
        socks = [snd]
        if r is None or not r.startswith("MSG badp=0"):
            if r is not None and r.startswith("MSG too_busy"):
                count["busy"] += 1
            elif r is None and (snd.closed or snd.lost):
                count["refused"] += 1
            elif r is None:
                errors.append("SND %d: no answer to SET auth" % ts)
            await snd.leave(rnd.random() < 0.3)
            await asyncio.sleep(rnd.uniform(0.05, 0.5))
            continue
        count["channels"] += 1
        await snd.send("SET AR OK in=12000 out=48000")
        wf = ext = None
        if rnd.random() < 0.8:
            wf = await opn("%s%d/W/F" % (prefix, ts))
            if wf is not None:
                socks.append(wf)
                await auth(wf)
        if rnd.random() < 0.1:
            ext = await opn("%s%d/EXT" % (prefix, ts))
            if ext is not None:
                socks.append(ext)
                if await auth(ext):
                    count["ext"] += 1
                    await ext.send("SET ext_switch_to_client=CW_decoder first_time=1 rx_chan=0")
                    await ext.send("SET cw_start=0")
        for _ in range(rnd.randint(1, 10)):
            if time.monotonic() >= end:
                break
            mode, lo, hi = rnd.choice(MODES)
            f = rnd.choice(FREQS) + rnd.uniform(-5, 5)
            await snd.send("SET mod=%s low_cut=%d high_cut=%d freq=%.3f" % (mode, lo, hi, f))
            await snd.send(rnd.choice(["SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50",
                                       "SET agc=0 hang=0 thresh=-100 slope=6 decay=1000 manGain=60"]))
            await snd.send(rnd.choice(["SET compression=0", "SET compression=1", "SET squelch=10 param=0.2",
                                       "SET nb type=0 en=1", "SET nr type=1 en=1", "SET mute=0"]))
            await snd.send("SET keepalive")
            if wf is not None:
                z = rnd.randint(0, 14)
                await wf.send("SET zoom=%d cf=%.3f" % (z, f))
                await wf.send(rnd.choice(["SET wf_speed=4", "SET wf_speed=2", "SET maxdb=-10 mindb=-110",
                                          "SET interp=13", "SET window_func=2"]))
                await wf.send("SET keepalive")
            if ext is not None:
                await ext.send("SET keepalive")
            await asyncio.sleep(rnd.uniform(0.05, 0.7))
        rnd.shuffle(socks)
        for s in socks:
            await s.leave(rnd.random() < 0.3)
        await asyncio.sleep(rnd.uniform(0.0, 0.3))


async def side(end, kind):
    if kind != "admin":
        await asyncio.sleep(rnd.uniform(0.3, 1.5))
    while time.monotonic() < end:
        ts = next_stamp()
        path = ("%d/admin" if kind == "admin" else "norva/%d/MON") % ts
        c = await opn(path)
        if c is None:
            await asyncio.sleep(rnd.uniform(0.1, 0.6))
            continue
        r = await auth(c, "admin" if kind == "admin" else "norva")
        if r is not None and r.startswith("MSG badp=0"):
            count["admins" if kind == "admin" else "monitors"] += 1
            for _ in range(rnd.randint(1, 6)):
                if time.monotonic() >= end:
                    break
                await c.send(rnd.choice(["SET GET_USERS", "SET keepalive", "SET need_status=1"]))
                await asyncio.sleep(rnd.uniform(0.1, 0.8))
        await c.leave(rnd.random() < 0.3)
        await asyncio.sleep(rnd.uniform(0.05, 0.4))


async def main():
    end = time.monotonic() + SECS
    jobs = [tab(end) for _ in range(TABS)] + [side(end, "admin") for _ in range(ADMINS)] + \
           [side(end, "mon") for _ in range(MONITORS)]
    await asyncio.gather(*jobs)


asyncio.run(main())
print("CHURN " + " ".join("%s=%d" % kv for kv in count.items()))
for e in errors[:20]:
    print("FAIL:", e)
ok = not errors and count["channels"] > 0 and count["frames"] > 0
sys.exit(0 if ok else 1)
