# Admin-stream client scenarios against the running server. Usage:
#   admin_ws.py PORT HOST SCENARIO [PASSWORD]
# Prints every reply it saw (one per line) and ends with status 0 when its checks held.
import asyncio
import sys
import time
import urllib.parse

import websockets
from client_common import Checks

PORT = int(sys.argv[1])
HOST = sys.argv[2]
SCENARIO = sys.argv[3]
PASSWORD = sys.argv[4] if len(sys.argv) > 4 else None
check = Checks()
fails = check.fails


def enc(s):
    return urllib.parse.quote(s, safe="")


class Admin:
    def __init__(self, ws):
        self.ws = ws
        self.seen = []

    async def recv(self, t):
        try:
            m = await asyncio.wait_for(self.ws.recv(), t)
        except Exception:
            return None
        m = m.decode("utf-8", "surrogateescape") if isinstance(m, bytes) else m
        self.seen.append(m)
        print("<", m.encode("utf-8", "backslashreplace").decode())
        return m

    async def until(self, pred, t=5.0):
        end = time.monotonic() + t
        while time.monotonic() < end:
            m = await self.recv(end - time.monotonic())
            if m is None:
                return None
            if pred(m):
                return m
        return None

    async def send(self, cmd):
        await self.ws.send(cmd)

    # Every earlier command has been handled once the task answers this one.
    async def sync(self):
        await self.send("SET is_admin")
        return await self.until(lambda m: m.startswith("MSG is_admin="))


async def login(password=None, stamp=None, options=None):
    ws = await websockets.connect("ws://%s:%d/norva/%d/admin" % (HOST, PORT, stamp or int(time.time() * 1000)),
                                  max_size=None, close_timeout=0.5)
    a = Admin(ws)
    if options is not None:
        await a.send("SET options=%d" % options)
    await a.send("SET auth t=admin p=%s" % (enc(password) if password else "#"))
    m = await a.until(lambda m: m.startswith("MSG badp="))
    return a, m


def console_text(msgs):
    out = ""
    for m in msgs:
        if m.startswith("ADM console_c2w="):
            raw = m[len("ADM console_c2w="):]
            b = urllib.parse.unquote_to_bytes(raw)
            try:
                out += b.decode("utf-8")  # strict: a split character would fail here
            except UnicodeDecodeError:
                check(False, "console reply is whole UTF-8: %r" % b[-8:])
    return out


async def machine():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    for cmd in ["SET use_DHCP", "SET network_ip_blacklist_clear", "SET network_ip_blacklist_enable",
                "SET static_ip=192.168.1.50 static_nb=24 static_nm=255.255.255.0 static_gw=192.168.1.1",
                "SET dns dns1=%s dns2=%s" % (enc("x9.9.9.9"), enc("xnot-an-address")),
                "SET dx_comm_download=1",
                "SET rev_register user=rev-user-55 host=myrx",
                "SET DUC_start args=%s" % enc("-u duc-user-77 -p duc-pass-99 -U 30")]:
        await a.send(cmd)
    check(await a.sync() is not None, "all handled")
    check("ADM network_ip_blacklist_enabled" in a.seen, "blacklist enabled reply")
    check("ADM static_ip_status=0" in a.seen, "static address taken")
    check("ADM rev_status=0" in a.seen, "proxy status 0")
    check("ADM DUC_status=0" in a.seen, "dynamic DNS status 0")


async def proxy_register():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    await a.send("SET rev_register user=rev-user-55 host=myrx")
    check(await a.sync() is not None, "handled")
    print("REV", [x for x in a.seen if x.startswith("ADM rev_status=")])


