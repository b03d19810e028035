# Rebuilds each document from its token table and compares it with json.loads of the
# whole text. Input lines: hex of the document, then "t,s,e,size" tokens separated by ';'.
import json, sys

bad = 0
n = 0
for line in open(sys.argv[1]):
    hexdoc, toks = line.rstrip('\n').split(' ', 1)
    doc = bytes.fromhex(hexdoc)
    tokens = [tuple(map(int, t.split(','))) for t in toks.split(';') if t]
    pos = 0

    def build():
        global pos
        t, s, e, size = tokens[pos]
        pos += 1
        if t == 1:
            obj = {}
            for _ in range(size):
                kt, ks, ke, ksize = tokens[pos]
                assert kt == 4 and ksize == 1, "key token"
                key = json.loads(b'"' + doc[ks:ke] + b'"')
                pos += 1
                obj[key] = build()
            assert doc[s:s + 1] == b'{' and doc[e - 1:e] == b'}'
            return obj
        if t == 2:
            arr = [build() for _ in range(size)]
            assert doc[s:s + 1] == b'[' and doc[e - 1:e] == b']'
            return arr
        if t == 4:
            assert size == 0
            return json.loads(b'"' + doc[s:e] + b'"')
        assert t == 8 and size == 0
        return json.loads(doc[s:e])

    n += 1
    try:
        got = build()
        assert pos == len(tokens), "extra tokens"
        want = json.loads(doc)
        if got != want:
            raise AssertionError("tree differs")
    except Exception as ex:
        bad += 1
        if bad < 5:
            print("MISMATCH", repr(doc[:200]), ex)
print("checked", n, "bad", bad)
