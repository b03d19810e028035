#!/usr/bin/python3
"""ALE 2G decoder over SNR and tuning offset, on calls of our own generator (tools/ale_gen.py:
8-FSK at 125 baud from the published word format, white Gaussian noise mixed in numpy at the
tones' power over the noise in 3 kHz).

Each file holds one call "TO:AAA TO:AAA TIS:BBB" between random call signs; it counts when
build/ale_decode shows "[From: BBB] [To: AAA]". The tones are placed as the panel tunes: the
channel's tones at 750..2500 Hz, the dial --dial kHz above the channel, so the decoder sees
them at 750 - 1000 x dial + offset Hz.

  ale_sweep.py [--snr -9,-6,-3,0] [--offset -80,0,80] [--dial 0.69] [--calls 20] [--build DIR]
  ale_sweep.py --file FILE.wav      the event lines of any 12 kHz recording
"""
import argparse
import os
import resource
import shutil
import string
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def passband(wav, lo, hi):
    """The receiver's audio passband (the panel's 50..2100 Hz in USB): what lies outside,
    a tone pushed below the dial included, is not heard."""
    with wave.open(wav) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1 / rate)
    spec[(f < lo) | (f > hi)] = 0
    y = np.fft.irfft(spec, len(x))
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(np.round(y), -32767, 32767).astype("<i2").tobytes())


def decode(build, wav):
    p = subprocess.run([os.path.join(build, "ale_decode"), wav], capture_output=True, text=True)
    return p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--snr", default="-9,-6,-3,0")
    ap.add_argument("--offset", default="-80,0,80")
    ap.add_argument("--dial", type=float, default=0.69, help="the panel's dial offset, kHz")
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--file")
    a = ap.parse_args()
    if a.file:
        print(decode(a.build, a.file), end="")
        return 0
    rng = np.random.default_rng(a.seed)
    tmp = tempfile.mkdtemp(prefix="ale-sweep-")
    offsets = [float(o) for o in a.offset.split(",")]
    snrs = [float(s) for s in a.snr.split(",")]
    print("dial %.3f kHz above the channel: tone 0 at %.0f Hz; %d calls a point; SNR in 3 kHz" % (
        a.dial, 750 - 1000 * a.dial, a.calls))
    print("%6s " % "snr" + " ".join("%10s" % ("%+.0f Hz" % o) for o in offsets))
    cpu = audio = 0.0
    for snr in snrs:
        row = []
        for off in offsets:
            ok = 0
            for i in range(a.calls):
                to, tis = ("".join(rng.choice(list(string.ascii_uppercase), 3)) for _ in range(2))
                wav = os.path.join(tmp, "c.wav")
                base = 750 - 1000 * a.dial + off
                subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tools", "ale_gen.py"), wav,
                                "--base", "%.2f" % base, "--low-cut", "50", "--snr", str(snr), "--seed", str(int(rng.integers(1 << 30))),
                                "--tx", "TO:%s TO:%s TIS:%s" % (to, to, tis)], check=True, stdout=subprocess.DEVNULL)
                passband(wav, 50, 2100)
                c0 = cpu_children()
                out = decode(a.build, wav)
                cpu += cpu_children() - c0
                audio += os.path.getsize(wav) / 24000
                ok += ("[From: %s] [To: %s]" % (tis, to)) in out
            row.append(ok)
        print("%6.0f " % snr + " ".join("%7d/%-2d" % (k, a.calls) for k in row), flush=True)
    print("decoder cpu %.2f s for %.0f s of audio" % (cpu, audio))
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
