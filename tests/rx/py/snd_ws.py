# Audio and waterfall stream scenarios against the running server on the simulated board;
# each prints what it measured and ends with status 0 when every check held.
import asyncio
import sys
import time

import numpy as np
from client_common import Checks, connect
from client_common import until as ws_until

PORT = int(sys.argv[1])
check = Checks(verbose=True)
fails = check.fails

STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88,
         97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724,
         796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026,
         4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500,
         20350, 22385, 24623, 27086, 29794, 32767]
ADJ = [-1, -1, -1, -1, 2, 4, 6, 8]


class Adpcm:
    """The browser's IMA-ADPCM decoder, state kept across frames; its output held within
    lo..hi (audio samples, or waterfall pixels)."""

    def __init__(self, lo=-32768, hi=32767):
        self.idx, self.prev = 0, 0
        self.lo, self.hi = lo, hi

    def decode(self, data):
        out = []
        idx, prev = self.idx, self.prev
        for b in data:
            for code in (b & 15, b >> 4):
                st = STEPS[idx]
                d = st >> 3
                if code & 4: d += st
                if code & 2: d += st >> 1
                if code & 1: d += st >> 2
                prev = max(self.lo, min(self.hi, prev - d if code & 8 else prev + d))
                idx = max(0, min(88, idx + ADJ[code & 7]))
                out.append(prev)
        self.idx, self.prev = idx, prev
        return out


def tone_over_rest(a, hz, rate=12000):
    n = 8192
    x = np.asarray(a[-n:], dtype=float)
    t = 2 * np.pi * np.arange(n) / n
    w = 0.35875 - 0.48829 * np.cos(t) + 0.14128 * np.cos(2 * t) - 0.01168 * np.cos(3 * t)
    p = np.abs(np.fft.rfft(x * w)) ** 2
    c = int(round(hz * n / rate))
    tone = p[c - 6:c + 7].sum()
    rest = p[8:].sum() - tone
    return 10 * np.log10(tone / max(rest, 1e-30)), 10 * np.log10(tone + 1e-30)


async def opn(path):
    return await connect(PORT, path)


async def until(ws, prefix, t=5.0):
    return await ws_until(ws, prefix, t, raw=True)


async def snd_open(path="norva/1000/SND"):
    s = await opn(path)
    await s.send("SET auth t=norva p=")
    m = await until(s, "MSG badp=")
    check(m is not None and m.endswith(b"badp=0"), "SND authenticated %r" % m)
    return s


async def binary(ws, head, n, t):
    """Up to n binary frames starting with head from ws within t seconds, each with the time
    it came; other messages are passed over."""
    got = []
    end = time.monotonic() + t
    while len(got) < n and time.monotonic() < end:
        try:
            m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except Exception:
            break
        if isinstance(m, bytes) and m.startswith(head):
            got.append((time.monotonic(), m))
    return got


async def frames(ws, n, t=15.0):
    """n SND frames (bytes) from ws, answering nothing else."""
    return [m for _, m in await binary(ws, b"SND", n, t)]


def seq(f):
    return int.from_bytes(f[4:8], "little")


async def tune(s, mode, lo, hi, khz, agc="SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50"):
    await s.send("SET mod=%s low_cut=%d high_cut=%d freq=%.3f" % (mode, lo, hi, khz))
    await s.send(agc)
    await s.send("SET AR OK in=12000 out=48000")
    await s.send("SET keepalive")


async def audio(s, nframes, dec=None):
    """Decoded audio of nframes frames after the retune settled (ADPCM or PCM)."""
    fs = await frames(s, nframes)
    dec = dec or Adpcm()
    a = []
    for f in fs:
        if f[3] & 0x10:
            a += dec.decode(f[10:])
        else:
            a += list(np.frombuffer(f[10:], dtype=">i2"))
    return fs, a


