# The FT8 extension through a listener's SND and EXT sockets, as the panel drives it: tune,
# "SET ft8_start", optionally "SET ft8_test"; prints the result lines and ends with status 0
# once every expected message has been decoded.
#   ft8_ws.py [--test] [--churn N] PORT KHZ MESSAGE...
# --churn: N rounds of starts, protocol switches and closes first, as a restless listener
# (or a hostile one) sends them; the decoder must come out of it working.
import asyncio
import sys
import time
import urllib.parse

from client_common import connect, until

args = sys.argv[1:]
TEST = "--test" in args
args = [a for a in args if a != "--test"]
CHURN = 0
if "--churn" in args:
    i = args.index("--churn")
    CHURN = int(args[i + 1])
    del args[i:i + 2]
PORT, KHZ, WANT = int(args[0]), float(args[1]), args[2:]


async def opn(path):
    return await connect(PORT, path, ping_interval=None)


async def consume(ws):
    try:
        async for _ in ws:
            pass
    except Exception:
        pass


def squeeze(s):
    return " ".join(s.split())


async def main():
    snd = await opn("norva/3000/SND")
    await snd.send("SET auth t=norva p=")
    if await until(snd, "MSG badp=0", 30) is None:
        print("FAIL: SND not authenticated")
        return 1
    await snd.send("SET mod=usb low_cut=100 high_cut=3100 freq=%.3f" % KHZ)
    await snd.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await snd.send("SET AR OK in=12000 out=48000")
    await snd.send("SET keepalive")
    # The audio is read from the start: a stream left unread through a slow churn would
    # fill the server's queue for it.
    snd_reader = asyncio.create_task(consume(snd))
    ext = await opn("norva/3000/EXT")
    await ext.send("SET auth t=norva p=")
    if await until(ext, "MSG ext_client_init=", 30) is None:
        print("FAIL: no EXT set-up")
        return 1
    await ext.send("SET ext_switch_to_client=FT8 first_time=1 rx_chan=0")
    if await until(ext, "EXT ready", 30) is None:
        print("FAIL: the extension did not answer")
        return 1
    # The EXT socket is read all the time, as the panel reads it: a client that sends a burst
    # and reads nothing meanwhile is held back by the server until it takes its replies.
    inbox = asyncio.Queue()

    async def read_ext():
        try:
            async for m in ext:
                inbox.put_nowait(m.decode("latin-1") if isinstance(m, bytes) else m)
        except Exception:
            pass
        inbox.put_nowait(None)

    ext_reader = asyncio.create_task(read_ext())

    async def next_msg(t):
        try:
            return await asyncio.wait_for(inbox.get(), t)
        except asyncio.TimeoutError:
            return ""

    for i in range(CHURN):
        for c in ["SET ft8_start=1", "SET ft8_protocol=0", "SET ft8_protocol=1", "SET ft8_close",
                  "SET ft8_close", "SET ft8_start=0", "SET ft8_start=0", "SET ft8_test", "SET ft8_close"]:
            await ext.send(c)
        if i % 5 == 0:
            await asyncio.sleep(0.05)
    if CHURN:
        # A burst beyond the server's queue of 64 commands loses what comes while the queue is
        # full (its flow control), and a busy server may still be on the burst: the start that
        # counts goes only once an answered command shows the queue taken.
        drained = False
        for _ in range(120):
            await ext.send("SET ext_is_locked_status")
            wait_end = time.monotonic() + 0.5
            while time.monotonic() < wait_end:
                s = await next_msg(0.1)
                if s and s.startswith("MSG ext_client_init="):
                    drained = True
                    break
            if drained:
                break
        if not drained:
            print("FAIL: the server never took the burst")
            return 1
    await ext.send("SET dialfreq=%.2f" % KHZ)
    await ext.send("SET ft8_start=0")
    if TEST:
        await ext.send("SET ft8_test")
    lines, seen, kinds = [], set(), {}
    # Until every message is decoded: the recording repeats every slot, and a busy machine
    # may lose a slot or two to a late start or a slow decode. The bound only ends a run
    # that will not decode (ten slots).
    end = time.monotonic() + 150
    next_ka = 0
    while time.monotonic() < end and len(seen) < len(WANT):
        if time.monotonic() > next_ka:
            await snd.send("SET keepalive")
            await ext.send("SET keepalive")
            next_ka = time.monotonic() + 5
        s = await next_msg(0.2)
        if s is None:
            print("FAIL: the EXT socket closed")
            break
        if not s:
            continue
        kind = s.split("=")[0][:24]
        kinds[kind] = kinds.get(kind, 0) + 1
        if not s.startswith("EXT chars="):
            continue
        line = urllib.parse.unquote(s[len("EXT chars="):])
        lines.append(line)
        plain = squeeze(__import__("re").sub(r"<[^>]*>|\x1b\[[0-9;]*m", "", line))
        for w in WANT:
            if squeeze(w) in plain:
                seen.add(w)
    for l in lines:
        print("line: " + l.rstrip("\n"))
    missing = [w for w in WANT if w not in seen]
    if missing:
        print("messages on the EXT socket: %s" % kinds)
    print(("ok:  every message decoded" if not missing else "FAIL: not decoded: %s" % missing))
    await ext.close()
    await snd.close()
    await snd_reader
    await ext_reader
    return 0 if not missing else 1


sys.exit(asyncio.run(main()))
