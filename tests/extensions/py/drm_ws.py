# The DRM extension through a listener's SND and EXT sockets on the simulated board: the
# child's audio on the listener's stream, test playback, and run=0 on a channel gone idle.
# Prints what it measured; status 0 when every check held.
# Usage: drm_ws.py PORT audio KHZ TONE_HZ [SECONDS AMSS_SID_HEX] | drm_ws.py PORT test
#        drm_ws.py PORT drm KHZ TONE_HZ SECONDS LABEL TEXT (a DRM recording's programme and status)
#        drm_ws.py PORT mdi KHZ TONE_HZ SECONDS LABEL (channel 1 fed from channel 0's MDI output)
import asyncio
import json
import sys
import time
import urllib.parse

import numpy as np
from client_common import Checks, connect, until

PORT, CASE = int(sys.argv[1]), sys.argv[2]
check = Checks(verbose=True)


async def opn(path):
    return await connect(PORT, path, ping_interval=None)


async def drm_open(khz, rx_chan=0):
    # Each listener has its own connection stamp.
    snd = await opn("norva/%d/SND" % (4000 + rx_chan))
    await snd.send("SET auth t=norva p=")
    check(await until(snd, "MSG badp=0", 30) is not None, "SND authenticated")
    await snd.send("SET mod=drm low_cut=-5000 high_cut=5000 freq=%.3f" % khz)
    await snd.send("SET agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50")
    await snd.send("SET AR OK in=12000 out=48000")
    await snd.send("SET keepalive")
    ext = await opn("norva/%d/EXT" % (4000 + rx_chan))
    await ext.send("SET auth t=norva p=")
    await until(ext, "MSG ext_client_init=", 30)
    await ext.send("SET ext_switch_to_client=DRM first_time=1 rx_chan=%d" % rx_chan)
    check(await until(ext, "EXT ready", 30) is not None, "DRM extension ready")
    await ext.send("SET lock_set")
    return snd, ext


async def stereo(snd, ext, seconds, done=None):
    """Left and right of the SND frames that come within that time, and the other messages
    of both sockets; sooner once done(left, right, texts) holds (asked a few times a second).
    Each socket is read as fast as it sends: frames left waiting would hold up its close."""
    left, right, texts = [], [], []
    end = time.monotonic() + seconds
    stop = asyncio.Event()

    async def read(ws):
        while not stop.is_set():
            try:
                m = await asyncio.wait_for(ws.recv(), max(0.0, end - time.monotonic()))
            except Exception:
                return
            # Stereo frames: 512 pairs of big-endian samples behind the 20-byte header.
            if isinstance(m, bytes) and m.startswith(b"SND") and len(m) == 20 + 2048:
                a = np.frombuffer(m[20:], dtype=">i2")
                left.extend(a[0::2])
                right.extend(a[1::2])
            else:
                texts.append(m if isinstance(m, str) else m.decode("latin-1"))

    readers = [asyncio.create_task(read(ws)) for ws in (snd, ext)]
    next_ka = 0
    while time.monotonic() < end:
        if time.monotonic() > next_ka:
            await snd.send("SET keepalive")
            await ext.send("SET keepalive")
            next_ka = time.monotonic() + 5
        await asyncio.sleep(min(0.25, max(0.0, end - time.monotonic())))
        if done is not None and done(np.asarray(left, dtype=float), np.asarray(right, dtype=float), texts):
            break
    stop.set()
    for r in readers:
        r.cancel()
    await asyncio.gather(*readers, return_exceptions=True)
    return np.asarray(left, dtype=float), np.asarray(right, dtype=float), texts


def tone_over_rest(x, hz, rate=12000):
    n = 8192
    x = x[-n:]
    t = 2 * np.pi * np.arange(n) / n
    w = 0.35875 - 0.48829 * np.cos(t) + 0.14128 * np.cos(2 * t) - 0.01168 * np.cos(3 * t)
    p = np.abs(np.fft.rfft((x - x.mean()) * w)) ** 2
    c = int(round(hz * n / rate))
    tone = p[c - 6:c + 7].sum()
    rest = p[8:].sum() - tone
    return 10 * np.log10(tone / max(rest, 1e-30)), np.sqrt(2 * tone) / w.sum()


