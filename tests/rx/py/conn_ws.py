# WebSocket client scenarios against the running server; each prints what it saw and
# ends with status 0 when every check held.
import asyncio
import json
import os
import sys
import urllib.parse

import client_common
from client_common import Checks, connect, replies

PORT = int(sys.argv[1])
HOST = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
check = Checks()
fails = check.fails


async def opn(path, host=None):
    return await connect(PORT, path, host or HOST)


async def recv(ws, t=1.5):
    return await client_common.recv(ws, t)


async def until(ws, prefix, t=3.0):
    """Messages up to and including the first that starts with prefix."""
    return await replies(ws, prefix, t)


async def auth(ws, t="norva", p=None, extra=""):
    cmd = "SET auth t=%s" % t + ("" if p is None else " p=%s" % p) + extra
    await ws.send(cmd)
    return await until(ws, "MSG badp=")


async def barrier(ws):
    """Commands are taken in order: once this one is answered, every one before it was taken."""
    await ws.send("SET is_admin")
    got = await until(ws, "MSG is_admin=")
    check(got and got[-1].startswith("MSG is_admin="), "round trip %r" % got)


async def refused(ws):
    """The socket took no frame: no reply and closed."""
    try:
        await ws.send("SET auth t=norva p=")
    except Exception:
        return True
    m = await recv(ws, 1.5)
    return m is None or m.startswith("MSG too_busy")


def chan_of(replies):
    for m in replies:
        if m.startswith("MSG is_local="):
            return int(m.split("=")[1].split(",")[0])
    return None


async def pairing():
    # Unprefixed, the SND lands on a channel without waterfall: its W/F is refused.
    u = await opn("90/SND")
    await auth(u)
    uw = await opn("90/W/F")
    check(await refused(uw), "W/F on a channel without waterfall refused")
    await u.close()
    a = await opn("norva/100/SND")
    ra = await auth(a)
    check(ra and ra[-1] == "MSG badp=0", "first SND accepted %r" % ra)
    ch = chan_of(ra)
    b = await opn("norva/100/SND")
    check(await refused(b), "second same-tab SND refused")
    w = await opn("norva/100/W/F")
    rw = await auth(w)
    check(rw and rw[-1] == "MSG badp=0", "W/F partner accepted %r" % rw)
    check(chan_of(ra) == 0, "prefixed SND on channel 0")
    e = await opn("555/EXT")
    check(await refused(e), "EXT without SND refused")
    e2 = await opn("norva/100/EXT")
    re2 = await auth(e2)
    check(re2 and re2[-1] == "MSG badp=0", "EXT with SND accepted")
    print("SND_CHAN", ch)
    import glob

    def task_names():
        names = set()
        for f in glob.glob("/proc/%s/task/*/comm" % sys.argv[5]):
            try:
                names.add(open(f).read().strip())
            except OSError:
                pass
        return names
    # The tasks name themselves once they run: awaited, not assumed after a fixed time.
    names = task_names()
    for _ in range(100):
        if {"SND-0", "W/F-0", "EXT-0"} <= names:
            break
        await asyncio.sleep(0.05)
        names = task_names()
    check({"SND-0", "W/F-0", "EXT-0"} <= names, "the tab's three tasks on channel 0: %r" % sorted(names))
    for x in (a, b, w, e, e2):
        await x.close()


async def scan_order():
    # Unprefixed: channels without waterfall first, then the waterfall channels downwards.
    socks, chans = [], []
    for i in range(3):
        s = await opn("%d/SND" % (200 + i))
        chans.append(chan_of(await auth(s)))
        socks.append(s)
    check(chans == [2, 1, 0], "unprefixed scan order %r" % chans)
    # Every channel busy: an unprefixed SND is told too_busy, never a monitor.
    s = await opn("300/SND")
    m = await recv(s) if not await s.send("SET auth t=norva p=") else None
    check(m == "MSG too_busy=3", "unprefixed too_busy %r" % m)
    # Prefixed: monitor connections until the limit, then too_busy.
    mons = []
    for i in range(20):
        s = await opn("norva/%d/SND" % (400 + i))
        r = await auth(s)
        check(r and r[-1] == "MSG badp=0" and chan_of(r) is None, "MON %d %r" % (i, r))
        mons.append(s)
    s = await opn("norva/500/SND")
    await s.send("SET auth t=norva p=")
    m = await recv(s)
    check(m == "MSG too_busy=3", "past the monitor limit %r" % m)
    for x in socks:
        await x.close()
    # Prefixed with free channels: in channel order (once the closed sockets' channels
    # have come free).
    for tries in range(30):
        ps, pch = [], []
        for i in range(3):
            s = await opn("norva/%d/SND" % (600 + 10 * tries + i))
            pch.append(chan_of(await auth(s)))
            ps.append(s)
        if pch == [0, 1, 2]:
            break
        for x in ps:
            await x.close()
        await asyncio.sleep(0.2)
    check(pch == [0, 1, 2], "prefixed scan order %r" % pch)
    for x in mons + ps:
        await x.close()


