#!/usr/bin/python3
"""WSPR decoder beside wsprd on captures mixed at chosen SNRs: spots and CPU seconds of each.

    wspr_sweep.py sweep  [--build B] [--snr -31:-26:1] [--signals 24] [--per-file 4] [--jobs 6]
    wspr_sweep.py busy   [--build B] [--signals 12] [--snr -29:-17] [--files 4]
    wspr_sweep.py noise  [--build B] [--files 20]    (noise alone: false spots)
    wspr_sweep.py peaks  [--build B]                 (noise and drifting carriers: the CPU worst case)
    wspr_sweep.py file   FILE.c2...                  (any capture)

Signals come from wsprsim (noise-free, at its chosen offset), scaled in numpy to the SNR in
2500 Hz over complex white noise. Every capture is decoded by build/wspr_decode and by wsprd
(its defaults) in the same run; CPU seconds are each process's own (user + system).
"""
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_common import fifty, frange, new_dir as _new_dir, opt as _opt, run_cpu, both as _both  # noqa: E402

RATE, NSAMP = 375, 45000
args = sys.argv[1:]
if not args or args[0] not in ("sweep", "busy", "noise", "peaks", "file"):
    sys.exit(__doc__)
what = args.pop(0)


def opt(name, default):
    return _opt(args, name, default)


here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = opt("--build", os.path.join(here, "build"))
decoder = os.path.join(build, "wspr_decode")
jobs = int(opt("--jobs", "6"))
rng = np.random.default_rng(int(opt("--seed", "7")))
tmp = tempfile.mkdtemp(prefix="wspr_sweep.")


def new_dir(name):
    return _new_dir(tmp, name)


def both(files):
    return _both(ours, wsprd, files, jobs)


LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
GRIDS = ["FN42", "EN37", "JO22", "IO91", "KN08", "PM95", "QF22", "GG66", "DM79", "EM12", "FM18", "JN58"]
POWERS = [0, 3, 7, 10, 13, 17, 20, 23, 27, 30, 33, 37, 40, 43, 47, 50, 53, 57, 60]


def rand_msg():
    call = "%s%d%s" % (rng.choice(["K", "W", "G", "F", "DL", "VK", "JA"]), rng.integers(10),
                       "".join(rng.choice(list(LETTERS), 3)))
    return "%s %s %d" % (call, rng.choice(GRIDS), rng.choice(POWERS))


def read_c2(path):
    with open(path, "rb") as f:
        b = f.read()
    dial = np.frombuffer(b[18:26], "<f8")[0]
    x = np.frombuffer(b[26:26 + 8 * NSAMP], "<f4").astype(np.float64)
    return dial, x[0::2] + 1j * x[1::2]


def write_c2(path, z, dial=14.0956):
    x = np.empty(2 * NSAMP, "<f4")
    x[0::2], x[1::2] = z.real, z.imag
    with open(path, "wb") as f:
        f.write(os.path.basename(path).encode()[:14].ljust(14, b"\0"))
        f.write(np.array([2], "<i4").tobytes() + np.array([dial], "<f8").tobytes() + x.tobytes())


def wsprsim(msg, f0, d):
    out = os.path.join(d, "sig.c2")
    if os.path.exists(out):
        os.unlink(out)
    # wsprsim's exit status is 1 even when it wrote the file
    subprocess.run(["wsprsim", "-f", "%.2f" % f0, "-o", "sig.c2", msg], cwd=d, stdout=subprocess.DEVNULL)
    z = read_c2(out)[1]
    os.unlink(out)
    return z / math.sqrt(np.mean(np.abs(z[np.abs(z) > 0]) ** 2))


def mix(path, parts, snrs, carriers=0):
    noise_var = 2.0
    z = rng.normal(0, math.sqrt(noise_var / 2), NSAMP) + 1j * rng.normal(0, math.sqrt(noise_var / 2), NSAMP)
    for s, snr in zip(parts, snrs):
        z += s * math.sqrt(10 ** (snr / 10) * noise_var * 2500 / RATE)
    # Carriers drifting a few hertz: peaks whose sync passes and whose symbols never decode.
    n = np.arange(NSAMP) / NSAMP - 0.5
    for k in range(carriers):
        f = -100 + 200.0 * (k + 0.5) / carriers + 1.5 * ((k % 5) - 2) * n
        z += 0.8 * np.exp(2j * np.pi * np.cumsum(f) / RATE)
    write_c2(path, z)


def parse(out):
    res = []
    for l in out.splitlines():
        m = re.match(r"^\s*\S+\s+(-?\d+)\s+(-?[\d.]+)\s+([\d.]+)\s+(-?\d+)\s+(.*)$", l)
        if m and "<DecodeFinished>" not in l:
            res.append((int(m.group(1)), float(m.group(2)), float(m.group(3)), " ".join(m.group(5).split())))
    return res


def ours(c2):
    p, cpu = run_cpu([decoder, c2])
    return parse(p.stdout), cpu


