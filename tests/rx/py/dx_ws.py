# Label commands against the running server: the window list over a W/F socket, the
# waterfall's "request_dx_update" after "SET GET_DX_LIST", the list size, a refused edit,
# the status line and a refused upload. Ends with status 0 when every check held.
import asyncio
import json
import sys
import urllib.request

from client_common import Checks, connect, recv, until

PORT = int(sys.argv[1])
check = Checks(verbose=True)
fails = check.fails


async def main():
    snd = await connect(PORT, "norva/4711/SND")
    await snd.send("SET auth t=norva p=")
    check(await until(snd, "MSG badp=0") is not None, "SND authenticated")
    wf = await connect(PORT, "norva/4711/W/F")
    await wf.send("SET auth t=norva p=")
    check(await until(wf, "MSG badp=0") is not None, "W/F authenticated")

    await wf.send("SET MARKER db=0 min=0 max=30000 zoom=0 width=1024 eibi_types_mask=0xfff filter_tod=0 anti_clutter=0")
    m = await until(wf, "MSG mkr=")
    check(m is not None, "window list answered")
    lst = json.loads(m[len("MSG mkr="):]) if m else [{}]
    check(lst[0].get("t") == 4 and lst[0].get("n") == 3, "header %r" % lst[0])
    check([e.get("i") for e in lst[1:]] == ["Alpha", "Bravo%20two", "Charlie"], "labels %r" % lst[1:])

    await snd.send("SET GET_DX_SIZE")
    check(await until(snd, "MSG dx_size=") == "MSG dx_size=3", "list size")

    # The waterfall running: a new list request makes it ask the page to fetch labels again.
    for c in ("SET zoom=0 start=0", "SET maxdb=-10 mindb=-110", "SET aper=0 algo=3 param=0", "SET wf_speed=4"):
        await wf.send(c)
    frame = None
    loop = asyncio.get_event_loop()
    end = loop.time() + 10
    while loop.time() < end and frame is None:
        x = await recv(wf, 1)
        if x and x.startswith("W/F"):
            frame = x
    check(frame is not None, "waterfall frames flow")
    await snd.send("SET GET_DX_LIST")
    check(await until(wf, "MSG request_dx_update", 5) is not None, "waterfall asks for the labels again")

    # A listener without the admin right cannot edit.
    await snd.send("SET DX_UPD g=0 f=-1")
    await snd.send("SET GET_DX_SIZE")
    check(await until(snd, "MSG dx_size=") == "MSG dx_size=3", "edit without the right refused")

    st = urllib.request.urlopen("http://127.0.0.1:%d/status" % PORT, timeout=5).read().decode()
    line = [l for l in st.splitlines() if l.startswith("dx_file=")]
    check(line == ["dx_file=3,%s,%s" % (sys.argv[2], sys.argv[3])], "status line %r" % line)

    req = urllib.request.Request("http://127.0.0.1:%d/DX?nokey" % PORT, method="POST",
                                 data=b"--b\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{}\r\n--b--\r\n",
                                 headers={"Content-Type": "multipart/form-data; boundary=b"})
    body = urllib.request.urlopen(req, timeout=5).read().decode()
    check(body == "{\"rc\":1}", "upload without the key refused: %r" % body)
    await snd.close()
    await wf.close()


asyncio.run(main())
sys.exit(1 if fails else 0)
