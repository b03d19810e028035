#!/usr/bin/python3
"""Second-generation ALE test signals: 8-FSK at 125 baud from the published word format.

A word is 24 bits: a 3-bit preamble (DATA 0, THRU 1, TO 2, TWAS 3, FROM 4, TIS 5, CMD 6,
REP 7) and three 7-bit characters. Each 12-bit half is coded with the extended (24,12)
Golay code (generator x^11+x^9+x^7+x^6+x^5+x+1, an overall parity bit last); the second
half's code word is sent inverted. The two code words are interleaved bit by bit (first
half first, most significant bit first), a stuff bit makes 49 bits, and the 49 bits are sent
three times: 147 bits, 49 tri-bits of 8 ms. Tri-bits go on tones base + 250 Hz x tone with
the Gray order 000 001 011 010 110 111 101 100 (tone 0 to 7), in continuous phase.

    ale_gen.py OUT.wav [--rate 12000] [--base 750] [--lead 0.5] [--gap 1.0] [--tail 2.5]
               [--snr DB] [--seed N] [--low-cut HZ] [--au] --tx "TO:ABC TIS:XYZ" [--tx ...]

A word is PREAMBLE:CCC (three characters, %XX escapes allowed, e.g. %20 for a space) or
PREAMBLE#HEX (the 21 character bits as a number). Transmissions are separated by --gap
seconds of silence. --snr adds white Gaussian noise at that ratio of the tones' power to the
noise power in a 3 kHz band (--band LO HI: the noise only there). --au writes a Sun audio file (big-endian 16-bit) instead of WAV.
"""
import argparse
import struct
import sys
import urllib.parse
import wave

import numpy as np

PREAMBLES = {"DATA": 0, "THRU": 1, "TO": 2, "TWAS": 3, "FROM": 4, "TIS": 5, "CMD": 6, "REP": 7}
GRAY = [0, 1, 3, 2, 6, 7, 5, 4]  # tone -> tri-bit
TONE_OF = {t: i for i, t in enumerate(GRAY)}
GEN = 0xAE3  # x^11 + x^9 + x^7 + x^6 + x^5 + x + 1


def golay(data12):
    """Systematic extended Golay code word: data in the high 12 bits, parity below."""
    r = data12 << 11
    for i in range(22, 10, -1):
        if r >> i & 1:
            r ^= GEN << (i - 11)
    c = (data12 << 11) | r
    parity = bin(c).count("1") & 1
    return (c << 1) | parity


def word_bits(w24):
    a = golay(w24 >> 12)
    b = golay(w24 & 0xFFF) ^ 0xFFFFFF
    bits = []
    for i in range(23, -1, -1):
        bits += [a >> i & 1, b >> i & 1]
    return bits + [0]


def parse_word(tok):
    if "#" in tok:
        pre, v = tok.split("#", 1)
        return PREAMBLES[pre] << 21 | (int(v, 16) & 0x1FFFFF)
    pre, text = tok.split(":", 1)
    text = urllib.parse.unquote(text)
    if len(text) != 3:
        raise ValueError("a word holds three characters: %r" % tok)
    c = [ord(ch) & 0x7F for ch in text]
    return PREAMBLES[pre] << 21 | c[0] << 14 | c[1] << 7 | c[2]


def tones(words):
    out = []
    for w in words:
        bits = word_bits(w) * 3
        for s in range(49):
            tri = bits[3 * s] << 2 | bits[3 * s + 1] << 1 | bits[3 * s + 2]
            out.append(TONE_OF[tri])
    return out


def synth(tone_list, rate, base, phase, low_cut=None):
    n = rate // 125 if rate % 125 == 0 else None
    if n is None:
        raise ValueError("the rate must be a multiple of 125 Hz")
    f = np.repeat(base + 250.0 * np.array(tone_list, dtype=float), n)
    ph = phase + 2 * np.pi * np.cumsum(f) / rate
    x = np.sin(ph)
    if low_cut is not None:
        # A USB receiver hears nothing below its low cut, nor a tone pushed below the dial.
        x = np.where(f >= low_cut, x, 0.0)
    return x, ph[-1] if len(ph) else phase


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rate", type=int, default=12000)
    ap.add_argument("--base", type=float, default=750.0)
    ap.add_argument("--lead", type=float, default=0.5)
    ap.add_argument("--gap", type=float, default=1.0)
    ap.add_argument("--tail", type=float, default=2.5)
    ap.add_argument("--snr", type=float, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--low-cut", type=float, default=None, metavar="HZ",
                    help="tones below HZ are not heard (a USB receiver's passband)")
    ap.add_argument("--amp", type=float, default=0.3)
    ap.add_argument("--band", type=float, nargs=2, default=None, metavar=("LO", "HI"),
                    help="noise only in LO..HI Hz, as a receiver's passband leaves it")
    ap.add_argument("--au", action="store_true")
    ap.add_argument("--tx", action="append", default=[])
    a = ap.parse_args()
    parts, phase = [np.zeros(int(a.lead * a.rate))], 0.0
    for i, tx in enumerate(a.tx):
        if i:
            parts.append(np.zeros(int(a.gap * a.rate)))
        x, phase = synth(tones([parse_word(t) for t in tx.split()]), a.rate, a.base, phase, a.low_cut)
        parts.append(x)
    parts.append(np.zeros(int(a.tail * a.rate)))
    x = a.amp * np.concatenate(parts)
    if a.snr is not None:
        rng = np.random.default_rng(a.seed)
        # Tone power amp^2/2 against noise of that power over 3 kHz of the band.
        n = rng.normal(0, 1, len(x))
        if a.band:
            f = np.fft.rfftfreq(len(n), 1 / a.rate)
            spec = np.fft.rfft(n)
            spec[(f < a.band[0]) | (f > a.band[1])] = 0
            n = np.fft.irfft(spec, len(n))
            n *= np.sqrt((a.rate / 2) / (a.band[1] - a.band[0]))  # the same density in the band
        sigma = np.sqrt(a.amp ** 2 / 2 / 10 ** (a.snr / 10) * (a.rate / 2) / 3000)
        x = x + sigma * n
    pcm = np.clip(np.round(x * 32767), -32767, 32767).astype(np.int16)
    if a.au:
        with open(a.out, "wb") as f:
            f.write(struct.pack(">6I", 0x2E736E64, 24, len(pcm) * 2, 3, a.rate, 1))
            f.write(pcm.astype(">i2").tobytes())
    else:
        with wave.open(a.out, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(a.rate)
            w.writeframes(pcm.astype("<i2").tobytes())
    print("%s: %d samples, %.2f s" % (a.out, len(pcm), len(pcm) / a.rate))


if __name__ == "__main__":
    sys.exit(main())
