#!/usr/bin/env python3
"""Derive the FT8/FT4 LDPC (174, 91) tables from the code words that Debian's ft8code prints.

ft8code shows each message's 77 payload bits, its CRC-14 and its 83 parity bits. The 77-bit
messages span a sub-code whose dual holds the LDPC checks as its only words of weight 6 and 7;
a random information-set search finds all 83, and the systematic generator follows from them.
Prints the C++ header extensions/FT8/ft8_ldpc_tables.h on standard output.
"""
import random
import subprocess
import sys

N, K, M = 174, 91, 83


def ft8code(msg):
    lines = subprocess.run(["ft8code", msg], capture_output=True, text=True, check=True).stdout.splitlines()

    def after(tag):
        return next(lines[i + 1].strip() for i, l in enumerate(lines) if l.startswith(tag))
    return after("Source-encoded") + after("14-bit CRC") + after("83 Parity")


def rref(vecs, cols):
    vecs, piv, r = list(vecs), [], 0
    for c in cols:
        m = 1 << c
        j = next((j for j in range(r, len(vecs)) if vecs[j] & m), None)
        if j is None:
            continue
        vecs[r], vecs[j] = vecs[j], vecs[r]
        for t in range(len(vecs)):
            if t != r and vecs[t] & m:
                vecs[t] ^= vecs[r]
        piv.append(c)
        r += 1
    return vecs[:r], piv


def main():
    # Telemetry messages set any of the 71 data bits; the examples vary the type bits.
    msgs = ["%018X" % (1 << i) for i in range(71)] + ["000000000000000000"]
    examples = subprocess.run(["ft8code", "-T"], capture_output=True, text=True, check=True).stdout
    msgs += [l[4:42].strip() for l in examples.splitlines()[2:] if l.strip()]
    words = [sum(1 << i for i, b in enumerate(ft8code(m)) if b == "1") for m in msgs]
    basis, piv = rref(words, range(N))
    assert len(basis) == 77, len(basis)
    dual = []
    for c in (c for c in range(N) if c not in piv):
        v = 1 << c
        for row, pc in zip(basis, piv):
            if row >> c & 1:
                v |= 1 << pc
        dual.append(v)
    found, rng = set(), random.Random(1)
    for _ in range(400):
        cols = list(range(N))
        rng.shuffle(cols)
        rows, _ = rref(dual, cols)
        for i, a in enumerate(rows):
            if bin(a).count("1") <= 7:
                found.add(a)
            for b in rows[i + 1:]:
                if bin(a ^ b).count("1") <= 7:
                    found.add(a ^ b)
    checks = sorted(found)
    assert len(checks) == M and len(rref(checks, range(N))[0]) == M
    assert all(sum(h >> i & 1 for h in checks) == 3 for i in range(N))
    red, pv = rref(checks, range(K, N))
    gen = [0] * M
    for row, c in zip(red, pv):
        gen[c - K] = row & ((1 << K) - 1)
    for w in words:
        for j in range(M):
            assert bin(gen[j] & w).count("1") % 2 == (w >> (K + j) & 1)
    out = sys.stdout
    out.write("#pragma once\n// The (174, 91) LDPC code of FT8 and FT4, made by tools/ft8_ldpc_tables.py from the code words\n"
              "// that ft8code prints (its 83 lightest dual words are the checks; the generator follows from them).\n"
              "#include <cstdint>\n\n")
    out.write("// Parity rows of the generator: bit i of the 91 message bits is bit (7 - i%8) of byte i/8.\n")
    out.write("constexpr uint8_t kGenerator[83][12] = {\n")
    for g in gen:
        by = [0] * 12
        for i in range(K):
            if g >> i & 1:
                by[i // 8] |= 0x80 >> (i % 8)
        out.write("    {" + ", ".join("0x%02x" % b for b in by) + "},\n")
    out.write("};\n\n// Code bits of each parity check (6 or 7; unused slots are -1).\n")
    out.write("constexpr int16_t kCheckBits[83][7] = {\n")
    for h in checks:
        bits = [i for i in range(N) if h >> i & 1] + [-1] * 7
        out.write("    {" + ", ".join(str(b) for b in bits[:7]) + "},\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