def service_ids(texts):
    """The service IDs of every status report, in order."""
    ids = []
    for t in texts:
        if not t.startswith("EXT drm_status_cb="):
            continue
        try:
            st = json.loads(urllib.parse.unquote(t.split("=", 1)[1]))
        except ValueError:
            continue
        ids += [s["id"] for s in st.get("svc", []) if "id" in s]
    return ids


# Listening ends as soon as every check holds; `seconds` only bounds a run that will not
# (a child slowed down by a busy machine or a sanitizer takes its time to start and to
# sound, and the AMSS identity needs a few of its blocks).
async def audio(khz, hz, seconds=30, sid=None):
    snd, ext = await drm_open(khz)
    l0, _, _ = await stereo(snd, ext, 1.5)
    print("before run: %d samples, peak %d" % (len(l0), np.abs(l0).max() if len(l0) else -1))
    check(len(l0) > 0 and np.abs(l0).max() <= 1, "near-silence before the child runs")
    await ext.send("SET run=1")

    # Listening ends once every check below would hold (the time given at most).
    def heard(left, right, texts):
        with np.errstate(divide="ignore"):  # silence until the child's audio comes
            loud = len(left) >= 8192 and tone_over_rest(left, hz)[0] >= 20
        return (loud
                and np.array_equal(left[-8192:], right[-8192:])
                and any(t.startswith("EXT drm_status_cb=") for t in texts)
                and (sid is None or sid in service_ids(texts)))

    left, right, texts = await stereo(snd, ext, seconds, heard)
    snr, amp = tone_over_rest(left, hz)
    print("child audio: %d samples, %d Hz tone %.1f dB over the rest, amplitude %.0f" % (len(left), hz, snr, amp))
    check(len(left) >= 8192, "audio frames arrived")
    check(snr >= 20, "the AM tone is at least 20 dB over the rest (%.1f)" % snr)
    check(np.array_equal(left[-8192:], right[-8192:]), "both channels carry the demodulated audio")
    check(any(t.startswith("EXT drm_status_cb=") for t in texts), "status reports came")
    if sid is not None:
        ids = service_ids(texts)
        print("service IDs in the status: %s" % sorted(set(ids)))
        last = [t for t in texts if t.startswith("EXT drm_status_cb=")][-1:]
        print("last status: %s" % [urllib.parse.unquote(t) for t in last])
        check(sid in ids, "the status carries the AMSS service ID %s" % sid)
    # The listener leaves: the channel goes idle and the extension's close stops the run.
    await ext.close()
    await snd.close()


async def test_playback():
    snd, ext = await drm_open(9500)
    await ext.send("SET test=1")
    def rising(left, right, texts):
        pct = [int(t.split("=", 1)[1]) for t in texts if t.startswith("EXT drm_bar_pct=")]
        return len(pct) >= 2 and pct[0] < pct[-1] <= 100

    _, _, texts = await stereo(snd, ext, 4, rising)
    pct = [int(t.split("=", 1)[1]) for t in texts if t.startswith("EXT drm_bar_pct=")]
    print("drm_bar_pct: %s" % pct[:12])
    check(len(pct) >= 2 and pct[0] < pct[-1] <= 100, "the test file plays (progress rises)")
    await ext.send("SET test=0")
    await ext.close()
    await snd.close()


def statuses(texts):
    out = []
    for t in texts:
        if t.startswith("EXT drm_status_cb="):
            try:
                out.append(json.loads(urllib.parse.unquote(t.split("=", 1)[1])))
            except ValueError:
                pass
    return out


