#!/usr/bin/env python3
# Stands in for the HFDL decoder program in tests: records its arguments and every byte of
# its standard input beside itself, prints canned lines once it has read a set amount of
# input, and reads on until its input ends. A file "standin.mode" beside it may say
# "ignore_term" (SIGTERM is ignored, so only SIGKILL ends it).
import os
import signal
import sys

here = os.path.dirname(os.path.abspath(__file__))
mode_file = os.path.join(here, "standin.mode")
mode = open(mode_file).read().strip() if os.path.exists(mode_file) else ""
if mode == "ignore_term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

with open(os.path.join(here, "standin.args.tmp"), "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
os.rename(os.path.join(here, "standin.args.tmp"), os.path.join(here, "standin.args"))

canned = "".join(
    "[2026-12-27 10:00:%02d UTC] [13270.0 kHz] [-%d.0 dBFS] LPDU %d: Uplink Logon Request 100%% & more\n"
    % (i % 60, 20 + i % 30, i)
    for i in range(60)
).encode()
after = int(os.environ.get("HFDL_STANDIN_AFTER", str(8 * 4096)))

total = 0
printed = False
with open(os.path.join(here, "standin.iq"), "wb") as out:
    while True:
        b = sys.stdin.buffer.read1(65536)
        if not b:
            break
        out.write(b)
        out.flush()
        total += len(b)
        if not printed and total >= after:
            sys.stdout.buffer.write(canned)
            sys.stdout.flush()
            printed = True
with open(os.path.join(here, "standin.done"), "w") as f:
    f.write("%d\n" % total)
