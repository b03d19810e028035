# Monitor connections against the running server (one receiver channel): camping on the
# busy channel, the waiting queue. Prints what failed; status 0 when every check held.
import asyncio
import sys
import time

from client_common import Checks, connect, replies, until

PORT = int(sys.argv[1])
check = Checks()
fails = check.fails


async def opn(path):
    return await connect(PORT, path)


async def auth(ws):
    await ws.send("SET auth t=norva p=")
    got = await replies(ws, "MSG badp=", 5)
    # "MSG monitor" follows the verdict.
    m = await until(ws, "MSG monitor", 2)
    if m:
        got.append(m)
    return got


async def main():
    holder = await opn("norva/100/SND")
    r = await auth(holder)
    check("MSG badp=0" in r and any(m.startswith("MSG is_local=0") for m in r), "holder has channel 0 %r" % r)
    await holder.send("SET mod=usb low_cut=300 high_cut=2700 freq=14200.000")
    await holder.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await holder.send("SET AR OK in=12000 out=48000")
    await holder.send("SET compression=1")
    check(await until(holder, "SND", 10, raw=True) is not None, "holder streams")

    mons = []
    for i in range(6):
        m = await opn("norva/%d/SND" % (200 + i))
        r = await auth(m)
        check("MSG badp=0" in r and "MSG monitor" in r and not any(x.startswith("MSG is_local") for x in r),
              "monitor %d %r" % (i, r))
        mons.append(m)

    # Four campers fit; the fifth is told the channel is full.
    for i in range(5):
        await mons[i].send("SET MON_CAMP=0")
        want = "MSG camp=1,0" if i < 4 else "MSG camp=0,0"
        got = await until(mons[i], "MSG camp=")
        check(got == want, "camper %d: %r" % (i, got))
    # A camper hears the channel: the stream parameters, then audio frames.
    m = await until(mons[0], "MSG audio_camp=0,")
    check(m is not None and "audio_rate=12000" in m, "camp start %r" % m)
    check(await until(mons[0], "MSG audio_adpcm_state=") is not None, "encoder state for the joining decoder")
    f = await until(mons[0], "SND", 5, raw=True)
    check(f is not None and len(f) > 10, "camper gets audio frames")

    # The queue: one waiting connection, no channel free.
    q = mons[5]
    await q.send("SET MON_QSET=1")
    await q.send("SET MON_QPOS")
    check(await until(q, "MSG qpos=") == "MSG qpos=1,1,0", "queued, channel busy")

    # A camper that goes leaves its slot: the refused one now fits.
    await mons[1].close()
    got = None
    end = time.monotonic() + 5
    while time.monotonic() < end:
        await mons[4].send("SET MON_CAMP=0")
        got = await until(mons[4], "MSG camp=")
        if got == "MSG camp=1,0":
            break
        await asyncio.sleep(0.1)
    check(got == "MSG camp=1,0", "slot freed by the departed camper: %r" % got)
    # Leaving by -1.
    await mons[2].send("SET MON_CAMP=-1")
    check(await until(mons[2], "MSG audio_camp=1,0") is not None, "uncamp reply")

    # The channel's user leaves: campers are told; the queue head may go, once.
    await holder.close()
    check(await until(mons[0], "MSG camp_disconnect", 3) is not None, "camp_disconnect")
    got = None
    end = time.monotonic() + 5
    while time.monotonic() < end:
        await q.send("SET MON_QPOS")
        got = await until(q, "MSG qpos=")
        if got == "MSG qpos=1,1,1":
            break
        await asyncio.sleep(0.1)
    check(got == "MSG qpos=1,1,1", "go when the channel is free: %r" % got)
    await q.send("SET MON_QPOS")
    check(await until(q, "MSG qpos=") == "MSG qpos=1,1,0", "no second go within 10 s")
    # After the go the browser opens its own sockets and gets the channel.
    s = await opn("norva/300/SND")
    r = await auth(s)
    check(any(m.startswith("MSG is_local=0") for m in r), "the queued browser gets channel 0 %r" % r)
    for m in mons:
        await m.close()
    await s.close()


asyncio.run(main())
print("fails:", len(fails))
sys.exit(1 if fails else 0)
