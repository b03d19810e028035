# One address holds hundreds of connections that cost it nothing (requests that never end,
# WebSockets that never send a frame) and reopens each one the server closes, while a
# listener from another address opens the page and waits for its first audio. Prints the
# listener's times; status 0 when the page came and audio followed within the goal.
#   lockout.py PORT SLOW SILENT SECONDS GOAL_S [ATTACKER_IP]
import asyncio
import resource
import selectors
import socket
import sys
import threading
import time

from client_common import Checks, connect, until

PORT, SLOW, SILENT, SECS, GOAL = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), \
    float(sys.argv[5])
ATTACKER = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.2"
check = Checks(verbose=True)

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * (SLOW + SILENT) + 256)), hard))

SLOW_REQ = b"GET / HTTP/1.1\r\nHost: never-ends\r\n"
WS_REQ = (b"GET /%d/SND HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
stats = {"opened": 0, "closed_by_server": 0, "held_max": 0}
stop = threading.Event()


def attacker():
    """Keeps SLOW slow requests and SILENT silent WebSockets open from ATTACKER, opening a
    new one for each the server closes (at most every 50 ms per kind of slot)."""
    sel = selectors.DefaultSelector()
    slots = [SLOW_REQ] * SLOW + [WS_REQ % (1000 + i) for i in range(SILENT)]
    socks = {}

    def open_slot(i):
        s = socket.socket()
        s.setblocking(False)
        s.bind((ATTACKER, 0))
        try:
            s.connect(("127.0.0.1", PORT))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_WRITE, (i, "connecting"))
        socks[i] = s
        stats["opened"] += 1

    for i in range(len(slots)):
        open_slot(i)
    reopen = []
    while not stop.is_set():
        for key, ev in sel.select(0.05):
            s = key.fileobj
            i, st = key.data
            if st == "connecting":
                try:
                    s.send(slots[i])
                    sel.modify(s, selectors.EVENT_READ, (i, "held"))
                except OSError:
                    sel.unregister(s)
                    s.close()
                    reopen.append(i)
                continue
            try:
                d = s.recv(4096)
            except OSError:
                d = b""
            if not d:  # the server closed it: take another
                sel.unregister(s)
                s.close()
                del socks[i]
                stats["closed_by_server"] += 1
                reopen.append(i)
        stats["held_max"] = max(stats["held_max"], len(socks))
        todo, reopen = reopen, []
        for i in todo:
            open_slot(i)
        time.sleep(0.005)
    for s in socks.values():
        s.close()


async def listener():
    loop = asyncio.get_running_loop()
    t0 = time.monotonic()

    def page():
        c = socket.create_connection(("127.0.0.1", PORT), timeout=GOAL + 3)
        c.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            d = c.recv(65536)
            if not d:
                break
            got += d
        c.close()
        return got

    body = await loop.run_in_executor(None, page)
    t_page = time.monotonic() - t0
    check(body.startswith(b"HTTP/1.1 200"), "index page answered: %r" % body[:40])
    ws = await connect(PORT, "%d/SND" % int(time.time() * 1000 % 1e9), open_timeout=GOAL + 3, ping_interval=None)
    await ws.send("SET auth t=norva p=")
    m = await until(ws, "MSG badp=", GOAL + 3)
    check(m == "MSG badp=0", "listener admitted: %r" % m)
    await ws.send("SET mod=am low_cut=-4900 high_cut=4900 freq=9500.000")
    await ws.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await ws.send("SET AR OK in=12000 out=48000")
    await ws.send("SET keepalive")
    a = await until(ws, "SND", GOAL + 3, raw=True)
    t_audio = time.monotonic() - t0
    check(a is not None and len(a) > 10, "audio came")
    await ws.close()
    print("LOCKOUT page %.3f s, audio %.3f s; attacker opened %d, server closed %d, held at most %d" %
          (t_page, t_audio, stats["opened"], stats["closed_by_server"], stats["held_max"]))
    check(t_page < 1.0, "the page within 1 s (%.3f s)" % t_page)
    check(t_audio < GOAL, "audio within %.1f s of opening the page (%.3f s)" % (GOAL, t_audio))


def main():
    th = threading.Thread(target=attacker)
    th.start()
    try:
        # Let the attack fill the server before the listener comes.
        end = time.monotonic() + min(SECS, 10)
        while time.monotonic() < end and stats["opened"] < SLOW + SILENT:
            time.sleep(0.05)
        time.sleep(min(1.0, SECS / 4))
        asyncio.run(asyncio.wait_for(listener(), SECS + 2 * GOAL + 10))
    except Exception as e:  # noqa: BLE001 -- any failure of the listener is the finding
        check(False, "listener failed: %r" % e)
    finally:
        stop.set()
        th.join()
    sys.exit(1 if check.fails else 0)


main()
