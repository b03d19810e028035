#!/usr/bin/env python3
"""Independent reference computations for the DSP block tests (numpy/scipy, audioop).

Usage: dsp_ref.py COMMAND DIR [args...]; inputs and outputs are raw little-endian files in DIR:
float32 in, float64 out (int16 / uint8 where named)."""
import os
import sys
import warnings

import numpy as np
from scipy import signal

warnings.filterwarnings("ignore", category=DeprecationWarning)


def rd(d, name, dt=np.float32):
    return np.fromfile(os.path.join(d, name), dtype=dt)


def wr(d, name, a, dt=np.float64):
    np.asarray(a, dtype=dt).tofile(os.path.join(d, name))


def main():
    cmd, d, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if cmd == "fft":  # complex x -> X (numpy)
        x = rd(d, "x").astype(np.float64)
        z = x[0::2] + 1j * x[1::2]
        X = np.fft.ifft(z) if args and args[0] == "inv" else np.fft.fft(z)
        wr(d, "y", np.column_stack([X.real, X.imag]).ravel())
    elif cmd == "window":  # 513-point symmetric windows of the passband filter
        t = int(args[0])
        M = 513
        if t in (-1, 0):
            w = signal.windows.nuttall(M, sym=True)  # scipy's "nuttall" is the Blackman-Nuttall form
        elif t == 1:
            w = signal.windows.blackmanharris(M, sym=True)
        elif t == 2:
            w = signal.windows.general_cosine(M, [0.355768, 0.487396, 0.144232, 0.012604], sym=True)
        elif t == 3:
            w = signal.windows.hann(M, sym=True)
        else:
            w = signal.windows.hamming(M, sym=True)
        wr(d, "y", w)
    elif cmd == "bandpass_taps":  # lo hi rate window -> complex taps of the 513-tap design
        lo, hi, rate, t = float(args[0]), float(args[1]), float(args[2]), args[3]
        B = (hi - lo) / rate
        w0 = np.pi * (lo + hi) / rate
        m = np.arange(513) - 256
        w = rd(d, "win").astype(np.float64) if t == "file" else None
        h = B * np.sinc(B * m) * w
        h = h / h.sum()  # unity gain at the passband's centre
        h = h * np.exp(1j * w0 * m)
        wr(d, "y", np.column_stack([h.real, h.imag]).ravel())
    elif cmd == "response":  # complex taps (float64 pairs in 'h') -> |H| in dB on a grid of frequencies
        h = rd(d, "h", np.float64)
        z = h[0::2] + 1j * h[1::2]
        rate = float(args[0])
        f = rd(d, "f", np.float64)
        w, H = signal.freqz(z, 1, worN=2 * np.pi * f / rate)
        wr(d, "y", 20 * np.log10(np.abs(H) + 1e-30))
    elif cmd == "convolve":  # complex x, complex h (float64) -> full convolution, first len(x)
        x = rd(d, "x").astype(np.float64)
        zx = x[0::2] + 1j * x[1::2]
        h = rd(d, "h", np.float64)
        zh = h[0::2] + 1j * h[1::2]
        y = np.convolve(zx, zh)[: len(zx)]
        wr(d, "y", np.column_stack([y.real, y.imag]).ravel())
    elif cmd == "firwin":  # ntaps fc_hz fs beta kind(lp|hp) scale
        n, fc, fs, beta, kind, scale = int(args[0]), float(args[1]), float(args[2]), float(args[3]), args[4], float(args[5])
        h = signal.firwin(n, fc, window=("kaiser", beta), pass_zero=(kind == "lp"), scale=False, fs=fs)
        wr(d, "y", h * scale)
    elif cmd == "lfilter":  # b in 'b', a in 'a' (float64), x float32 -> y
        b = rd(d, "b", np.float64)
        a = rd(d, "a", np.float64)
        x = rd(d, "x").astype(np.float64)
        wr(d, "y", signal.lfilter(b, a, x))
    elif cmd == "rbj":  # kind f Q fs -> b0 b1 b2 a1 a2 from the cookbook
        kind, f, Q, fs = args[0], float(args[1]), float(args[2]), float(args[3])
        w = 2 * np.pi * f / fs
        al = np.sin(w) / (2 * Q)
        cw = np.cos(w)
        if kind == "lp":
            b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        elif kind == "hp":
            b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
        elif kind == "bp":
            b = [al, 0, -al]
        else:
            b = [1, -2 * cw, 1]
        a = [1 + al, -2 * cw, 1 - al]
        b = np.array(b) / a[0]
        a = np.array(a) / a[0]
        _, H = signal.freqz(b, a, worN=2 * np.pi * np.array([f]) / fs)
        wr(d, "y", [b[0], b[1], b[2], a[1], a[2], abs(H[0])])
    elif cmd == "adpcm_audio":  # our bytes (low nibble first) -> audioop's decode, int16
        import audioop
        data = rd(d, "x", np.uint8)
        swapped = ((data & 0x0F) << 4) | (data >> 4)  # audioop takes the first sample in the high nibble
        out, _ = audioop.adpcm2lin(swapped.astype(np.uint8).tobytes(), 2, None)
        wr(d, "y", np.frombuffer(out, dtype=np.int16), np.int16)
    elif cmd == "adpcm_wf":  # plain IMA decoder with 0..255 limits
        data = rd(d, "x", np.uint8)
        table = ima_steps()
        adj = [-1, -1, -1, -1, 2, 4, 6, 8] * 2
        idx, prev, out = 0, 0, []
        for b in data:
            for code in (b & 0xF, b >> 4):
                st = table[idx]
                diff = st >> 3
                if code & 4:
                    diff += st
                if code & 2:
                    diff += st >> 1
                if code & 1:
                    diff += st >> 2
                prev = prev - diff if code & 8 else prev + diff
                prev = max(0, min(255, prev))
                idx = max(0, min(88, idx + adj[code]))
                out.append(prev)
        wr(d, "y", out, np.uint8)
    elif cmd == "specnr_learn":  # int16 x, gain -> windowed overlap-add resynthesis, rounded
        x = rd(d, "x", np.int16).astype(np.float64)
        gain = float(args[0])
        W = np.sin(np.pi * np.arange(256) / 255)
        win = W[np.arange(512) >> 1]
        win[0] = 0
        prev = np.full(256, 0.0)
        ov = np.zeros(256)
        out = []
        for h in range(len(x) // 256):
            new = x[h * 256:(h + 1) * 256]
            frame = np.concatenate([prev, new]) * win
            prev = new
            y = np.real(np.fft.ifft(np.fft.fft(frame))) * win
            out.append(np.round((y[:256] + ov) * gain))
            ov = y[256:]
        wr(d, "y", np.concatenate(out))
    elif cmd == "tone_fit":  # float32 x, fs, hz -> [amplitude, dc, residual power / tone power in dB]
        x = rd(d, "x").astype(np.float64)
        fs, hz = float(args[0]), float(args[1])
        t = np.arange(len(x)) / fs
        A = np.column_stack([np.cos(2 * np.pi * hz * t), np.sin(2 * np.pi * hz * t), np.ones(len(x))])
        c, *_ = np.linalg.lstsq(A, x, rcond=None)
        r = x - A @ c
        amp = np.hypot(c[0], c[1])
        wr(d, "y", [amp, c[2], 10 * np.log10(np.mean(r ** 2) / (amp ** 2 / 2))])
    else:
        sys.exit("unknown command " + cmd)


def ima_steps():
    # The IMA step table as audioop uses it: from state (-32768, idx) code 4 moves the prediction by
    # step + step / 8 (integer shift), which grows strictly with step and so pins it.
    import audioop
    steps = []
    for idx in range(89):
        out, _ = audioop.adpcm2lin(bytes([0x40]), 2, (-32768, idx))
        v = int(np.frombuffer(out, dtype=np.int16)[0]) + 32768
        s = 1
        while s + (s >> 3) < v:
            s += 1
        steps.append(s)
    return steps


if __name__ == "__main__":
    main()