async def mode_case(k, mode, lo, hi, khz, hz):
    """One mode on a listener of its own: its tone's level after the retune settled."""
    s = await snd_open("norva/%d/SND" % (1000 + k))
    await s.send("SET compression=0")
    await tune(s, mode, lo, hi, khz)
    await frames(s, 40)  # filters, AGC and the S-meter settle
    fs, a = await audio(s, 24)
    check(len(fs) == 24 and all(len(f) == 1034 for f in fs), "%s PCM frames of 1034 bytes" % mode)
    check(all(seq(fs[i + 1]) == seq(fs[i]) + 1 for i in range(len(fs) - 1)), "%s PCM sequence +1 a block" % mode)
    snr, lvl = tone_over_rest(a, hz)
    print("%s %.1f kHz: tone %d Hz %.1f dB over the rest" % (mode, khz, hz, snr))
    check(snr >= 40, "%s tone %d Hz at least 40 dB over the rest (%.1f)" % (mode, hz, snr))
    await s.close()


async def sideband_level(k, mode, lo, hi):
    """The USB signal's tone level in mode, with a fixed gain."""
    s = await snd_open("norva/%d/SND" % (1000 + k))
    await s.send("SET compression=0")
    await tune(s, mode, lo, hi, 14200.0, "SET agc=0 hang=0 thresh=-120 slope=6 decay=500 manGain=60")
    await frames(s, 30)
    _, a = await audio(s, 24)
    await s.close()
    return tone_over_rest(a, 1200)[1]


async def modes():
    # Each case on a channel of its own, all at once, as listeners use the receiver.
    cases = [("am", -4900, 4900, 9500.0, 1000), ("usb", 300, 2700, 14200.0, 1200),
             ("lsb", -2700, -300, 7200.0, 1500), ("cw", 300, 700, 9999.5, 500),
             ("nbfm", -6000, 6000, 10300.0, 1000), ("usb", 300, 2700, 9999.0, 1000)]
    await asyncio.gather(*[mode_case(k, *c) for k, c in enumerate(cases)])
    # Sideband rejection: the USB signal heard in lsb.
    in_usb, in_lsb = await asyncio.gather(sideband_level(6, "usb", 300, 2700), sideband_level(7, "lsb", -2700, -300))
    print("usb tone in usb %.1f dB, in lsb %.1f dB" % (in_usb, in_lsb))
    check(in_usb - in_lsb >= 60, "USB rejected by at least 60 dB in lsb (%.1f)" % (in_usb - in_lsb))


async def adpcm_audio():
    s = await snd_open("norva/1000/SND")
    await tune(s, "am", -4900, 4900, 9500.0)
    fs = await frames(s, 30)
    check(len(fs) == 30, "ADPCM frames")
    check(all(len(f) == 1034 and f[3] & 0x10 for f in fs), "ADPCM frames of 1034 bytes, flag COMPRESSED")
    check(all(seq(fs[i + 1]) == seq(fs[i]) + 1 for i in range(len(fs) - 1)), "ADPCM sequence +1 a frame")
    dec = Adpcm()
    a = []
    for f in fs:
        a += dec.decode(f[10:])
    snr, _ = tone_over_rest(a, 1000)
    print("decoded ADPCM AM tone %.1f dB over the rest" % snr)
    check(snr >= 20, "decoded ADPCM tone at least 20 dB over the codec's noise (%.1f)" % snr)
    await s.close()


async def adpcm_rate():
    s = await snd_open("norva/1003/SND")
    await tune(s, "am", -4900, 4900, 9500.0)
    await frames(s, 6)
    t0 = time.monotonic()
    more = await frames(s, 30)
    dt = time.monotonic() - t0
    rate = len(more) / dt
    print("ADPCM frame rate %.2f/s (4 blocks each: %.2f blocks/s)" % (rate, rate * 4))
    check(abs(rate * 4 - 12000 / 512) < 3, "four blocks per ADPCM frame")
    await s.close()


