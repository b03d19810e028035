#!/usr/bin/python3
"""FT8/FT4 decoder beside jt9 on signals mixed at chosen SNRs: decodes and CPU seconds of each.

    ft8_sweep.py sweep   [--ft4] [--build B] [--snr -24:-14:1] [--signals 24] [--per-file 4] [--gen ours|ft8sim]
    ft8_sweep.py crowded [--ft4] [--build B] [--signals 200] [--snr -20:-4]
    ft8_sweep.py noise   [--ft4] [--build B] [--slots 100]
    ft8_sweep.py snr     [--ft4] [--build B]                    (reported SNR and DT against the sent)

Signals come from ft8sim (FT8, noise-free, --gen ft8sim) or from our own generator written from
the published waveforms (GFSK of ft8code / ft4code tones: BT 2 for FT8, 1 for FT4), scaled in
numpy to the SNR in 2500 Hz over white noise. Every file is decoded by build/ft8_decode and by
jt9 -8|-5 (-d 3) in the same run; CPU seconds are each process's own (user + system).
"""
import math
import os
import re
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_common import fifty, frange, new_dir as _new_dir, opt as _opt, run_cpu, both as _both  # noqa: E402

RATE = 12000
args = sys.argv[1:]
if not args or args[0] not in ("sweep", "crowded", "noise", "snr"):
    sys.exit(__doc__)
what = args.pop(0)


FT4 = "--ft4" in args
NO_JT9 = "--no-jt9" in args  # quick runs while tuning: ours alone

def opt(name, default):
    return _opt(args, name, default)


here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = opt("--build", os.path.join(here, "build"))
decoder = os.path.join(build, "ft8_decode")
SLOT = 7.5 if FT4 else 15.0
NS = int(RATE * SLOT)
SPACING = 20.833333 if FT4 else 6.25
NSPS = 576 if FT4 else 1920
BT = 1.0 if FT4 else 2.0
SIGMA = 300.0  # noise RMS over 6 kHz (16-bit units)
rng = np.random.default_rng(int(opt("--seed", "7")))
jobs = int(opt("--jobs", "6"))
tmp = tempfile.mkdtemp(prefix="ft8_sweep.")


def new_dir(name):
    return _new_dir(tmp, name)


def both(files):
    return _both(ours, jt9, files, jobs)


LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
GRIDS = ["FN42", "EN37", "JO22", "IO91", "KN08", "PM95", "QF22", "GG66", "DM79", "EM12", "FM18", "JN58"]


def rand_msg(i):
    c1 = "K%d%s" % (rng.integers(10), "".join(rng.choice(list(LETTERS), 3)))
    c2 = "W%d%s" % (rng.integers(10), "".join(rng.choice(list(LETTERS), 3)))
    g = GRIDS[i % len(GRIDS)]
    return ["%s %s %s" % (c1, c2, g), "CQ %s %s" % (c2, g), "%s %s R-%02d" % (c1, c2, rng.integers(1, 25)),
            "%s %s RR73" % (c1, c2)][i % 4]


def tones_of(msg):
    p = subprocess.run(["ft4code" if FT4 else "ft8code", msg], capture_output=True, text=True, check=True)
    lines = p.stdout.splitlines()
    i = max(k for k, l in enumerate(lines) if "Channel symbols" in l)
    n = 105 if FT4 else 79
    digits = "".join(c for c in lines[i + 2] if c.isdigit())  # below a line of labels
    assert len(digits) == n, (msg, digits)
    return [int(c) for c in digits]


def gfsk(tones, f0, start_s):
    """Unit-power GFSK from the published pulse (erf of BT), cosine ramps of 1/8 symbol."""
    nsym = len(tones)
    k = math.pi * math.sqrt(2 / math.log(2)) * BT
    t = (np.arange(3 * NSPS) - 1.5 * NSPS) / NSPS
    from math import erf
    pulse = np.array([0.5 * (erf(k * (x + 0.5)) - erf(k * (x - 0.5))) for x in t])
    dphi = np.zeros((nsym + 2) * NSPS)
    hmod = 2 * math.pi / NSPS  # one tone spacing per symbol is a phase step of 2 pi / nsps
    for j, tone in enumerate(tones):
        dphi[j * NSPS:(j + 3) * NSPS] += hmod * tone * pulse
    dphi[0:2 * NSPS] += hmod * tones[0] * pulse[NSPS:]
    dphi[nsym * NSPS:(nsym + 2) * NSPS] += hmod * tones[-1] * pulse[:2 * NSPS]
    dphi = dphi[NSPS:(nsym + 1) * NSPS] + 2 * math.pi * f0 / RATE
    phi = np.cumsum(dphi)
    x = np.sqrt(2) * np.sin(phi)
    nr = NSPS // 8
    ramp = (1 - np.cos(np.pi * np.arange(nr) / nr)) / 2
    x[:nr] *= ramp
    x[-nr:] *= ramp[::-1]
    out = np.zeros(NS)
    i0 = int(round((0.5 + start_s) * RATE))
    a, b = max(0, i0), min(NS, i0 + len(x))
    if b > a:
        out[a:b] = x[a - i0:b - i0]
    return out


