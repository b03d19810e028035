# For each hex line: the offset of the first invalid UTF-8 sequence, or -1.
import sys
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    try:
        b.decode('utf-8')
        print(-1)
    except UnicodeDecodeError as e:
        print(e.start)