async def adpcm_smeter():
    # S-meter of the -40 dBm carrier, retuned to from the AM signal.
    s = await snd_open("norva/1001/SND")
    await tune(s, "am", -4900, 4900, 9500.0)
    await frames(s, 10)
    await tune(s, "am", -4900, 4900, 10000.0)
    fs = await frames(s, 20)  # 80 blocks: the reading settles within a few
    sm = int.from_bytes(fs[-1][8:10], "big") / 10 - 140
    print("S-meter %.1f dBm" % sm)
    check(abs(sm - (-40)) <= 1, "S-meter reads the -40 dBm carrier (%.1f)" % sm)
    await s.close()


async def adpcm_iq():
    s = await snd_open("norva/1002/SND")
    await tune(s, "iq", -5000, 5000, 10000.0)
    fs = await frames(s, 30)
    iq = [f for f in fs if f[3] & 0x08]
    check(len(iq) > 10 and all(len(f) == 2068 for f in iq), "IQ frames of 2068 bytes")
    check(all(f[10:20] == bytes(10) for f in iq), "IQ bytes 10-19 zero without time stamps")
    check(all(seq(iq[i + 1]) == seq(iq[i]) + 1 for i in range(len(iq) - 1)), "IQ sequence +1 a block")
    await s.close()


async def adpcm():
    # Compressed audio, its frame rate, the S-meter and IQ frames, each on a listener of its
    # own at once.
    await asyncio.gather(adpcm_audio(), adpcm_rate(), adpcm_smeter(), adpcm_iq())


async def squelch():
    s = await snd_open()
    await s.send("SET compression=0")
    await tune(s, "nbfm", -6000, 6000, 10150.0)  # noise only
    await s.send("SET squelch=60 param=0")
    fs = await frames(s, 30)
    check(all(f[3] & 0x40 for f in fs[-10:]), "NBFM noise alone closes the squelch")
    await tune(s, "nbfm", -6000, 6000, 10300.0)
    fs = await frames(s, 30)
    check(not any(f[3] & 0x40 for f in fs[-10:]), "NBFM signal opens the squelch")
    await s.close()


async def timeouts():
    # Keep-alives without completing the set-up: closed after the fifth.
    s = await snd_open("norva/1100/SND")
    for _ in range(6):
        await s.send("SET keepalive")
    try:
        await asyncio.wait_for(s.wait_closed(), 10)
        closed = True
    except Exception:
        closed = False
    check(closed, "five keep-alives without set-up close the connection")


def wf_pixels(f):
    zw = int.from_bytes(f[8:12], "little")
    if zw & 0x10000:
        return Adpcm(0, 255).decode(f[16:])[10:]
    return list(f[16:])


async def wf_frames(ws, n, t=10.0):
    return await binary(ws, b"W/F ", n, t)


