#!/usr/bin/python3
"""Independent encoders for the DRM channel-coding tests, written from ETSI ES 201 980's
generator polynomials and puncturing matrices with numpy.

Usage: chancod_ref.py OP FILE; FILE holds one request per line, numbers separated by blanks.
  encode: rateA rateB MA MB rp bits...  -> coded bits (rp = -1: part B continues over the tail)
  disperse: total hier                  -> the energy-dispersal sequence of that block
"""
import sys

import numpy as np

# Generator polynomials (octal), first coefficient = the newest bit.
GEN = [0o133, 0o171, 0o145, 0o133]
TAPS = [np.array([(g >> (6 - d)) & 1 for d in range(7)]) for g in GEN]

# Puncturing matrices, rows B0..B3, in the order 1/4 3/10 1/3 4/11 1/2 4/7 3/5 2/3 8/11 3/4 4/5 7/8 8/9.
PUNC = [
    ["1", "1", "1", "1"], ["111", "111", "111", "100"], ["1", "1", "1", "0"],
    ["1111", "1111", "1110", "0000"], ["1", "1", "0", "0"], ["1111", "1010", "0100", "0000"],
    ["111", "101", "000", "000"], ["11", "10", "00", "00"], ["11111111", "10010010", "00000000", "00000000"],
    ["111", "100", "000", "000"], ["1111", "1000", "0000", "0000"],
    ["1111111", "1000000", "0000000", "0000000"], ["11111111", "10000000", "00000000", "00000000"],
]
# Tail-bit puncturing: rows B0..B3 per r_p.
B2T = ["000000", "100000", "100100", "110100", "110110", "111101"]
TAIL = [["111111", "111111", b, "000000"] for b in B2T] + \
       [["111111", "111111", "111111", b] for b in B2T]


def mother(bits):
    u = np.concatenate([np.asarray(bits, dtype=int), np.zeros(6, dtype=int)])
    return [np.convolve(u, t)[:len(u)] % 2 for t in TAPS]


def encode(ra, rb, ma, mb, rp, bits):
    outs = mother(bits)
    coded = []
    for j in range(ma + mb + 6):
        if j < ma:
            col = [PUNC[ra][r][j % len(PUNC[ra][0])] for r in range(4)]
        elif j < ma + mb or rp < 0:
            i = j - ma
            col = [PUNC[rb][r][i % len(PUNC[rb][0])] for r in range(4)]
        else:
            col = [TAIL[rp][r][j - ma - mb] for r in range(4)]
        for r in range(4):
            if col[r] == "1":
                coded.append(int(outs[r][j]))
    return coded


def prbs(n):
    reg = [1] * 9
    out = []
    for _ in range(n):
        p = reg[8] ^ reg[4]     # x^9 + x^5 + 1
        out.append(p)
        reg = [p] + reg[:8]
    return out


def main():
    op, path = sys.argv[1], sys.argv[2]
    for line in open(path):
        a = [int(float(t)) for t in line.split()]
        if not a:
            continue
        if op == "encode":
            print(" ".join(map(str, encode(a[0], a[1], a[2], a[3], a[4], a[5:]))))
        elif op == "disperse":
            tot, hier = a
            print(" ".join(map(str, prbs(hier) + prbs(tot - hier))))


main()