# Eight sockets guess the administrator password as fast as the server answers for
# GUESS_S seconds; then the right one, at once. Prints the counts.
async def guessing():
    secs = float(PASSWORD.split(",")[1])
    right = PASSWORD.split(",")[0]
    end = time.monotonic() + secs
    tried = [0]
    verdicts = {}

    async def guesser(k):
        while time.monotonic() < end:
            ws = await websockets.connect("ws://%s:%d/norva/%d/admin" % (HOST, PORT, int(time.time() * 1e6) + k),
                                          max_size=None, close_timeout=0.2)
            await ws.send("SET auth t=admin p=guess%d-%d" % (k, tried[0]))
            tried[0] += 1
            m = None
            t_end = time.monotonic() + 5
            while time.monotonic() < t_end:
                try:
                    m = await asyncio.wait_for(ws.recv(), 5)
                except Exception:
                    break
                m = m.decode() if isinstance(m, bytes) else m
                if m.startswith("MSG badp="):
                    break
            verdicts[m] = verdicts.get(m, 0) + 1
            await ws.close()

    await asyncio.gather(*[guesser(k) for k in range(8)])
    # The records of the guessers' sockets come free within a moment.
    m = None
    t_end = time.monotonic() + 3
    # One more wrong guess first: compared, it starts a wait; not compared, a wait runs.
    # Either way the right password comes within one.
    first = True
    while time.monotonic() < t_end and (m is None or m.startswith("MSG too_busy") or first):
        if m is not None and m.startswith("MSG badp="):
            first = False
        ws = await websockets.connect("ws://%s:%d/norva/%d/admin" % (HOST, PORT, int(time.time() * 1e6)),
                                      max_size=None)
        await ws.send("SET auth t=admin p=%s" % (enc("wrong-again") if first else enc(right)))
        while True:
            try:
                m = await asyncio.wait_for(ws.recv(), 5)
            except Exception:
                break
            m = m.decode() if isinstance(m, bytes) else m
            if m.startswith("MSG badp=") or m.startswith("MSG too_busy"):
                break
        await ws.close()
        if m.startswith("MSG too_busy"):
            await asyncio.sleep(0.1)
    print("GUESSES %d %s; the right one then: %s" % (tried[0], sorted(verdicts.items(), key=str), m))


# An admin socket that never logs in: told and closed like an audio socket.
async def no_login():
    ws = await websockets.connect("ws://%s:%d/norva/%d/admin" % (HOST, PORT, int(time.time() * 1000)), max_size=None)
    await ws.send("SET keepalive")
    t0 = time.monotonic()
    a = Admin(ws)
    m = await a.until(lambda m: m == "MSG password_timeout", 30)
    check(m is not None, "password time-out told")
    # The record is gone: the next frame closes the socket, as on an audio socket.
    try:
        await ws.send("SET keepalive")
    except Exception:
        pass
    try:
        await asyncio.wait_for(ws.wait_closed(), 5)
        closed = True
    except Exception:
        closed = False
    check(closed, "closed")
    print("TIMEOUT after %.1f s" % (time.monotonic() - t0))


async def dns_none_valid():
    a, m = await login(PASSWORD)
    await a.send("SET dns dns1=%s dns2=%s" % (enc("x1.2.3"), enc("x1.2.3.4;reboot")))
    check(await a.sync() is not None, "handled")


async def static_bad():
    a, m = await login(PASSWORD)
    for cmd in ["SET static_ip=192.168.1.50;reboot static_nb=24 static_nm=255.255.255.0 static_gw=192.168.1.1",
                "SET static_ip=192.168.1.50 static_nb=24 static_nm=255.255.255.0 static_gw=$(reboot)",
                "SET static_ip=192.168.1.256 static_nb=24 static_nm=255.255.255.0 static_gw=192.168.1.1"]:
        await a.send(cmd)
    check(await a.sync() is not None, "handled")
    check(a.seen.count("ADM static_ip_status=1") == 3, "three refusals")


async def console():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    await a.send("SET console_open")
    got = await a.until(lambda m: "console_c2w" in m and "open" in urllib.parse.unquote(m), 5)
    check(got is not None, "console opened")
    await a.until(lambda m: "console_c2w" in m and "%23" in m, 5)  # the prompt
    start = len(a.seen)
    await a.send("SET console_w2c=%s" % enc("echo hi\n"))
    check(await a.until(lambda m: "echo hi\r\nhi\r\n" in console_text(a.seen[start:]), 5) is not None,
          "echo hi answered")
    # Two- and three-byte characters across many 1024-byte reads.
    start = len(a.seen)
    await a.send("SET console_w2c=%s" % enc("printf 'S'; i=0; while [ $i -lt 1200 ]; do printf '\\303\\251\\342\\202\\254'; "
                                            "i=$((i+1)); done; printf 'E\\n'\n"))
    await a.until(lambda m: "E\r\n" in console_text(a.seen[start:]), 15)
    text = console_text(a.seen[start:])
    body = text[text.rfind("S"):]
    check(body.startswith("S" + "é€" * 1200 + "E"), "multibyte output whole (%d chars)" % len(body))
    await a.send("SET console_w2c=%s" % enc("exit\n"))
    check(await a.until(lambda m: m == "ADM console_done", 5) is not None, "console done after exit")


