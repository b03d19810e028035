#!/usr/bin/python3
"""Writes an AM broadcast with AMSS as a two-channel I/Q WAV recording (48 kHz, 16-bit),
centred on the carrier, for a scene "file" signal or a test.

Usage: amss_recording.py OUT.wav SECONDS SID LANGUAGE GROUP_HEX [GROUP_HEX ...]

AMSS as the receiver reads it: 46.875 bit/s (1024 samples at 48 kHz a bit), blocks of
47 bits (36 information bits, check word = remainder of x^11 + x^8 + x^6 + 1 XOR the offset
word of block 1 or block 2), sent as block 1 (service description) then block 2 (one data
group) in turn through the groups. Each bit is one sine swing of the carrier phase,
+-pi/4, rising first for a 1. The audio is a 1 kHz tone at 30 % depth."""
import sys
import wave

import numpy as np

RATE = 48000
BIT = 1024
OFFSET1, OFFSET2 = 0b01011010101, 0b10110101011
POLY = 0x941


def check_word(info):
    r = info << 11
    for b in range(46, 10, -1):
        if r >> b & 1:
            r ^= POLY << (b - 11)
    return r & 0x7FF


def block(info, offset):
    word = info << 11 | (check_word(info) ^ offset)
    return [(word >> (46 - i)) & 1 for i in range(47)]


def stream(sid, lang, groups, nbits):
    n = len(groups)
    b1 = block(0 << 35 | 0 << 32 | (n - 1) << 28 | lang << 24 | sid, OFFSET1)
    out = []
    g = 0
    while len(out) < nbits:
        out += b1 + block(g << 32 | groups[g], OFFSET2)
        g = (g + 1) % n
    return out[:nbits]


def main():
    path, seconds = sys.argv[1], float(sys.argv[2])
    sid, lang = int(sys.argv[3], 0), int(sys.argv[4], 0)
    groups = [int(x, 16) for x in sys.argv[5:]]
    if not 1 <= len(groups) <= 16 or not 0 <= sid < 1 << 24 or not 0 <= lang < 16:
        sys.exit("amss_recording.py: 1 to 16 groups, a 24-bit SID, a 4-bit language")
    total = int(seconds * RATE) // BIT * BIT
    bits = np.array(stream(sid, lang, groups, total // BIT), dtype=np.float64)
    t = np.arange(total) / RATE
    frac = (np.arange(total) % BIT) / BIT
    phase = np.where(np.repeat(bits, BIT) > 0, 1.0, -1.0) * (np.pi / 4) * np.sin(2 * np.pi * frac)
    env = 1 + 0.3 * np.cos(2 * np.pi * 1000 * t)
    iq = env * np.exp(1j * phase) * 16000
    frames = np.column_stack([iq.real, iq.imag]).round().astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames.tobytes())


main()