def wsprd(c2):
    d = os.path.dirname(c2)
    p, cpu = run_cpu(["wsprd", "-a", d, c2], cwd=d)
    return parse(p.stdout), cpu


def texts(res):
    return {r[3] for r in res}


def make(name, nsig, snrs, carriers=0):
    d = new_dir(name)
    msgs, parts = [], []
    for k in range(nsig):
        m = rand_msg()
        f0 = -95 + 190.0 * (k + rng.uniform(0.2, 0.8)) / max(nsig, 1)
        msgs.append(m)
        parts.append(wsprsim(m, f0, d))
    path = os.path.join(d, "000000_0000.c2")
    mix(path, parts, snrs, carriers)
    return path, msgs


print("WSPR, %s; files in %s" % (what, tmp))
if what == "sweep":
    snrs = frange(opt("--snr", "-31:-26:1"))
    nsig = int(opt("--signals", "24"))
    per = int(opt("--per-file", "4"))
    files, truth, at = [], [], []
    for snr in snrs:
        for fi in range((nsig + per - 1) // per):
            path, msgs = make("s%+05.1f_%02d" % (snr, fi), per, [snr] * per)
            files.append(path)
            truth.append(msgs)
            at.append(snr)
    a, b = both(files)
    print("\n%7s %8s %8s %8s" % ("SNR dB", "signals", "sondrel", "wsprd"))
    pa, pb, cpu_a, cpu_b, false_a, false_b = [], [], 0, 0, 0, 0
    for snr in snrs:
        n = ka = kb = 0
        for s, msgs, (ra, ca), (rb, cb) in zip(at, truth, a, b):
            if s != snr:
                continue
            ta, tb = texts(ra), texts(rb)
            n += len(msgs)
            ka += len(ta & set(msgs))
            kb += len(tb & set(msgs))
            false_a += len(ta - set(msgs))
            false_b += len(tb - set(msgs))
            cpu_a += ca
            cpu_b += cb
        pa.append((snr, ka / n))
        pb.append((snr, kb / n))
        print("%7.1f %8d %8d %8d" % (snr, n, ka, kb))
    fa, fb = fifty(pa), fifty(pb)
    print("50 %% point: sondrel %s dB, wsprd %s dB" % ("%.1f" % fa if fa is not None else "-",
                                                     "%.1f" % fb if fb is not None else "-"))
    print("false spots: sondrel %d, wsprd %d" % (false_a, false_b))
    print("CPU seconds: sondrel %.2f, wsprd %.2f" % (cpu_a, cpu_b))
elif what in ("busy", "noise", "peaks"):
    if what == "busy":
        nsig = int(opt("--signals", "12"))
        lo, hi = [float(x) for x in opt("--snr", "-29:-17").split(":")]
        nfiles = int(opt("--files", "4"))
        specs = [(nsig, list(np.linspace(lo, hi, nsig)[rng.permutation(nsig)]), 0) for _ in range(nfiles)]
    elif what == "noise":
        specs = [(0, [], 0)] * int(opt("--files", "20"))
    else:
        specs = [(0, [], 12)]
    files, truth = [], []
    for i, (n, snrs, car) in enumerate(specs):
        path, msgs = make("%s_%02d" % (what, i), n, snrs, car)
        files.append(path)
        truth.append(msgs)
    a, b = both(files)
    tot = [0, 0, 0, 0, 0.0, 0.0]
    print("\n%-6s %8s %8s %8s %10s %10s" % ("file", "signals", "sondrel", "wsprd", "cpu ours", "cpu wsprd"))
    for i, (msgs, (ra, ca), (rb, cb)) in enumerate(zip(truth, a, b)):
        ta, tb = texts(ra), texts(rb)
        ka, kb = len(ta & set(msgs)), len(tb & set(msgs))
        tot[0] += ka
        tot[1] += kb
        tot[2] += len(ta - set(msgs))
        tot[3] += len(tb - set(msgs))
        tot[4] += ca
        tot[5] += cb
        print("%-6d %8d %8d %8d %10.2f %10.2f" % (i, len(msgs), ka, kb, ca, cb))
        for x in sorted(tb - ta):
            print("   only wsprd: %s" % x)
    print("spots: sondrel %d, wsprd %d; false: sondrel %d, wsprd %d" % tuple(tot[:4]))
    print("CPU seconds: sondrel %.2f, wsprd %.2f" % (tot[4], tot[5]))
else:
    for f in args:
        f = os.path.abspath(f)
        d = new_dir(os.path.basename(f))
        c2 = os.path.join(d, os.path.basename(f))
        os.symlink(f, c2)
        (ra, ca), (rb, cb) = ours(c2), wsprd(c2)
        print("%s\nsondrel (%.2f s CPU):" % (f, ca))
        for r in ra:
            print("  %4d %5.1f %11.6f  %s" % r)
        print("wsprd (%.2f s CPU):" % cb)
        for r in rb:
            print("  %4d %5.1f %11.6f  %s" % r)