def ft8sim_signal(msg, f0, dt, d):
    subprocess.run(["ft8sim", msg, "%.1f" % f0, "%.2f" % dt, "0", "0", "1", "99"], cwd=d, check=True,
                   stdout=subprocess.DEVNULL)
    with wave.open(os.path.join(d, "000000_000001.wav")) as w:
        s = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    return s / max(1.0, np.sqrt(np.mean(s[s != 0] ** 2)))


def signal(msg, f0, dt, gen, d):
    if gen == "ft8sim" and not FT4:
        return ft8sim_signal(msg, f0, dt, d)
    return gfsk(tones_of(msg), f0, dt)


def write(path, parts, snrs):
    mix = rng.normal(0, SIGMA, NS)
    for s, snr in zip(parts, snrs):
        mix += s * SIGMA * math.sqrt(2500 / 6000 * 10 ** (snr / 10))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(mix), -32767, 32767).astype("<i2").tobytes())


def squeeze(s):
    return " ".join(s.replace("&lt;", "<").replace("&gt;", ">").split())


def parse(out):
    res = []
    for l in out.splitlines():
        m = re.match(r"^(\d{6})\s+(-?\d+)\s+(-?[\d.]+)\s+(\d+)\s+[~+]\s+(.*)$", l)
        if m:
            # jt9 marks a-priori decodes with " a1" .. " a7" and doubtful ones with "?"
            text = re.sub(r"(\s+\?)?\s+a\d+\s*$|\s+\?\s*$", "", m.group(5).rstrip())
            res.append((int(m.group(2)), float(m.group(3)), int(m.group(4)), squeeze(text)))
    return res


def ours(wav):
    p, cpu = run_cpu([decoder] + (["--ft4"] if FT4 else []) + [wav])
    m = re.search(r"cpu ([\d.]+) s", p.stderr)
    return parse(p.stdout), cpu, float(m.group(1)) if m else cpu


def jt9(wav):
    if NO_JT9:
        return [], 0.0
    d = os.path.dirname(wav)
    p, cpu = run_cpu(["jt9", "-5" if FT4 else "-8", "-d", "3", os.path.basename(wav)], cwd=d)
    return parse(p.stdout), cpu


def text_set(res):
    return {r[3] for r in res}