async def gate():
    s = await opn("700/SND")
    await s.send("SET GET_USERS")
    await s.send("SET auth t=norva p=")
    m = await recv(s)
    check(m is None, "nothing after a command before auth %r" % m)
    await s.close()


async def commands():
    s = await opn("710/SND")
    r = await auth(s)
    check(r[-1] == "MSG badp=0", "auth")
    r = await until(s, "MSG cfg_loaded")
    await s.send("SET GET_CONFIG")
    m = await until(s, "MSG config_cb=")
    print("CONFIG", m[-1][len("MSG config_cb="):])
    for cmd, want in [("SET is_admin", "MSG is_admin=0"), ("SET notify_msg", "MSG notify_msg="),
                      ("SET need_status=1", "MSG status_msg_html="),
                      ("SET pref_import id=zz", "MSG pref_import=null")]:
        await s.send(cmd)
        got = await until(s, want)
        check(got and got[-1].startswith(want), "%s -> %r" % (cmd, got))
    await s.send("SET pref_export id=tab1 pref=abc%20def")
    await s.send("SET pref_import id=tab1")
    got = await until(s, "MSG pref_import")
    check(got and got[-1].endswith("pref_import=abc%20def"), "pref round trip %r" % got)
    await s.send("SET ident_user=Tester%20One")
    await s.send("SET mod=usb low_cut=300 high_cut=2700 freq=14200.000")
    for cmd in ["SET keepalive", "SET options=0", "SET geoloc=Here", "SET geojson=x", "SET browser=Firefox",
                "SET wf_comp=1", "SET inactivity_ack", "SET OVERRIDE inactivity_timeout=1", "SET nocache=1",
                "SET ctrace=1", "SET dbug_v=1,1", "SET dbug_msg=hi", "SET devl.p1=2.5", "SET kick_admins",
                "SET close_admin_force", "SET get_authkey", "SET clk_adj=1", "SERVER DE CLIENT",
                "SET x-DEBUG=dbg", "PING", "1/2/2026 3:4:5"]:
        await s.send(cmd)
    await barrier(s)
    await s.send("SET GET_USERS")
    got = await until(s, "MSG user_cb=")
    print("USERS", got[-1][len("MSG user_cb="):] if got else None)
    await s.close()


