# HTTP endpoint scenarios against the running server; each prints what it saw and ends
# with status 0 when every check held.
import sys
import time
import urllib.error
import urllib.request


PORT = int(sys.argv[1])
HOST = sys.argv[3]
fails = []


def check(cond, what):
    print(("ok:  " if cond else "FAIL: ") + what)
    if not cond:
        fails.append(what)


def get(path, data=None, headers=None, timeout=10):
    req = urllib.request.Request("http://%s:%d/%s" % (HOST, PORT, path), data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


def multipart(name, payload):
    b = b"----sondreltestboundary"
    body = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"" + name.encode() +
            b"\"; filename=\"x.jpg\"\r\nContent-Type: application/octet-stream\r\n\r\n" + payload +
            b"\r\n--" + b + b"--\r\n")
    return body, {"Content-Type": "multipart/form-data; boundary=" + b.decode()}


def proxy():
    # Behind the loopback proxy the forwarded client is the one judged, and it is public.
    body, hdr = multipart("photo", b"\xff\xd8\xff\xd9")
    st, got = get("PIX?anykey", body, dict(hdr, **{"X-Forwarded-For": "198.51.100.7"}))
    check(got == b'{"r":5}', "PIX through a proxy: the client is not local: %r" % got)
    st, got = get("PIX?anykey", body, hdr)
    check(got == b'{"r":1}', "PIX without a handed-out key: %r" % got)
    for path in ("users", "adc", "DIS"):
        st, got = get(path, headers={"X-Forwarded-For": "198.51.100.7"})
        check(st == 404 and got == b"", "%s refused behind a proxy: %d %r" % (path, st, got))
        st, got = get(path)
        check(st == 200 and len(got) > 0, "%s served to a loopback client: %d" % (path, st))


def smeter():
    t = time.time()
    body = get("s-meter/?" + sys.argv[4], timeout=20)[1].decode()
    secs = time.time() - t
    print(body.strip(), "in %.2f s" % secs)
    check(secs < 5, "reading within bounded time")
    parts = body.split()
    ok = body.startswith("/s-meter: ") and parts[-1] == "dBm"
    check(ok, "reading: %r" % body)
    if ok:
        dbm = int(parts[-2])
        want = float(sys.argv[5])
        check(abs(dbm - want) <= 1, "%d dBm within 1 dB of %.0f" % (dbm, want))


{"proxy": proxy, "smeter": smeter}[sys.argv[2]]()
sys.exit(1 if fails else 0)
