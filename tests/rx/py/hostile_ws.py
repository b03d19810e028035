# Careless and hostile clients against the running server. Usage:
#   hostile_ws.py PORT STEP [ARGS]
# Prints what it saw; status 0 when the step could be carried out.
import base64
import collections
import os
import socket
import struct
import sys
import threading
import time
import urllib.request

PORT, STEP, ARGS = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
stamp = int(time.time() * 1000)


def frame(text):
    payload = text.encode()
    key = os.urandom(4)
    n = len(payload)
    head = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


# A WebSocket on a stream path, upgraded; None when the server did not switch. Each has its
# own stamp: the server pairs connections with the same one as one client's.
def ws_open(path, same_stamp=False, src="127.0.0.1"):
    global stamp
    stamp += 0 if same_stamp else 1
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5, source_address=(src, 0))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /norva/%d/%s HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (stamp, path, key)).encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        d = s.recv(4096)
        if not d:
            return None
        reply += d
    return s if reply.startswith(b"HTTP/1.1 101") else None


# Monitor connections (each holding a task but no channel) opened until the server refuses
# one (it answers and closes); returns those it kept. The server's verdict is awaited, not
# guessed from a short silence: a busy server may take its time to say either.
def monitors():
    socks = []
    for _ in range(200):
        s = ws_open("MON")
        if s is None:
            break
        s.sendall(frame("SET auth t=norva p=#"))
        if ws_until(s, ("MSG monitor", "MSG too_busy"), 20.0) != "MSG monitor":
            s.close()
            break
        socks.append(s)
    return socks


# With the task table at the clients' limit, ROUNDS rounds of N S-meter readings asked for
# at once; prints how many monitors were held and a count of each answer.
def smeter_flood():
    held = monitors()
    print("monitors", len(held))
    answers = collections.Counter()

    def ask(khz):
        try:
            url = "http://127.0.0.1:%d/s-meter?%d" % (PORT, khz)
            answers[urllib.request.urlopen(url, timeout=10).read().decode().strip()] += 1
        except Exception as e:
            answers["error " + type(e).__name__] += 1

    for _ in range(int(ARGS[0])):
        # A task that ended since leaves a slot: fill it before each round.
        held += monitors()
        ts = [threading.Thread(target=ask, args=(7000 + i,)) for i in range(int(ARGS[1]))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    for a, n in sorted(answers.items()):
        print("%d x %s" % (n, a))


def drain(socks):
    for s in socks:
        try:
            s.setblocking(False)
            while s.recv(1 << 16):
                pass
        except OSError:
            pass


# N listeners, each with an extension connection, then the task table filled to the
# clients' limit with monitors; then every extension connection starts the CW decoder.
def cw_flood():
    pairs = []
    for i in range(int(ARGS[0])):
        snd = ws_open("SND")
        snd.sendall(frame("SET auth t=norva p=#") + frame("SET ident_user=cw%d" % i) +
                    frame("SET mod=cw low_cut=500 high_cut=900 freq=%d" % (7000 + i)) +
                    frame("SET AR OK in=12000 out=48000"))
        time.sleep(0.2)
        ext = ws_open("EXT", same_stamp=True)
        ext.sendall(frame("SET auth t=norva p=#"))
        pairs += [snd, ext]
    time.sleep(0.5)
    held = monitors()
    print("monitors", len(held))
    for i, ext in enumerate(pairs[1::2]):
        ext.sendall(frame("SET ext_switch_to_client=CW_decoder first_time=1 rx_chan=%d" % i) +
                    frame("SET cw_start=100"))
    end = time.monotonic() + float(ARGS[1])
    while time.monotonic() < end:
        drain(pairs + held)
        time.sleep(0.1)


# The texts of the server's frames on s until one starts with one of the prefixes (None
# when none came within t seconds).
def ws_until(s, prefixes, t=5.0):
    buf = b""
    end = time.monotonic() + t
    while time.monotonic() < end:
        while len(buf) >= 2:
            n, at = buf[1] & 0x7f, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            m = buf[at:at + n].decode("latin-1")
            buf = buf[at + n:]
            if m.startswith(prefixes):
                return m
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            d = s.recv(1 << 16)
        except OSError:
            return None
        if not d:
            return None
        buf += d
    return None


# LOOPS request loops ask for S-meter readings for SECS seconds from two addresses while
# listeners arrive one after another until every channel is held: each must get one.
def smeter_listeners():
    loops, secs, chans = int(ARGS[0]), float(ARGS[1]), int(ARGS[2])
    answers = collections.Counter()
    stop = threading.Event()

    def loop(i):
        src = "127.0.0.%d" % (1 + i % 2)
        while not stop.is_set():
            try:
                c = socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(src, 0))
                c.sendall(b"GET /s-meter?%d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" % (7000 + i))
                r = b""
                while True:
                    d = c.recv(4096)
                    if not d:
                        break
                    r += d
                c.close()
                answers[r.split(b"\r\n\r\n", 1)[-1].decode().strip().split(" kHz")[0][:22]] += 1
            except Exception as e:
                answers["error " + type(e).__name__] += 1

    ts = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(loops)]
    for t in ts:
        t.start()
    time.sleep(min(1.0, secs / 4))
    held, admitted = [], 0
    end = time.monotonic() + secs
    for i in range(chans):
        if time.monotonic() > end:
            break
        global stamp
        stamp += 1
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET /%d/SND HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (stamp, key)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            d = s.recv(4096)
            if not d:
                break
            reply += d
        s.sendall(frame("SET auth t=norva p="))
        m = ws_until(s, ("MSG badp=", "MSG too_busy"))
        print("listener %d: %s" % (i, m))
        if m == "MSG badp=0":
            admitted += 1
        held.append(s)
        time.sleep(0.2)
    stop.set()
    for t in ts:
        t.join()
    for s in held:
        s.close()
    print("admitted %d of %d" % (admitted, chans))
    for a, n in sorted(answers.items()):
        print("%d x %s" % (n, a))


