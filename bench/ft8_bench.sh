#!/usr/bin/env bash
# FT8/FT4 decoder beside jt9 on the same recording: decodes and CPU seconds of each.
#   bash bench/ft8_bench.sh [BUILD] [FILE.wav [--ft4]]
# Without a file it makes a busy slot (24 ft8sim signals from -3 to -21 dB mixed by sox -m
# into white noise), lists the decodes per SNR band beside jt9's, and measures the time from
# the slot's last sample to its last result line with a decoder on 1 and on 8 channels.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
[ -x "$build/ft8_decode" ] || { echo "build $build/ft8_decode first (SONDREL_TARGETS=ft8_decode bash scripts/build.sh)"; exit 1; }
for t in ft8sim jt9 sox python3; do
    command -v $t >/dev/null || { echo "$t is missing (apt-get install wsjtx sox python3)"; exit 1; }
done
exec python3 - "$build/ft8_decode" "$@" <<'EOF'
import os, random, re, resource, subprocess, sys, tempfile

decoder = sys.argv[1]
args = sys.argv[2:]
ft4 = "--ft4" in args
files = [a for a in args if a != "--ft4"]


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def ours(wav, chans=1):
    c0 = cpu_children()
    p = subprocess.run([decoder] + (["--ft4"] if ft4 else []) + ["--channels", str(chans), wav],
                       capture_output=True, text=True, check=True)
    lines = [l for l in p.stdout.splitlines() if l.strip()]
    return lines, cpu_children() - c0, p.stderr.strip()


def jt9(wav):
    d = os.path.dirname(os.path.abspath(wav))
    c0 = cpu_children()
    p = subprocess.run(["jt9", "-5" if ft4 else "-8", "-d", "3", os.path.abspath(wav)], cwd=d,
                       capture_output=True, text=True)
    lines = [l.rstrip() for l in p.stdout.splitlines() if re.match(r"^\d{6}\s", l)]
    return lines, cpu_children() - c0


def text_of(line):
    return " ".join(line.split()[5:]).replace("&lt;", "<").replace("&gt;", ">")


def side_by_side(wav):
    a, ca, info = ours(wav)
    b, cb = jt9(wav)
    print("== sondrel (%d decodes, %.3f CPU s; %s)" % (len(a), ca, info))
    for l in a:
        print("   " + l)
    print("== jt9 %s -d 3 (%d decodes, %.3f CPU s)" % ("-5" if ft4 else "-8", len(b), cb))
    for l in b:
        print("   " + l)
    return a, ca, b, cb


if files:
    side_by_side(files[0])
    sys.exit(0)

import struct
import wave

tmp = tempfile.mkdtemp(prefix="ft8_bench.")
rng = random.Random(5)
n = 24
letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
grids = ["FN42", "EN37", "JO22", "IO91", "KN08", "PM95", "QF22", "GG66", "DM79", "EM12", "FM18", "JN58"]
freqs = [250 + 110 * i for i in range(n)]
rng.shuffle(freqs)
truth = []
noise_sigma = 0.02  # of full scale; its power in 2500 Hz is the SNR reference
ref = noise_sigma ** 2 * 2500 / 6000
mix = ["sox", "-m"]
for i in range(n):
    snr = round(-3 - 18 * i / (n - 1))
    c1 = "K%d%s" % (i % 10, "".join(rng.choice(letters) for _ in range(3)))
    c2 = "W%d%s" % ((i + 3) % 10, "".join(rng.choice(letters) for _ in range(3)))
    msg = "%s %s %s" % (c1, c2, grids[i % len(grids)]) if i % 3 else "CQ %s %s" % (c2, grids[i % len(grids)])
    dt = round(rng.uniform(-0.5, 1.0), 2)
    subprocess.run(["ft8sim", msg, str(freqs[i]), str(dt), "0", "0", "1", "99"], cwd=tmp, check=True,
                   capture_output=True)
    f = os.path.join(tmp, "s%02d.wav" % i)
    os.rename(os.path.join(tmp, "000000_000001.wav"), f)
    amp = (2 * ref * 10 ** (snr / 10)) ** 0.5  # ft8sim's noise-free tone has amplitude 1
    mix += ["-v", "%.6f" % amp, f]
    truth.append((snr, msg, freqs[i], dt))
nrng = random.Random(1)
nf = os.path.join(tmp, "noise.wav")
with wave.open(nf, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(12000)
    w.writeframes(struct.pack("<180000h", *(max(-32767, min(32767, round(nrng.gauss(0, noise_sigma) * 32767)))
                                            for _ in range(180000))))
busy = os.path.join(tmp, "busy.wav")
subprocess.run(mix + ["-v", "1", nf, "-r", "12000", "-c", "1", "-b", "16", busy], check=True)
print("busy slot: %s (%d signals, -3..-21 dB)" % (busy, n))
a, ca, b, cb = side_by_side(busy)
got_a = {text_of(l) for l in a}
got_b = {" ".join(l.split()[5:]) for l in b}
print("\n%-12s %8s %8s %8s" % ("SNR band", "signals", "sondrel", "jt9"))
for lo, hi in [(-3, -9), (-10, -15), (-16, -18), (-19, -21)]:
    sel = [t for t in truth if hi <= t[0] <= lo]
    print("%-12s %8d %8d %8d" % ("%d..%d dB" % (lo, hi), len(sel), sum(t[1] in got_a for t in sel),
                                 sum(t[1] in got_b for t in sel)))
false_a = [t for t in got_a if t not in {x[1] for x in truth}]
print("false decodes: sondrel %d, jt9 %d" % (len(false_a), len([t for t in got_b if t not in {x[1] for x in truth}])))
print("CPU seconds: sondrel %.3f, jt9 %.3f (ratio %.2f)" % (ca, cb, ca / cb if cb else 0))
for chans in (1, 8):
    _, c, info = ours(busy, chans)
    print("%d channel%s: %s" % (chans, "" if chans == 1 else "s", info))
EOF