async def waterfall():
    s = await snd_open("norva/2000/SND")
    w = await opn("norva/2000/W/F")
    await w.send("SET auth t=norva p=")
    m = await until(w, "MSG badp=")
    check(m is not None and m.endswith(b"badp=0"), "W/F authenticated")
    m = await until(w, "MSG center_freq=")
    print("W/F set-up:", m)
    bw = float(m.split(b"bandwidth=")[1].split(b" ")[0]) if m else 61.44e6
    for c in ["SET zoom=0 start=0", "SET maxdb=-10 mindb=-110", "SET wf_speed=4", "SET keepalive"]:
        await w.send(c)
    # The rate over about 5 s: a client scheduled late on a busy machine takes a few frames
    # at once, which over a second reads as a faster waterfall.
    fs = await wf_frames(w, 120, 15)
    check(len(fs) == 120, "W/F frames flow")
    f = fs[-1][1]
    check(len(f) == 1040 and int.from_bytes(f[8:12], "little") == 0, "zoom-0 line uncompressed, 1040 bytes")
    px = wf_pixels(f)
    want = int(10000e3 / (bw / 1024))
    peak = int(np.argmax(px[100:300])) + 100
    print("zoom 0: carrier pixel %d (expected %d) byte %d, median %d" % (peak, want, px[peak], int(np.median(px))))
    check(abs(peak - want) <= 1, "carrier at its pixel at zoom 0")
    rate = (len(fs) - 11) / (fs[-1][0] - fs[10][0])
    print("speed 4: %.1f frames/s" % rate)
    check(18 <= rate <= 25, "speed 4 gives about 23 frames/s")
    await w.send("SET wf_speed=2")
    await wf_frames(w, 3)
    fs = await wf_frames(w, 12, 5)
    rate = (len(fs) - 1) / (fs[-1][0] - fs[0][0])
    print("speed 2: %.1f frames/s" % rate)
    check(4 <= rate <= 5.6, "speed 2 gives about 5 frames/s")
    await w.send("SET wf_speed=4")
    # A deep zoom centred on the carrier: compressed lines, carrier in the middle.
    await w.send("SET zoom=10 cf=10000.000")
    await until(w, "MSG zoom=10")
    fs = await wf_frames(w, 12)
    f = fs[-1][1]
    zw = int.from_bytes(f[8:12], "little")
    check(len(f) == 533 and zw == (10 | 0x10000), "zoomed line compressed, 533 bytes, zoom word %x" % zw)
    px = wf_pixels(f)
    peak = int(np.argmax(px))
    print("zoom 10: carrier pixel %d byte %d, median %d" % (peak, px[peak], int(np.median(px))))
    check(abs(peak - 512) <= 2, "carrier at the centre at zoom 10")
    start = int.from_bytes(f[4:8], "little")
    print("zoom 10 start %d" % start)
    # Automatic range.
    await w.send("SET aper=1 algo=3 param=0")
    mx = await until(w, "MSG maxdb=", 6)
    mn = await until(w, "MSG mindb=", 2)
    print("aperture", mx, mn)
    check(mx is not None and mn is not None, "automatic range reported")
    if mx and mn:
        vmax, vmin = int(mx.split(b"=")[1]), int(mn.split(b"=")[1])
        check(vmin < vmax, "automatic range min below max")
    await w.close()
    await s.close()


async def stamps_iq():
    s = await snd_open("norva/1000/SND")
    await tune(s, "iq", -5000, 5000, 10000.0)
    await frames(s, 10)
    iq = [f for f in await frames(s, 40) if f[3] & 0x08]
    t = [int.from_bytes(f[12:16], "little") + int.from_bytes(f[16:20], "little") * 1e-9 for f in iq]
    step = np.diff(t)
    print("%d IQ frames, %d distinct stamps, steps %.6f..%.6f s" % (len(t), len(set(t)), step.min(), step.max()))
    check(len(t) == 40 and len(set(t)) == 40, "every IQ frame has its own stamp")
    check(np.all(np.abs(step - 512 / 12000) < 1e-5), "stamps advance by a block (512 / 12000 s)")
    check(all(0 <= x < 604800 for x in t), "stamps are seconds of the GPS week")
    await s.close()


async def stamps_level(k, lo, hi):
    s = await snd_open("norva/%d/SND" % (1001 + k))
    await tune(s, "cw", lo, hi, 9999.5)
    await frames(s, 20)  # 80 blocks: the reading settles within a few
    lv = [(f[8] << 8 | f[9]) / 10.0 - 140 for f in await frames(s, 10)]
    print("-40 dBm carrier in %d..%d Hz: S-meter %.1f dBm" % (lo, hi, np.mean(lv)))
    check(abs(np.mean(lv) + 40) < 1, "carrier reads -40 dBm within 1 dB in %d..%d Hz" % (lo, hi))
    await s.close()


async def stamps():
    """Time stamps left on (the default): each IQ frame carries the time of its samples, one
    block's duration after the frame before; a carrier in a narrow CW passband reads its level.
    Each on a listener of its own, at once."""
    await asyncio.gather(stamps_iq(), stamps_level(0, 470, 530), stamps_level(1, 485, 515))


async def main():
    name = sys.argv[2]
    await globals()[name]()
    sys.exit(1 if fails else 0)


asyncio.run(main())
