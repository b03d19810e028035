# HTTP endpoint scenarios against the running server; each prints what it saw and ends
# with status 0 when every check held.
import json
import sys
import threading
import time
import urllib.error
import urllib.request

from client_common import Checks


PORT = int(sys.argv[1])
HOST = sys.argv[3]
check = Checks(verbose=True)
fails = check.fails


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


def smeter_pending():
    # While a reading is being taken, the server goes on answering everyone else.
    done = {}

    def measure():
        done["body"] = get("s-meter/?" + sys.argv[4], timeout=20)[1].decode()
        done["at"] = time.time()

    t0 = time.time()
    th = threading.Thread(target=measure)
    th.start()
    lat = []
    bad = []
    paths = ["", "VER", "status"]
    n = 0
    while "at" not in done and time.time() - t0 < 10:
        path = paths[n % 3]
        n += 1
        a = time.time()
        st, got = get(path, timeout=5)
        b = time.time()
        if "at" not in done:
            lat.append((b - a) * 1000)
        if st != 200 or not got:
            bad.append("/%s: %d" % (path, st))
    th.join()
    check(not bad, "every other request answered: %s" % bad[:5])
    lat.sort()
    print("s-meter answered after %.2f s; %d other requests meanwhile, median %.1f ms, max %.1f ms" %
          (done["at"] - t0, len(lat), lat[len(lat) // 2] if lat else 0, lat[-1] if lat else 0))
    check(done["at"] - t0 < 5, "reading within bounded time")
    check(len(lat) >= 5, "other requests answered while the reading was pending")
    check(lat and lat[len(lat) // 2] < 50, "median within tens of ms")
    check(lat and lat[-1] < 250, "every one well before the reading")
    reading(done["body"], sys.argv[5])
    # A weaker carrier elsewhere, read the same way.
    reading(get("s-meter?" + sys.argv[6], timeout=20)[1].decode(), sys.argv[7])


def reading(body, want):
    print(body.strip())
    parts = body.split()
    ok = body.startswith("/s-meter: ") and parts[-1] == "dBm"
    check(ok, "reading: %r" % body)
    if ok:
        check(abs(int(parts[-2]) - float(want)) <= 1, "%s within 1 dB of %s" % (parts[-2], want))


def snr():
    # The first measurement (20 s after the start, or when the admin asks for one): its record
    # and the status agree.
    end = time.time() + 60
    recs = []
    while time.time() < end and not recs:
        st, got = get("snr")
        if st != 200:
            check(False, "snr answered: %d" % st)
            return
        recs = json.loads(got.decode())
        if not recs:
            time.sleep(0.5)
    check(len(recs) == 1, "one measurement record (%d)" % len(recs))
    if not recs:
        return
    r = recs[0]
    print(json.dumps(r))
    check(set(r) == {"ts", "seq", "utc", "ihr", "snr"}, "record members")
    check(len(r["ts"]) == 24 and r["ihr"] == 1, "time text and interval")
    bands = r["snr"]
    check(len(bands) == 6 and bands[0]["lo"] == 0, "six bands from 0 kHz")
    check(all(b["snr"] == b["p95"] - b["p50"] for b in bands), "snr = p95 - p50 in every band")
    status = dict(line.split("=", 1) for line in get("status")[1].decode().splitlines())
    check(status["snr"] == "%d,%d" % (bands[0]["snr"], bands[1]["snr"]),
          "status snr=%s from the record" % status["snr"])


{"proxy": proxy, "smeter_pending": smeter_pending, "snr": snr}[sys.argv[2]]()
sys.exit(1 if fails else 0)
