#!/usr/bin/env python3
"""A weather-fax transmission of a test picture of our own, as a broadcast sends it.

IOC 576 (576 * pi = 1810 picture elements per line), frequency modulation of a 1900 Hz
sub-carrier, 1500 Hz black to 2300 Hz white; start tone (black/white at 300 Hz) for 5 s,
phasing for 30 s or 45 lines (black lines with a white pulse of 5 % of the line, centred on the line
start), the picture, the stop tone (450 Hz) for 5 s and 10 s of black.

  fax_gen.py OUT.wav [--lpm 120] [--lines 200] [--lead SECONDS] [--rate 12000]
             [--clock-ppm PPM] [--snr DB] [--phasing SECONDS] [--pgm PICTURE.pgm]
             [--no-stop]

--pgm writes the sent picture at 1024 columns (what the decoder should give back, line by
line); the last line printed is a JSON summary of the sections in samples.
"""
import argparse, json, sys, wave
import numpy as np

IOC_PIXELS = 1810
WIDTH = 1024


def picture(u, y):
    """Grey value 0..255 at u in [0, 1) across the line, picture line y."""
    v = np.where(u < 0.5, u * 2 * 255, 0.0)  # left half: a ramp black to white
    bars = (np.floor((u - 0.5) * 16) % 2) * 200 + 30  # right half: eight wide bars
    v = np.where(u >= 0.5, bars, v)
    band = (y // 40) % 4 == 3  # every fourth band of 40 lines: one grey level
    v = np.where(band, 90 + 40 * ((y // 160) % 3), v)
    return np.clip(v, 0, 255)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--lpm", type=float, default=120)
    ap.add_argument("--lines", type=int, default=200)
    ap.add_argument("--lead", type=float, default=1.37)
    ap.add_argument("--rate", type=float, default=12000)
    ap.add_argument("--clock-ppm", type=float, default=0)
    ap.add_argument("--snr", type=float, default=None)
    ap.add_argument("--phasing", type=float, default=None, help="seconds of phasing")
    ap.add_argument("--pgm")
    ap.add_argument("--no-stop", action="store_true")
    a = ap.parse_args()

    # The transmitter's own clock: its line lasts 60 / lpm of its seconds.
    fs_tx = a.rate * (1 + a.clock_ppm * 1e-6)
    line_s = 60.0 / a.lpm
    sections = []
    vals = []

    def add(name, seconds, value_at):
        n = int(round(seconds * fs_tx))
        t = np.arange(n) / fs_tx
        sections.append((name, sum(len(x) for x in vals), n))
        vals.append(value_at(t))

    add("lead", a.lead, lambda t: np.zeros_like(t))
    add("start", 5.0, lambda t: np.where((t * 300 * 2).astype(int) % 2 == 0, 255.0, 0.0))
    def phasing(t):
        u = (t % line_s) / line_s
        return np.where((u < 0.025) | (u >= 0.975), 255.0, 0.0)
    # At least 30 s, and time for a receiver's 40 phasing lines after it knows the start tone.
    add("phasing", a.phasing if a.phasing else max(30.0, 45 * line_s), phasing)
    def image(t):
        y = (t // line_s).astype(int)
        u = np.floor((t % line_s) / line_s * IOC_PIXELS) / IOC_PIXELS
        return picture(u, y)
    add("image", a.lines * line_s, image)
    if not a.no_stop:
        add("stop", 5.0, lambda t: np.where((t * 450 * 2).astype(int) % 2 == 0, 255.0, 0.0))
        add("black", 10.0, lambda t: np.zeros_like(t))
    v = np.concatenate(vals)
    f = 1500 + 800 * v / 255
    phase = 2 * np.pi * np.cumsum(f) / fs_tx
    x = 0.45 * np.sin(phase)
    if a.snr is not None:
        rng = np.random.default_rng(1)
        noise = rng.normal(0, 1, len(x))
        # White noise at snr dB below the signal in the 3 kHz of a receiver's passband.
        spectrum = np.fft.rfft(noise)
        fr = np.fft.rfftfreq(len(noise), 1 / a.rate)
        spectrum[(fr < 300) | (fr > 3300)] = 0
        noise = np.fft.irfft(spectrum, len(noise))
        noise *= np.sqrt(np.mean(x ** 2) / np.mean(noise ** 2) / 10 ** (a.snr / 10))
        x = x + noise
        x *= 0.9 / max(1.0, np.max(np.abs(x)) / 0.9)
    pcm = np.clip(np.round(x * 32767), -32767, 32767).astype("<i2")
    with wave.open(a.out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(int(a.rate))
        w.writeframes(pcm.tobytes())
    if a.pgm:
        u = (np.arange(WIDTH) + 0.5) / WIDTH
        rows = np.array([picture(u, y) for y in range(a.lines)]).round().astype(np.uint8)
        with open(a.pgm, "wb") as p:
            p.write(b"P5 %d %d 255\n" % (WIDTH, a.lines))
            p.write(rows.tobytes())
    print(json.dumps({"rate": a.rate, "lpm": a.lpm, "samples": len(pcm),
                      "sections": {n: [s, k] for n, s, k in sections}}))


if __name__ == "__main__":
    sys.exit(main())