async def save():
    root = sys.argv[4]
    s = await opn("720/SND", sys.argv[3])
    r = await auth(s, "admin")
    check(r and r[-1] == "MSG badp=0", "local admin login %r" % r)

    def pieces(doc, n):
        enc = urllib.parse.quote(json.dumps(doc), safe="")
        k = (len(enc) + n - 1) // n
        return [enc[i:i + k] for i in range(0, len(enc), k)]

    def stored():
        with open(root + "/root/config/sondrel.json") as f:
            return json.load(f)

    p = pieces({"x": 1, "y": "a b"}, 3)
    await s.send("SET save_cfg_frag=7 " + p[0])
    await s.send("SET save_cfg_frag=6 %22junk%22")
    await s.send("SET save_cfg_frag=7 " + p[1])
    await s.send("SET save_cfg=7 " + p[2])
    await barrier(s)
    d = stored()
    check(d.get("x") == 1 and d.get("y") == "a b" and "inactivity_timeout_mins" in d, "assembled %r" % d)
    q = pieces({"z": 2}, 2)
    await s.send("SET save_cfg_frag=9 %7B%22x%22%3A")
    await s.send("SET save_cfg_frag=10 " + q[0])
    await s.send("SET save_cfg=10 " + q[1])
    await barrier(s)
    d = stored()
    check(d.get("z") == 2 and "x" not in d, "restarted %r" % d)

    # A save the server could not make is told to the saving connection, a good one is not.
    async def failures(ws, cmd):
        await ws.send(cmd)
        await ws.send("SET is_admin")
        got = await until(ws, "MSG is_admin=")
        return [m for m in got if m.startswith("MSG save_failed")]

    check(await failures(s, "SET save_cfg=11 %7B%22v%22%3A1%7D") == [], "good save quiet")
    check(stored().get("v") == 1, "good save stored")
    check(await failures(s, "SET save_cfg=12 %7B%22v%22%3A") == ["MSG save_failed=cfg"], "unparsable save told")
    check(stored().get("v") == 1, "unparsable save left the file")
    a = await opn("740/admin", sys.argv[3])
    r = await auth(a, "admin")
    check(r and r[-1] == "MSG badp=0", "admin stream login %r" % r)
    got = await until(a, "MSG load_adm=")
    page = got[-1].split("=", 1)[1] if got and got[-1].startswith("MSG load_adm=") else "%7B%7D"
    conf = root + "/root/config"
    os.rename(conf, conf + ".away")
    try:
        got = await failures(a, "SET save_adm=1 " + page)
    finally:
        os.rename(conf + ".away", conf)
    check(got == ["MSG save_failed=adm"], "unwritable save told %r" % got)
    check(await failures(a, "SET save_adm=2 " + page) == [], "adm save quiet")
    await a.close()
    # Without administrator rights nothing is saved.
    u = await opn("730/SND")
    await auth(u)
    await u.send("SET save_cfg=1 %7B%22w%22%3A1%7D")
    await barrier(u)
    check("w" not in stored(), "listener cannot save")
    await s.close()
    await u.close()


# Saves against careless and hostile senders: a listener's refused piece in the middle of
# an administrator's save, ports the server could not start with, more pieces at once
# than the command queue holds.
async def save_hostile():
    root = sys.argv[4]
    s = await opn("820/SND", sys.argv[3])
    r = await auth(s, "admin")
    check(r and r[-1] == "MSG badp=0", "local admin login %r" % r)
    u = await opn("830/SND", sys.argv[3])
    await auth(u)

    def stored(name="sondrel"):
        with open(root + "/root/config/%s.json" % name) as f:
            return json.load(f)

    async def failures(ws, cmds):
        for c in cmds:
            await ws.send(c)
        await ws.send("SET is_admin")
        got = await until(ws, "MSG is_admin=", 10)
        return [m for m in got if m.startswith("MSG save_failed")]

    enc = urllib.parse.quote(json.dumps({"x": 1, "y": "a b"}), safe="")
    h = len(enc) // 2
    await s.send("SET save_cfg_frag=5 " + enc[:h])
    await u.send("SET save_cfg_frag=5 %22junk%22")
    await u.send("SET is_admin")
    await until(u, "MSG is_admin=")
    check(await failures(s, ["SET save_cfg=5 " + enc[h:]]) == [], "save quiet")
    d = stored()
    check(d.get("x") == 1 and d.get("y") == "a b", "the listener's piece left the save whole: %r" % d)

    a = await opn("840/admin", sys.argv[3])
    r = await auth(a, "admin")
    check(r and r[-1] == "MSG badp=0", "admin stream login %r" % r)
    got = await until(a, "MSG load_adm=")
    page = json.loads(urllib.parse.unquote(got[-1].split("=", 1)[1]))
    before = stored("admin")
    for port in ("abc", 70000, -1):
        doc = dict(page, port=port)
        got = await failures(a, ["SET save_adm=3 " + urllib.parse.quote(json.dumps(doc), safe="")])
        check(got == ["MSG save_failed=adm"], "port %r refused: %r" % (port, got))
        check(stored("admin").get("port") == before.get("port"), "port %r not stored" % (port,))

    big = urllib.parse.quote(json.dumps({"x": 3, "pad": "p" * 4000}), safe="")
    k = len(big) // 200 + 1
    parts = [big[i:i + k] for i in range(0, len(big), k)]
    cmds = ["SET save_cfg_frag=20 " + p for p in parts[:-1]] + ["SET save_cfg=20 " + parts[-1]]
    got = await failures(a, cmds)
    print("PIECES %d, told %r" % (len(cmds), got))
    check("MSG save_failed=cfg" in got, "a save that lost pieces is told")
    check(stored().get("x") == 1, "and nothing of it is stored")
    for w in (s, u, a):
        await w.close()


async def main():
    await globals()[sys.argv[2]]()
    sys.exit(1 if fails else 0)


asyncio.run(main())