mode = "FT4" if FT4 else "FT8"
print("%s, %s; files in %s" % (mode, what, tmp))
gen = opt("--gen", "ours")
if what == "sweep":
    snrs = frange(opt("--snr", "-20:-13:1" if FT4 else "-24:-17:1"))
    nsig = int(opt("--signals", "24"))
    per = int(opt("--per-file", "4"))
    files, truth = [], []
    for snr in snrs:
        for fi in range((nsig + per - 1) // per):
            d = new_dir("s%+05.1f_%02d" % (snr, fi))
            msgs, parts = [], []
            for k in range(per):
                m = rand_msg(len(truth) * per + k)
                f0 = 300 + (2400 / per) * (k + rng.uniform(0.2, 0.8))
                dt = float(np.round(rng.uniform(-0.3, 0.8), 2))
                msgs.append(m)
                parts.append(signal(m, f0, dt, gen, d))
            w = os.path.join(d, "x.wav")
            write(w, parts, [snr] * per)
            files.append(w)
            truth.append((snr, [squeeze(m) for m in msgs]))
    a, b = both(files)
    print("\n%7s %8s %8s %8s" % ("SNR dB", "signals", "sondrel", "jt9"))
    pa, pb, cpu_a, cpu_b, false_a, false_b = [], [], 0, 0, 0, 0
    for snr in snrs:
        n = ka = kb = 0
        for (s, msgs), (ra, _, ca), (rb, cb) in zip(truth, a, b):
            if s != snr:
                continue
            ta, tb = text_set(ra), text_set(rb)
            n += len(msgs)
            ka += sum(m in ta for m in msgs)
            kb += sum(m in tb for m in msgs)
            false_a += len(ta - set(msgs))
            for x in sorted(ta - set(msgs)):
                print("   sondrel false decode at %.1f dB: %s (sent %s)" % (snr, x, msgs))
            false_b += len(tb - set(msgs))
            cpu_a += ca
            cpu_b += cb
        pa.append((snr, ka / n))
        pb.append((snr, kb / n))
        print("%7.1f %8d %8d %8d" % (snr, n, ka, kb))
    fa, fb = fifty(pa), fifty(pb)
    print("50 %% point: sondrel %s dB, jt9 -d 3 %s dB" % ("%.1f" % fa if fa is not None else "-",
                                                        "%.1f" % fb if fb is not None else "-"))
    print("false decodes: sondrel %d, jt9 %d" % (false_a, false_b))
    print("CPU seconds: sondrel %.2f, jt9 %.2f" % (cpu_a, cpu_b))
elif what == "crowded":
    nsig = int(opt("--signals", "200"))
    lo, hi = [float(x) for x in opt("--snr", "-20:-4").split(":")]
    d = new_dir("crowded")
    msgs, parts, snrs = [], [], []
    bw = SPACING * (4 if FT4 else 8)
    step = (2800 - bw) / nsig  # evenly over 200..3000 Hz, each overlapping its neighbours
    for i in range(nsig):
        m = rand_msg(i)
        f0 = 200 + step * (i + rng.uniform(0.0, 0.5))
        dt = float(np.round(rng.uniform(-0.3, 0.8), 2))
        msgs.append(m)
        parts.append(signal(m, f0, dt, gen, d))
        snrs.append(float(rng.uniform(lo, hi)))
    w = os.path.join(d, "crowded.wav")
    write(w, parts, snrs)
    (ra, ca, cda), (rb, cb) = ours(w), jt9(w)
    ta, tb = text_set(ra), text_set(rb)
    print("%d signals %.1f Hz apart, %.0f..%.0f dB, DT -0.3..0.8 s: %s" % (nsig, step, lo, hi, w))
    print("decodes: sondrel %d (%d false), jt9 -d 3 %d (%d false)" % (len(ta & set(msgs)), len(ta - set(msgs)),
                                                                     len(tb & set(msgs)), len(tb - set(msgs))))
    print("CPU seconds: sondrel %.2f (decoding %.2f), jt9 %.2f" % (ca, cda, cb))
elif what == "noise":
    nslots = int(opt("--slots", "100"))
    files = []
    for i in range(nslots):
        d = new_dir("n%03d" % i)
        w = os.path.join(d, "n.wav")
        write(w, [], [])
        files.append(w)
    a, b = both(files)
    fa = sum(len(r[0]) for r in a)
    fb = sum(len(r[0]) for r in b)
    for r in a:
        for x in r[0]:
            print("   sondrel false decode: %s" % (x,))
    print("%d noise slots: false decodes sondrel %d, jt9 %d; CPU seconds sondrel %.2f, jt9 %.2f" %
          (nslots, fa, fb, sum(r[1] for r in a), sum(r[1] for r in b)))
elif what == "snr":
    pts = frange(opt("--snr", "-24:0:3"))
    files, truth = [], []
    for snr in pts:
        for fi in range(3):
            d = new_dir("r%+05.1f_%d" % (snr, fi))
            m = rand_msg(fi)
            dt = [-0.2, 0.3, 0.7][fi]
            w = os.path.join(d, "x.wav")
            write(w, [signal(m, 700 + 600 * fi, dt, gen, d)], [snr])
            files.append(w)
            truth.append((snr, dt, m))
    a, b = both(files)
    print("\n%7s %6s %8s %8s %8s %8s" % ("sent", "DT", "ours", "DT", "jt9", "DT"))
    for (snr, dt, m), (ra, _, _), (rb, _) in zip(truth, a, b):
        x = [r for r in ra if r[3] == m]
        y = [r for r in rb if r[3] == m]
        print("%7.1f %6.2f %8s %8s %8s %8s" % (snr, dt, x[0][0] if x else "-", x[0][1] if x else "-",
                                            y[0][0] if y else "-", y[0][1] if y else "-"))
