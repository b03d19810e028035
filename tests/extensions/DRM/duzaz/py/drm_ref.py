#!/usr/bin/python3
"""Reference values for the DRM receiver tests, from numpy, scipy, crcmod and datetime.

Usage: drm_ref.py OP FILE. FILE holds one whitespace-separated list of numbers per line
(the op's arguments); the answer is printed as numbers, one result per line. Lines that
are exactly "--" separate requests of the same op; their answers are separated alike."""
import datetime
import sys

import numpy as np


def groups(path):
    with open(path) as f:
        g = [[]]
        for line in f:
            if line.strip() == "--":
                g.append([])
            else:
                g[-1].append(np.array([float(t) for t in line.split()]))
        return g


def cplx(v):
    return v[0::2] + 1j * v[1::2]


def out(v):
    v = np.asarray(v)
    if np.iscomplexobj(v):
        v = np.column_stack([v.real, v.imag]).ravel()
    print(" ".join(repr(float(x)) for x in np.ravel(v)))


def main():
    op, path = sys.argv[1], sys.argv[2]
    for i, a in enumerate(groups(path)):
        if i:
            print("--")
        answer(op, a)


def answer(op, a):
    if op in ("crc8", "crc16"):
        import crcmod
        import crcmod.predefined
        # CRC-8/SAE-J1850 and CRC-16/GENIBUS
        f = (crcmod.mkCrcFun(0x11D, initCrc=0xFF ^ 0xFF, rev=False, xorOut=0xFF) if op == "crc8"
             else crcmod.predefined.mkCrcFun("crc-16-genibus"))
        for msg in a:
            print(f(bytes(int(x) for x in msg)))
        return
    # scipy only for the ops that need it: its import is the slow part of a run.
    if op in ("window", "lfilter", "firwin", "levinson", "kaiser", "toeplitz_c"):
        from scipy import linalg, signal
    if op == "window":  # kind code, N
        kind, n = int(a[0][0]), int(a[0][1])
        w = [signal.windows.hann, signal.windows.hamming, signal.windows.triang,
             signal.windows.nuttall][kind](n, sym=True)
        out(w)
    elif op == "lfilter":  # b / a / x
        out(signal.lfilter(a[0], a[1], a[2]))
    elif op == "firwin":  # N fc / window
        n, fc = int(a[0][0]), a[0][1]
        out(signal.firwin(n, fc, window="boxcar", scale=False) * a[1])
    elif op == "decim":  # h (complex) / x (complex) / D
        h, x, d = cplx(a[0]), cplx(a[1]), int(a[2][0])
        out(np.convolve(x, h, mode="valid")[::d])
    elif op == "levinson":  # r / b
        out(linalg.solve_toeplitz(a[0], a[1]))
    elif op == "i0":  # x values
        out(np.i0(a[0]))
    elif op == "kaiser":  # N beta
        out(signal.windows.kaiser(int(a[0][0]), a[0][1], sym=True))
    elif op == "toeplitz_c":  # r (complex) / b (complex): the Hermitian system with first column r
        r, b = cplx(a[0]), cplx(a[1])
        out(linalg.solve_toeplitz((r, np.conj(r)), b))
    elif op == "eig":  # n, then the symmetric matrix row by row: the dominant eigenvector, max-abs 1
        n = int(a[0][0])
        w, v = np.linalg.eigh(a[1].reshape(n, n))
        x = v[:, np.argmax(np.abs(w))]
        out(x / x[np.argmax(np.abs(x))])
    elif op == "slope":  # x / y
        out(np.polyfit(a[0], a[1], 1)[0])
    elif op == "fft":  # kind, then the input: 0 fft, 1 ifft (complex), 2 rfft (real), 3 irfft (complex bins)
        kind, x = int(a[0][0]), a[1]
        out([np.fft.fft, np.fft.ifft, np.fft.rfft, lambda v: np.fft.irfft(v, 2 * len(v) - 2)][kind](
            x if kind == 2 else cplx(x)))
    elif op == "gain_db":  # complex impulse response / frequencies as fractions of the rate
        h = cplx(a[0])
        for f in a[1]:
            g = np.abs(np.sum(h * np.exp(-2j * np.pi * f * np.arange(len(h)))))
            print(20 * np.log10(max(g, 1e-30)))
    elif op == "mjd":  # first last: year month day per MJD
        base = datetime.date(1858, 11, 17)
        for m in range(int(a[0][0]), int(a[0][1]) + 1):
            d = base + datetime.timedelta(days=m)
            print(d.year, d.month, d.day)
    elif op == "tone_levels":  # rate / interleaved complex samples / frequencies: level in dB of each, Hann window
        rate, x = a[0][0], cplx(a[1])
        w = np.hanning(len(x))
        t = np.arange(len(x)) / rate
        for f in a[2]:
            v = np.abs(np.sum(x * w * np.exp(-2j * np.pi * f * t))) / np.sum(w)
            print(20 * np.log10(max(v, 1e-30)))
    elif op == "sched_active":  # day mask, start minute, duration / UTC times: 1 when the weekly slot is on
        mask, start, dur = (int(x) for x in a[0])
        for t in a[1]:
            d = datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc)
            w = d.weekday() * 1440 + d.hour * 60 + d.minute
            on = dur == 0
            for day in range(7):
                if mask & (0x40 >> day):
                    b = start + day * 1440
                    e = b + dur
                    on = on or b <= w <= e or (e > 10080 and w < e - 10080)
            print(int(on))
    elif op == "sched_events":  # now / seconds of the day, frequency pairs: the next time of each, in order
        now = datetime.datetime.fromtimestamp(int(a[0][0]), datetime.timezone.utc)
        midnight = now.replace(hour=0, minute=0, second=0)
        ev = {}
        for k, f in zip(a[1][0::2], a[1][1::2]):
            t = midnight + datetime.timedelta(seconds=int(k))
            if t < now:
                t += datetime.timedelta(days=1)
            ev[int(t.timestamp())] = int(f)
        for t in sorted(ev):
            print(t, ev[t])
    else:
        sys.exit("unknown op " + op)


if __name__ == "__main__":
    main()
