#!/usr/bin/python3
"""FAX decoder against a plain reference demodulator, on the same recordings, over SNR.

The transmission comes from our own generator (tests/extensions/py/fax_gen.py: IOC 576 at
--lpm, start tone, phasing, a test picture, stop tone); white Gaussian noise band-limited to
300..3300 Hz is mixed in numpy at each SNR (signal power over the noise in those 3 kHz),
with a seed of its own for each of --pictures transmissions a point. build/fax_decode
decodes each file as the server would (it finds the start and the phasing itself). The
reference, written here: the analytic signal band-limited to 1000..2800 Hz, its
instantaneous frequency from the phase step, 1500..2300 Hz to black..white, each line (at
the true line start) averaged into 1024 columns. Printed per point: the mean PSNR of each
against the sent picture, and the CPU seconds of our decoder.

  fax_sweep.py [--snr 20,15,10,5] [--pictures 20] [--lpm 120] [--lines 60] [--build DIR]
  fax_sweep.py --file FILE.wav [--lpm 120]      decode any recording to FILE.pgm
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH = 1024


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float), w.getframerate()


def write_wav(path, x, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(np.round(x), -32767, 32767).astype("<i2").tobytes())


def read_pgm(path):
    with open(path, "rb") as f:
        b = f.read()
    head = b.split(b"\n", 1)
    _, w, h, _ = head[0].split()
    return np.frombuffer(head[1], dtype=np.uint8).reshape(int(h), int(w)).astype(float)


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def add_noise(x, rate, snr_db, rng):
    n = rng.normal(0, 1, len(x))
    spec = np.fft.rfft(n)
    f = np.fft.rfftfreq(len(n), 1 / rate)
    spec[(f < 300) | (f > 3300)] = 0
    n = np.fft.irfft(spec, len(n))
    n *= np.sqrt(np.mean(x ** 2) / np.mean(n ** 2) / 10 ** (snr_db / 10))
    y = x + n
    return y * min(1.0, 0.9 * 32767 / np.max(np.abs(y)))


def columns(v, size):
    """A line of `size` values to WIDTH column means (each column's samples)."""
    edges = (np.arange(WIDTH + 1) * size) // WIDTH
    c = np.cumsum(np.concatenate([[0.0], v]))
    return (c[edges[1:]] - c[edges[:-1]]) / np.maximum(edges[1:] - edges[:-1], 1)


def reference(x, rate, lpm, image_start, lines):
    spec = np.fft.fft(x)
    f = np.fft.fftfreq(len(x), 1 / rate)
    spec[(f < 1000) | (f > 2800)] = 0  # positive frequencies only: the analytic signal
    z = np.fft.ifft(spec)
    inst = np.angle(z[1:] * np.conj(z[:-1])) * rate / (2 * np.pi)
    v = np.clip((np.concatenate([[1900.0], inst]) - 1500) / 800 * 255, 0, 255)
    size = int(rate * 60 / lpm)
    rows = [columns(v[image_start + y * size:image_start + (y + 1) * size], size) for y in range(lines)]
    return np.array(rows)


def psnr(mse):
    return 10 * np.log10(255.0 ** 2 / max(mse, 1e-9))


def ours(build, wav, lpm, tmp, sent, image_line, extra):
    pgm, rows = os.path.join(tmp, "o.pgm"), os.path.join(tmp, "o.rows")
    c0 = cpu_children()
    subprocess.run([os.path.join(build, "fax_decode"), "--lpm", str(lpm), "--rows", rows, wav, pgm] + extra, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu = cpu_children() - c0
    pic = read_pgm(pgm)
    line = np.loadtxt(rows, dtype=int, ndmin=1)
    best = None
    # The picture's first line lands a line or two after the image starts (the row that a
    # line completes), whatever phasing found.
    for d in range(image_line - 3, image_line + 4):
        y = line - d
        ok = (y >= 0) & (y < len(sent))
        if ok.sum() < 0.4 * len(sent):
            continue
        mse = np.mean((pic[ok] - sent[y[ok]]) ** 2)
        if best is None or mse < best:
            best = mse
    return (psnr(best) if best is not None else 0.0), cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--snr", default="20,15,10,5")
    ap.add_argument("--pictures", type=int, default=20)
    ap.add_argument("--lpm", type=int, default=120)
    ap.add_argument("--lines", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--file")
    ap.add_argument("--filter", type=int, help="our FIR coefficient set (default: the server's)")
    ap.add_argument("--debug", action="store_true", help="ours without vertical scaling: every line a row")
    a = ap.parse_args()
    if a.file:
        out = os.path.splitext(a.file)[0] + ".pgm"
        subprocess.run([os.path.join(a.build, "fax_decode"), "--lpm", str(a.lpm), a.file, out], check=True)
        print(out)
        return 0
    tmp = tempfile.mkdtemp(prefix="fax-sweep-")
    clean = os.path.join(tmp, "clean.wav")
    sent_pgm = os.path.join(tmp, "sent.pgm")
    p = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "extensions", "py", "fax_gen.py"), clean,
                        "--lpm", str(a.lpm), "--lines", str(a.lines), "--pgm", sent_pgm], capture_output=True, text=True,
                       check=True)
    info = json.loads(p.stdout.strip().splitlines()[-1])
    x, rate = read_wav(clean)
    sent = read_pgm(sent_pgm)
    size = int(rate * 60 / a.lpm)
    image_start = info["sections"]["image"][0]
    rng = np.random.default_rng(a.seed)
    print("%d lpm, %d lines, %d pictures a point; SNR in 300..3300 Hz" % (a.lpm, a.lines, a.pictures))
    print("%5s | %10s %10s %8s | %8s" % ("snr", "ours PSNR", "ref PSNR", "ours-ref", "cpu s"))
    for snr in [float(s) for s in a.snr.split(",")]:
        po, pr, cpu = [], [], 0.0
        for i in range(a.pictures):
            y = add_noise(x, rate, snr, rng)
            wav = os.path.join(tmp, "n.wav")
            write_wav(wav, y, rate)
            q, c = ours(a.build, wav, a.lpm, tmp, sent, image_start // size, (["--debug"] if a.debug else []) + (["--filter", str(a.filter)] if a.filter is not None else []))
            po.append(q)
            cpu += c
            ref = reference(y, rate, a.lpm, image_start, a.lines)
            pr.append(psnr(np.mean((ref - sent) ** 2)))
        print("%5.0f | %9.2f  %9.2f  %+7.2f  | %8.2f" % (snr, np.mean(po), np.mean(pr), np.mean(po) - np.mean(pr), cpu),
              flush=True)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