# What the console's shell holds open besides its terminal.
async def console_fds():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    await a.send("SET console_open")
    await a.until(lambda m: "console_c2w" in m and "%23" in m, 5)  # the prompt
    start = len(a.seen)
    await a.send("SET console_w2c=%s" % enc("for f in /proc/$$/fd/*; do echo \"FD ${f##*/} $(readlink $f)\"; done; "
                                            "echo END\n"))
    await a.until(lambda m: "\r\nEND\r\n" in console_text(a.seen[start:]), 5)
    text = console_text(a.seen[start:])
    fds = [l for l in text.split("\r\n") if l.startswith("FD ")]
    print("SHELL", fds)
    check(len(fds) >= 3, "the shell's descriptors listed")
    check(not [l for l in fds if "socket:" in l or "/config/" in l], "no socket or file of the server")
    await a.send("SET console_w2c=%s" % enc("exit\n"))
    await a.until(lambda m: m == "ADM console_done", 5)


async def console_refused():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    await a.send("SET console_open")
    got = await a.until(lambda m: m.startswith("ADM console_c2w="), 5)
    print("REFUSAL", urllib.parse.unquote((got or "=").split("=", 1)[1]))
    await a.sync()
    check("ADM console_done" not in a.seen, "no console")


async def secrets():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    await a.sync()
    adm = [x for x in a.seen if x.startswith("MSG load_adm=")]
    check(len(adm) == 1, "admin document sent")
    doc = urllib.parse.unquote(adm[0]) if adm else ""
    for secret in ["admin-pass-11", "user-pass-22", "duc-pass-33"]:
        check(secret not in doc, "%s not sent" % secret)
    check(any(x.startswith("ADM secrets_set=") for x in a.seen), "secrets_set sent")
    ss = [urllib.parse.unquote(x.split("=", 1)[1]) for x in a.seen if x.startswith("ADM secrets_set=")]
    print("SECRETS_SET", ss[0] if ss else "")
    # The page saves what it has: the stored passwords stay.
    j = urllib.parse.unquote(adm[0].split("=", 1)[1]) if adm else "{}"
    j = j.replace('"server_enabled":true', '"server_enabled":true,"rx_note":"saved by test"', 1)
    await a.send("SET save_adm=1 %s" % enc(j))
    await a.sync()


async def listener(stamp):
    ws = await websockets.connect("ws://%s:%d/norva/%d/SND" % (HOST, PORT, stamp), max_size=None, close_timeout=0.5)
    await ws.send("SET auth t=norva p=#")
    return Admin(ws)


async def server_enabled():
    a, m = await login(PASSWORD)
    u = await listener(11)
    check(await u.until(lambda m: m.startswith("MSG badp=")) == "MSG badp=0", "listener in")
    await a.send("SET server_enabled=0")
    await a.sync()
    # The listener is told and its socket closes.
    closed = False
    try:
        await asyncio.wait_for(u.ws.wait_closed(), 5)
        closed = True
    except Exception:
        pass
    check(closed, "listener kicked")
    v = await listener(12)
    check(await v.until(lambda m: m.startswith("MSG reason_disabled=")) is not None, "new listener told the reason")
    await a.send("SET server_enabled=1")
    await a.sync()
    w = await listener(13)
    check(await w.until(lambda m: m.startswith("MSG badp=")) == "MSG badp=0", "listener in again")


async def log_lines():
    a, m = await login(PASSWORD)
    await a.send("SET log_update=1")
    await a.sync()
    idx = [int(x.split("=")[1]) for x in a.seen if x.startswith("ADM log_msg_idx=")]
    lines = [urllib.parse.unquote(x.split("=", 1)[1]) for x in a.seen if x.startswith("ADM log_msg_save=")]
    check(len(idx) > 10 and idx == list(range(len(idx))), "lines from 0 in order (%d)" % len(idx))
    check(len(lines) == len(idx), "one line per index")
    check(any("webserver: listening" in l for l in lines), "a start-up line")
    # Only what came since.
    n = len(a.seen)
    await a.send("SET dbug_msg=marker-line-42")
    await a.send("SET log_update=0")
    await a.sync()
    later = [urllib.parse.unquote(x.split("=", 1)[1]) for x in a.seen[n:] if x.startswith("ADM log_msg_save=")]
    check(any("marker-line-42" in l for l in later), "the new line")
    check(not any("webserver: listening" in l for l in later), "no old lines again")


# The admin page's "measure now": the SNR task's sleep (the first one after the start among
# them) ends at once.
async def snr_meas():
    a, m = await login(PASSWORD)
    check(m == "MSG badp=0", "admin accepted: %r" % m)
    await a.send("SET snr_meas")
    check(await a.sync() is not None, "handled")


async def reboot():
    a, m = await login(PASSWORD)
    await a.send("SET reboot")
    await a.until(lambda m: False, 3)


async def main():
    await globals()[SCENARIO]()
    print("FAILS", len(fails))
    return 1 if fails else 0


sys.exit(asyncio.run(main()))
