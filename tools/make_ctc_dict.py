#!/usr/bin/env python3
"""Writes web/client/extensions/FSK/CTC_dict.js, the Chinese telegraph code books (four-digit
codes to Han characters), from the Unihan database that Debian's unicode-data ships:
kMainlandTelegraph (the People's Republic's book) and kTaiwanTelegraph.
  python3 tools/make_ctc_dict.py [Unihan_OtherMappings.txt.bz2] [out.js]"""
import bz2
import os
import sys

SRC = sys.argv[1] if len(sys.argv) > 1 else '/usr/share/unicode/Unihan_OtherMappings.txt.bz2'
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
    os.path.dirname(__file__), '..', 'web', 'client', 'extensions', 'FSK', 'CTC_dict.js')
NONE = '\u3013'  # geta mark: the typesetters' sign for a character not in the book

books = {'kMainlandTelegraph': [NONE] * 10000, 'kTaiwanTelegraph': [NONE] * 10000}
with bz2.open(SRC, 'rt', encoding='utf-8') as f:
    for line in f:
        p = line.rstrip('\n').split('\t')
        if len(p) != 3 or p[1] not in books:
            continue
        book = books[p[1]]
        for code in map(int, p[2].split()):  # a character may have more than one code
            if book[code] != NONE:
                sys.exit('%s: code %04d given twice' % (p[1], code))
            book[code] = chr(int(p[0][2:], 16))


def js(s):
    # One line per hundred codes, so that a diff shows which changed.
    body = [''.join(s[i:i + 100]) for i in range(0, 10000, 100)]
    return '[\n' + ''.join("      '%s',\n" % b for b in body) + '   ].join(\'\')'


with open(OUT, 'w', encoding='utf-8') as f:
    f.write('// Chinese telegraph code books: code point i of each string is the character of code i\n'
            '// (%s where the book has none). Made by tools/make_ctc_dict.py from the Unihan\n'
            '// database; loads in the page and in node.\n' % NONE)
    f.write("'use strict';\n\n")
    f.write('const CTC_BOOKS = {\n   mainland: %s,\n   taiwan: %s,\n};\n' % (
        js(books['kMainlandTelegraph']), js(books['kTaiwanTelegraph'])))
    f.write("const CTC_NONE = '\\u3013';\n\n")
    f.write("const ctc_dict = { CTC_BOOKS, CTC_NONE };\n"
            "if (typeof module !== 'undefined') module.exports = ctc_dict;\n"
            "else Object.assign(window, ctc_dict);\n")
print('%s: mainland %d, taiwan %d codes' % (OUT, sum(c != NONE for c in books['kMainlandTelegraph']),
                                            sum(c != NONE for c in books['kTaiwanTelegraph'])))