# The task table filled with monitors (campers); then LISTENERS listeners, each an audio
# and a waterfall socket of one tab: each must be admitted and get waterfall lines.
def campers_then_listeners():
    held = monitors()
    print("monitors", len(held))
    served = 0
    for i in range(int(ARGS[0])):
        snd = ws_open("SND")
        snd.sendall(frame("SET auth t=norva p="))
        m = ws_until(snd, ("MSG badp=", "MSG too_busy"))
        wf = ws_open("W/F", same_stamp=True)
        w = None
        if wf is not None:
            wf.sendall(frame("SET auth t=norva p=") + frame("SET zoom=0 start=0") + frame("SET maxdb=-10 mindb=-110") +
                       frame("SET wf_speed=4") +
                       frame("SET keepalive"))
            w = ws_until(wf, ("W/F", "MSG too_busy"), 8.0)
        print("listener %d: %s, waterfall %s" % (i, m, (w or "none")[:12]))
        if m == "MSG badp=0" and w is not None and w.startswith("W/F"):
            served += 1
        held += [snd] + ([wf] if wf else [])
    print("listeners served %d" % served)
    for s in held:
        s.close()


# N admin (or mfg) sockets from ADDRS addresses (127.0.0.2 on) that never log in, each
# sending keepalives and reopened when the server closes it; after 3 s a listener and an
# administrator (password PWD) from 127.0.0.1 arrive: both must be let in.
def admin_campers():
    n, addrs, pwd, path = int(ARGS[0]), int(ARGS[1]), ARGS[2], ARGS[3]
    stop = threading.Event()
    counts = collections.Counter()

    def camp(i):
        k = i % addrs
        src = "127.%d.%d.%d" % (1 + k // 62500, k // 250 % 250, 2 + k % 250)
        s, next_ka = None, 0
        while not stop.is_set():
            if s is None:
                try:
                    s = ws_open(path, src=src)
                except OSError:
                    s = None
                counts["opened"] += 1
                if s is None:
                    time.sleep(0.2)
                    continue
                next_ka = 0
            try:
                if time.monotonic() > next_ka:
                    s.sendall(frame("SET keepalive"))
                    next_ka = time.monotonic() + 1
                s.settimeout(0.2)
                if not s.recv(1 << 16):
                    raise OSError
            except socket.timeout:
                pass
            except OSError:
                counts["closed"] += 1
                s.close()
                s = None
                time.sleep(0.2)
        if s is not None:
            s.close()

    ts = [threading.Thread(target=camp, args=(i,), daemon=True) for i in range(n)]
    for t in ts:
        t.start()
    time.sleep(3)
    for k in range(2):
        snd = ws_open("SND")
        snd.sendall(frame("SET auth t=norva p="))
        print("listener %d: %s" % (k, ws_until(snd, ("MSG badp=", "MSG too_busy"))))
        adm = ws_open("admin")
        m = None if adm is None else (adm.sendall(frame("SET auth t=admin p=" + pwd)) or
                                      ws_until(adm, ("MSG badp=", "MSG too_busy")))
        print("administrator %d: %s" % (k, m))
        snd.close()
        if adm is not None:
            adm.close()
        time.sleep(1)
    stop.set()
    for t in ts:
        t.join()
    print("campers opened %d, closed %d" % (counts["opened"], counts["closed"]))


# For SECS seconds, clients without a login make what log lines they can: junk commands on
# an audio socket, S-meter readings, EXT sockets without their audio partner, junk on admin
# sockets, unknown stream types, and a SpyServer client (port SPY) sending pings, the same
# setting and unknown commands. Prints what each did.
def log_flood():
    secs, spy = float(ARGS[0]), int(ARGS[1])
    end = time.monotonic() + secs
    done = collections.Counter()

    def junk():
        s = ws_open("SND")
        s.sendall(frame("SET auth t=norva p="))
        while time.monotonic() < end:
            s.sendall(b"".join(frame("SET junk%d=%s" % (i, "x" * 180)) for i in range(50)))
            done["junk"] += 50
            drain([s])
            time.sleep(0.01)

    def smeter():
        while time.monotonic() < end:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/s-meter?%d" % (PORT, 7000 + done["smeter"] % 50), timeout=5).read()
            except Exception:
                pass
            done["smeter"] += 1

    def lone_ext():
        while time.monotonic() < end:
            s = ws_open("EXT")
            if s is not None:
                s.sendall(frame("SET auth t=norva p="))
                s.close()
            done["ext"] += 1

    def admin_junk():
        while time.monotonic() < end:
            s = ws_open("admin")
            if s is None:
                time.sleep(0.05)
                continue
            try:
                for i in range(20):
                    s.sendall(frame("SET nosuch%d=%s" % (i, "y" * 150)))
                done["admin"] += 20
                drain([s])
            except OSError:
                pass
            s.close()

    def bad_type():
        while time.monotonic() < end:
            s = ws_open("XYZ%d" % done["type"])
            if s is not None:
                try:
                    s.sendall(frame("SET auth t=norva p="))
                except OSError:
                    pass
                s.close()
            done["type"] += 1

    def spyserver():
        hello = struct.pack("<III", 0, 12, 0x020006A4) + b"flood-client"
        ping = struct.pack("<II", 3, 0)
        setting = struct.pack("<IIII", 2, 8, 102, 3)
        unknown = struct.pack("<IIII", 2, 8, 999, 5) + struct.pack("<III", 7, 4, 1)
        while time.monotonic() < end:
            try:
                c = socket.create_connection(("127.0.0.1", spy), timeout=5)
                c.sendall(hello)
                for _ in range(200):
                    c.sendall((ping + setting + unknown + hello) * 50)
                    done["spy"] += 200
                    if time.monotonic() > end:
                        break
                c.close()
            except OSError:
                time.sleep(0.05)

    ts = [threading.Thread(target=f, daemon=True) for f in (junk, smeter, lone_ext, admin_junk, bad_type, spyserver)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("flood " + " ".join("%s=%d" % kv for kv in sorted(done.items())))


STEPS = {"log_flood": log_flood, "admin_campers": admin_campers, "campers_then_listeners": campers_then_listeners, "smeter_flood": smeter_flood, "cw_flood": cw_flood, "smeter_listeners": smeter_listeners}
STEPS[STEP]()
