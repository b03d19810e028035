#!/usr/bin/python3
"""Makes the FT8 extension's test recording from Debian's ft8sim (wsjtx).

    make_ft8_test.py OUT [--wav] [--seed N]

OUT is a Sun audio file (big-endian 16-bit mono, 12 kHz) as the extension maps it as
"FT8.test.au"; with --wav a WAV file of the same audio (a scene "file" signal plays it).
The first sample is the start of a 15 s slot: ft8sim puts a transmission with DT 0 at 0.5 s,
where a decoder expects it. A few stations at different audio frequencies and SNRs, mixed
into seeded white noise, so the same file comes out on every run.
"""
import os
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 12000
SLOT = 15
# (message, audio Hz, DT s, SNR dB in 2500 Hz)
STATIONS = [
    ("CQ K1ABC FN42", 600, 0.0, -8),
    ("CQ DL1ABC JO62", 1000, 0.1, -10),
    ("W9XYZ K1ABC -11", 1400, 0.0, -12),
    ("CQ OK2XYZ JN79", 1800, 0.2, -9),
    ("G4ABC VK2DEF QF56", 2200, 0.0, -11),
]


def ft8sim(tmp, msg, f0, dt):
    subprocess.run(["ft8sim", msg, "%.1f" % f0, "%.2f" % dt, "0", "0", "1", "99"], cwd=tmp, check=True,
                   stdout=subprocess.DEVNULL)
    with wave.open(os.path.join(tmp, "000000_000001.wav")) as w:
        s = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    return s / max(1.0, np.sqrt(np.mean(s[s != 0] ** 2)))  # unit RMS while it sends


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    out = args[0]
    as_wav = "--wav" in args
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 1
    n = RATE * SLOT
    sigma = 300.0  # noise RMS over the whole 6 kHz band
    mix = np.random.default_rng(seed).normal(0, sigma, n)
    with tempfile.TemporaryDirectory() as tmp:
        for msg, f0, dt, snr in STATIONS:
            s = ft8sim(tmp, msg, f0, dt)[:n]
            # SNR in 2500 Hz: the noise power in that band is sigma^2 * 2500 / 6000.
            amp = np.sqrt(sigma * sigma * 2500 / 6000 * 10 ** (snr / 10))
            mix[: len(s)] += amp * s
    pcm = np.clip(np.round(mix), -32767, 32767).astype(np.int16)
    if as_wav:
        with wave.open(out, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.astype("<i2").tobytes())
    else:
        with open(out, "wb") as f:
            f.write(b".snd" + struct.pack(">IIIII", 32, len(pcm) * 2, 3, RATE, 1) + bytes(8))  # 8 bytes of annotation
            f.write(pcm.astype(">i2").tobytes())


if __name__ == "__main__":
    main()
