#!/usr/bin/env python3
# The SpyServer-protocol server of the real sondrel on a simulated board root of its own:
# one client streams channel 0 for a while; prints the messages per second against the
# block rate, sequence gaps, the longest wait between messages and the server's CPU time
# per block (user + system of the whole process, less its idle share measured first).
#   python3 bench/spyserver_bench.py BUILD_DIR [seconds]
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def recv_exact(s, n):
    b = bytearray()
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return bytes(b)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    secs = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    root = tempfile.mkdtemp(prefix="sondrel-spy-")
    subprocess.run(["bash", os.path.join(SRC, "scripts/prepare_sim_root.sh"), root], check=True,
                   stdout=subprocess.DEVNULL)
    cfg = os.path.join(root, "root/config/admin.json")
    adm = json.load(open(cfg))
    spy = free_port()
    adm.update({"spyserver_enable": True, "spyserver_bind": "127.0.0.1", "spyserver_port": spy, "port": 0})
    json.dump(adm, open(cfg, "w"))
    env = dict(os.environ, SONDREL_ROOT=root, SONDREL_BOARD="sim", SONDREL_WEB_HOST="127.0.0.1",
               SONDREL_EXIT_PAUSE_MS="0")
    log = open(os.path.join(root, "server.log"), "w")
    proc = subprocess.Popen([os.path.join(build, "sondrel")], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        s = None
        for _ in range(200):
            try:
                s = socket.create_connection(("127.0.0.1", spy), timeout=5)
                break
            except OSError:
                time.sleep(0.1)
        if s is None:
            sys.exit("the server did not listen")
        greet = recv_exact(s, 124)
        rate = struct.unpack_from("<I", greet, 20 + 12)[0]
        time.sleep(2)  # settled: the idle share before streaming
        c0, t0 = cpu_s(proc.pid), time.monotonic()
        time.sleep(5)
        idle = (cpu_s(proc.pid) - c0) / (time.monotonic() - t0)
        s.sendall(struct.pack("<4I", 2, 8, 1, 1))
        first = struct.unpack("<5I", recv_exact(s, 20))
        recv_exact(s, first[4])
        n, gaps, last, worst = 0, 0, first[3], 0.0
        c0, t0 = cpu_s(proc.pid), time.monotonic()
        prev = t0
        while time.monotonic() - t0 < secs:
            h = struct.unpack("<5I", recv_exact(s, 20))
            recv_exact(s, h[4])
            now = time.monotonic()
            worst = max(worst, now - prev)
            prev = now
            if h[3] != last + 1:
                gaps += 1
            last = h[3]
            n += 1
        dt = time.monotonic() - t0
        busy = cpu_s(proc.pid) - c0 - idle * dt
        samples = first[4] // 4
        print("rate %d Hz (I/Q %d Hz announced), %d samples a block: %.2f blocks/s expected" %
              (rate, 2 * rate, samples, rate / samples))
        print("%.1f s: %d messages, %.2f messages/s, %d sequence gaps, longest wait %.1f ms" %
              (dt, n, n / dt, gaps, worst * 1e3))
        print("server CPU beyond its idle %.1f %%: %.1f us per block" % (100 * idle, 1e6 * busy / max(n, 1)))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