async def drm(khz, hz, seconds, label, text):
    """A DRM recording on the channel: its programme (a tone) in the listener's audio, and
    the status naming the service, the codec, the frames and the text message."""
    snd, ext = await drm_open(khz)
    await ext.send("SET run=1")

    def last_audio(texts):
        st = [s for s in statuses(texts) if "aud" in s and s["aud"].get("good", 0) > 0 and s.get("msg")]
        return st[-1] if st else None

    def heard(left, right, texts):
        with np.errstate(divide="ignore"):
            loud = len(left) >= 8192 and tone_over_rest(left, hz)[0] >= 40
        return loud and last_audio(texts) is not None

    left, right, texts = await stereo(snd, ext, seconds, heard)
    snr, amp = tone_over_rest(left, hz) if len(left) >= 8192 else (-99, 0)
    print("DRM audio: %d samples, %d Hz tone %.1f dB over the rest, amplitude %.0f" % (len(left), hz, snr, amp))
    check(snr >= 40, "the programme's tone is at least 40 dB over the rest (%.1f)" % snr)
    check(len(left) >= 8192 and np.array_equal(left[-8192:], right[-8192:]), "mono on both channels")
    st = last_audio(texts)
    all_st = statuses(texts)
    print("%d status reports, the last: %s" % (len(all_st), json.dumps(all_st[-1] if all_st else None)))
    check(st is not None, "a status with the audio decoder's figures and the text message")
    if st:
        a = st["aud"]
        svc = [s for s in st.get("svc", []) if s.get("cur")]
        check(a.get("ac") == 0 and a.get("rate") == 12000 and a.get("sbr") == 0 and a.get("mode") == 0,
              "codec AAC, 12 kHz, no SBR, mono")
        check(a.get("good", 0) > 0 and a.get("bad") == 0, "good frames counted, none bad (%s good, %s bad)" % (a.get("good"), a.get("bad")))
        check(bool(svc) and urllib.parse.unquote(svc[0].get("lbl", "")) == label, "the label")
        check(urllib.parse.unquote(st.get("msg", "")) == text, "the text message")
    await ext.close()
    await snd.close()


async def mdi(khz, hz, seconds, label):
    """Channel 0 decodes a DRM recording and sends its MDI; channel 1, tuned where there is
    only noise, takes that stream in place of its radio input: its listener hears the
    programme and its status names the service."""
    snd0, ext0 = await drm_open(khz)
    await ext0.send("SET run=1")
    snd1, ext1 = await drm_open(khz + 500, rx_chan=1)
    await ext1.send("SET run=1")
    heard = asyncio.Event()

    def fed(left, right, texts):
        st = [s for s in statuses(texts) if "aud" in s and s["aud"].get("good", 0) > 0]
        with np.errstate(divide="ignore"):
            loud = len(left) >= 8192 and tone_over_rest(left, hz)[0] >= 40
        if loud and st:
            heard.set()
        return heard.is_set()

    (_, _, _), (left, _, texts) = await asyncio.gather(stereo(snd0, ext0, seconds, lambda *a: heard.is_set()),
                                                     stereo(snd1, ext1, seconds, fed))
    snr, amp = tone_over_rest(left, hz) if len(left) >= 8192 else (-99, 0)
    print("channel 1 audio: %d samples, %d Hz tone %.1f dB over the rest, amplitude %.0f" % (len(left), hz, snr, amp))
    check(snr >= 40, "channel 1 plays the programme of channel 0 (%.1f dB)" % snr)
    st = [s for s in statuses(texts) if "aud" in s and s["aud"].get("good", 0) > 0]
    print("channel 1's last status: %s" % json.dumps(st[-1] if st else None))
    check(bool(st), "channel 1's status counts good audio frames")
    if st:
        svc = [s for s in st[-1].get("svc", []) if s.get("cur")]
        check(bool(svc) and urllib.parse.unquote(svc[0].get("lbl", "")) == label, "channel 1's status names the service")
    for ws in (ext1, snd1, ext0, snd0):
        await ws.close()


if CASE == "mdi":
    asyncio.run(mdi(float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]))
elif CASE == "drm":
    asyncio.run(drm(float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6], sys.argv[7]))
elif CASE == "audio":
    more = sys.argv[5:7]
    asyncio.run(audio(float(sys.argv[3]), float(sys.argv[4]), *([float(more[0]), more[1].upper()] if more else [])))
else:
    asyncio.run(test_playback())
sys.exit(1 if check.fails else 0)
