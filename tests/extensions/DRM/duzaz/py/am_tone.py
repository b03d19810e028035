#!/usr/bin/python3
"""Tone measurement of demodulated audio for the AM road tests.

Usage: am_tone.py FILE RATE [PROBE_HZ ...]. FILE holds little-endian int16 mono samples.
Prints the strongest tone's frequency above 150 Hz (Hann window, parabolic interpolation
on the log magnitude), then the level in dB of the strongest bin within 10 Hz of each probe
frequency, all on one line."""
import sys

import numpy as np


def main():
    x = np.fromfile(sys.argv[1], dtype="<i2").astype(np.float64)
    rate = float(sys.argv[2])
    probes = [float(a) for a in sys.argv[3:]]
    x = x - x.mean()
    w = np.hanning(len(x))
    X = np.abs(np.fft.rfft(x * w)) + 1e-12
    df = rate / len(x)
    lo = int(150 / df)
    k = lo + int(np.argmax(X[lo:-1]))
    a, b, c = np.log(X[k - 1:k + 2])
    d = a - 2 * b + c
    p = 0.5 * (a - c) / d if d != 0 else 0.0  # silence: no peak to refine
    out = [(k + p) * df]
    for f in probes:
        i0, i1 = max(int((f - 10) / df), 0), int((f + 10) / df) + 1
        out.append(20 * np.log10(X[i0:i1].max()))
    print(" ".join(repr(float(v)) for v in out))


main()
