#!/usr/bin/env python3
"""An SSTV transmission of a test picture of our own (eight colour bars), from the published
mode timings: the VIS header (leader 1900 Hz 300 ms, break 1200 Hz 10 ms, leader 300 ms,
start bit 1200 Hz 30 ms, seven data bits least significant first and an even parity bit,
1100 Hz for 1 and 1300 Hz for 0, 30 ms each, stop bit 1200 Hz 30 ms), the picture lines
with 1200 Hz sync and 1500 (black) to 2300 Hz (white) video, and optionally an FSK
identification (1900 Hz for 0, 2100 Hz for 1, 22 ms a bit: 0x20 and 0x2A, then each
character minus 0x20, six bits least significant first, ended by 0x01).

  sstv_gen.py OUT.wav --mode M1|S1|R36|PD120 [--lead S] [--shift HZ] [--clock-ppm PPM]
              [--fsk TEXT] [--snr DB] [--vis CODE] [--parity even|odd] [--lines N] [--ppm PICTURE.ppm]

--clock-ppm makes the transmitter's clock that much fast (its timing shrinks); --ppm writes
the sent picture (RGB, width x lines).
"""
import argparse, sys, wave
import numpy as np

# name: (VIS code, width, lines)
MODES = {"M1": (0x2C, 320, 256), "S1": (0x3C, 320, 256), "R36": (0x08, 320, 240), "PD120": (0x5F, 640, 496)}
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def picture(w, h):
    img = np.zeros((h, w, 3))
    for x in range(w):
        img[:, x] = BARS[x * 8 // w]
    # A grey band over the lowest eighth, so that rows differ top to bottom.
    img[h * 7 // 8:, :] = 128
    return img


def yuv(rgb):
    """Studio-range Y, R-Y, B-Y of the Robot and PD modes (ITU-R BT.601)."""
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    y = 16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256
    ry = 128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256
    by = 128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256
    return y, ry, by


class Tx:
    def __init__(self, rate, clock, shift):
        self.rate, self.clock, self.shift = rate, clock, shift
        self.freq = []  # (frequency, seconds)

    def tone(self, f, s):
        self.freq.append((f + self.shift, s / self.clock))

    def scan(self, values, s):
        """A video scan of len(values) pixels over s seconds."""
        px = s / len(values) / self.clock
        f = 1500 + 800 * np.clip(np.asarray(values, float), 0, 255) / 255 + self.shift
        self.freq.extend(zip(f.tolist(), [px] * len(f)))

    def audio(self):
        # The frequency of each sample, then a continuous phase.
        ends = np.cumsum([s for _, s in self.freq])
        n = int(ends[-1] * self.rate)
        t = (np.arange(n) + 0.5) / self.rate
        idx = np.minimum(np.searchsorted(ends, t), len(self.freq) - 1)
        f = np.array([f for f, _ in self.freq])[idx]
        return 0.5 * np.sin(2 * np.pi * np.cumsum(f) / self.rate)


def vis(tx, code, parity):
    tx.tone(1900, 0.3)
    tx.tone(1200, 0.01)
    tx.tone(1900, 0.3)
    tx.tone(1200, 0.03)
    ones = 0
    for i in range(7):
        bit = (code >> i) & 1
        ones += bit
        tx.tone(1100 if bit else 1300, 0.03)
    p = ones & 1 if parity == "even" else 1 - (ones & 1)
    tx.tone(1100 if p else 1300, 0.03)
    tx.tone(1200, 0.03)


def lines(tx, mode, img):
    h, w = img.shape[:2]
    if mode == "M1":
        for y in range(h):
            tx.tone(1200, 0.004862)
            tx.tone(1500, 0.000572)
            for c in (1, 2, 0):  # green, blue, red
                tx.scan(img[y, :, c], 0.146432)
                tx.tone(1500, 0.000572)
    elif mode == "S1":
        tx.tone(1200, 0.009)  # the first line's sync
        for y in range(h):
            tx.tone(1500, 0.0015)
            tx.scan(img[y, :, 1], 0.138240)
            tx.tone(1500, 0.0015)
            tx.scan(img[y, :, 2], 0.138240)
            tx.tone(1200, 0.009)
            tx.tone(1500, 0.0015)
            tx.scan(img[y, :, 0], 0.138240)
    elif mode == "R36":
        Y, RY, BY = yuv(img)
        for y in range(h):
            tx.tone(1200, 0.009)
            tx.tone(1500, 0.003)
            tx.scan(Y[y], 0.088)
            even = y % 2 == 0
            tx.tone(1500 if even else 2300, 0.0045)  # the separator tells R-Y lines from B-Y lines
            tx.tone(1900, 0.0015)
            tx.scan(RY[y] if even else BY[y], 0.044)
    elif mode == "PD120":
        Y, RY, BY = yuv(img)
        for y in range(0, h, 2):
            tx.tone(1200, 0.020)
            tx.tone(1500, 0.00208)
            tx.scan(Y[y], 0.1216)
            tx.scan((RY[y] + RY[y + 1]) / 2, 0.1216)
            tx.scan((BY[y] + BY[y + 1]) / 2, 0.1216)
            tx.scan(Y[y + 1], 0.1216)


def fsk(tx, text):
    bits = []
    for v in [0x20, 0x2A] + [ord(c) - 0x20 for c in text] + [0x01]:
        bits += [(v >> i) & 1 for i in range(6)]
    for b in bits:
        tx.tone(2100 if b else 1900, 0.022)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--mode", required=True, choices=MODES)
    ap.add_argument("--lead", type=float, default=0.5)
    ap.add_argument("--shift", type=float, default=0)
    ap.add_argument("--clock-ppm", type=float, default=0)
    ap.add_argument("--fsk")
    ap.add_argument("--snr", type=float)
    ap.add_argument("--vis", type=lambda s: int(s, 0))
    ap.add_argument("--parity", default="even")
    ap.add_argument("--rate", type=int, default=12000)
    ap.add_argument("--ppm")
    ap.add_argument("--lines", type=int, help="send only this many picture lines")
    a = ap.parse_args()
    code, w, h = MODES[a.mode]
    img = picture(w, h)
    tx = Tx(a.rate, 1 + a.clock_ppm * 1e-6, a.shift)
    tx.freq.append((0, a.lead))
    vis(tx, a.vis if a.vis is not None else code, a.parity)
    lines(tx, a.mode, img[:a.lines] if a.lines else img)
    if a.fsk:
        tx.tone(1900, 0.3)
        fsk(tx, a.fsk)
    tx.freq.append((0, 0.5))
    x = tx.audio()
    # Silence where the frequency is 0 (the lead and the tail).
    ends = np.cumsum([s for _, s in tx.freq])
    lead_n, tail_n = int(a.lead * a.rate), int(0.5 * a.rate)
    x[:lead_n] = 0
    x[len(x) - tail_n:] = 0
    if a.snr is not None:
        rng = np.random.default_rng(2)
        noise = rng.normal(0, 1, len(x))
        spectrum = np.fft.rfft(noise)
        fr = np.fft.rfftfreq(len(noise), 1 / a.rate)
        spectrum[(fr < 300) | (fr > 3300)] = 0
        noise = np.fft.irfft(spectrum, len(noise))
        noise *= np.sqrt(0.125 / np.mean(noise ** 2) / 10 ** (a.snr / 10))
        x = x + noise
        x *= 0.9 / max(0.9, np.max(np.abs(x)))
    pcm = np.clip(np.round(x * 32767), -32767, 32767).astype("<i2")
    with wave.open(a.out, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(a.rate)
        f.writeframes(pcm.tobytes())
    if a.ppm:
        with open(a.ppm, "wb") as p:
            p.write(b"P6 %d %d 255\n" % (w, h))
            p.write(np.round(img).astype(np.uint8).tobytes())
    print("%s vis 0x%02x %dx%d %.3f s picture from %.4f s" % (a.mode, code, w, h, len(pcm) / a.rate,
                                                             a.lead + 0.91 / tx.clock))


if __name__ == "__main__":
    sys.exit(main())
