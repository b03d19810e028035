#!/usr/bin/env python3
"""The simulated board's GPS receiver: a fix at the scene's position ("position" in
sim/scene.json, else the default) with a few satellites moving over the sky, as NMEA
sentences sent over UDP once a second, just after each whole UTC second, which is when
the simulated FPGA's pulse-per-second comes.

usage: sim_gps.py SCENE_JSON UDP_PORT [HOST]"""
import json
import math
import socket
import sys
import time

DEFAULT = (47.3769, 8.5417, 408.0)
# (PRN, azimuth at hour 0, elevation phase): twelve GPS satellites spread over the sky.
SATS = [(p, (p * 47) % 360, p * 0.7) for p in (2, 5, 7, 9, 13, 15, 18, 20, 23, 26, 29, 31)]


def position(path):
    try:
        with open(path) as f:
            pos = json.load(f).get("position", {})
        lat, lon = float(pos["lat"]), float(pos["lon"])
        if abs(lat) <= 90 and abs(lon) <= 180:
            return lat, lon, float(pos.get("alt_m", 0))
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        pass
    return DEFAULT


def sky(t):
    """Azimuth, elevation and SNR of each satellite above the horizon at UNIX time t."""
    out = []
    for prn, az0, ph in SATS:
        el = 75 * math.sin(2 * math.pi * t / 43080 + ph)  # half a sidereal day per pass
        if el < 5:
            continue
        az = (az0 + t * 360 / 43080) % 360
        out.append((prn, int(el), int(az) % 360, int(20 + el / 3)))
    return out


def sentence(body):
    cs = 0
    for c in body.encode():
        cs ^= c
    return "$%s*%02X\r\n" % (body, cs)


def angle(v, deg_digits):
    v = abs(v)
    d = int(v)
    return "%0*d%07.4f" % (deg_digits, d, (v - d) * 60)


def sentences(t, lat, lon, alt):
    tm = time.gmtime(t)
    hms = time.strftime("%H%M%S.00", tm)
    dmy = time.strftime("%d%m%y", tm)
    la, ns = angle(lat, 2), "N" if lat >= 0 else "S"
    lo, ew = angle(lon, 3), "E" if lon >= 0 else "W"
    sats = sky(t)
    used = [s[0] for s in sats][:12]
    out = [
        sentence("GPRMC,%s,A,%s,%s,%s,%s,0.0,0.0,%s,,,A" % (hms, la, ns, lo, ew, dmy)),
        sentence("GPGGA,%s,%s,%s,%s,%s,1,%02d,0.9,%.1f,M,47.0,M,," % (hms, la, ns, lo, ew, len(used), alt)),
        sentence("GPGSA,A,3,%s,1.6,0.9,1.3" % ",".join([str(p) for p in used] + [""] * (12 - len(used)))),
    ]
    groups = [sats[i:i + 4] for i in range(0, len(sats), 4)] or [[]]
    for i, g in enumerate(groups):
        fields = ",".join("%02d,%02d,%03d,%02d" % s for s in g)
        out.append(sentence("GPGSV,%d,%d,%02d%s" % (len(groups), i + 1, len(sats), "," + fields if g else "")))
    return "".join(out).encode()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    scene, port = sys.argv[1], int(sys.argv[2])
    host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while True:
        now = time.time()
        second = math.floor(now) + 1
        time.sleep(second + 0.05 - now)
        lat, lon, alt = position(scene)
        try:
            sock.sendto(sentences(second, lat, lon, alt), (host, port))
        except OSError:
            pass  # gpsd not listening (yet): the next second tries again


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
