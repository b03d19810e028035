#!/usr/bin/python3
"""CW skimmer against multimon-ng (MORSE_CW) on the same recordings, in one run.

Each file holds one Morse signal (or --per-file N signals 300 Hz or more apart) of random
words, keyed by our own generator (PARIS timing, 5 ms raised-cosine edges) or by Debian's
ebook2cw, mixed with white Gaussian noise in numpy at the chosen SNR (key-down power over
the noise in 2500 Hz). build/cws_decode decodes every file on its 128 lanes; multimon-ng
decodes the one-signal files. Printed per point: the character error (edit distance over the
sent text) of each, the reports per signal (lanes that showed text near it), the characters
on lanes far from every signal, and the CPU seconds of each process.

  cws_sweep.py sweep [--snr -6,0,6] [--wpm 15,25,35] [--signals 20] [--gen ours|ebook2cw]
  cws_sweep.py noise [--minutes 10]          characters shown from noise alone
  cws_sweep.py file FILE.wav                 both decoders on any 12 kHz recording
  common: [--build DIR] [--chars N] [--per-file N] [--seed N] [--keep DIR] [--no-multimon]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 12000
CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
MORSE = {
    'A': ".-", 'B': "-...", 'C': "-.-.", 'D': "-..", 'E': ".", 'F': "..-.", 'G': "--.", 'H': "....",
    'I': "..", 'J': ".---", 'K': "-.-", 'L': ".-..", 'M': "--", 'N': "-.", 'O': "---", 'P': ".--.",
    'Q': "--.-", 'R': ".-.", 'S': "...", 'T': "-", 'U': "..-", 'V': "...-", 'W': ".--", 'X': "-..-",
    'Y': "-.--", 'Z': "--..", '0': "-----", '1': ".----", '2': "..---", '3': "...--", '4': "....-",
    '5': ".....", '6': "-....", '7': "--...", '8': "---..", '9': "----.",
}


def text_of(rng, chars=48):
    words = []
    n = 0
    while n < chars:
        w = "".join(rng.choice(list(CHARS), int(rng.integers(3, 7))))
        words.append(w)
        n += len(w) + 1
    return " ".join(words)


def keyed_ours(text, wpm, freq, phase0):
    """Key envelope in PARIS units, 5 ms raised-cosine edges, the tone at freq."""
    unit = 1.2 / wpm
    runs = []
    for c in text:
        if c == ' ':
            runs.append((False, 4))
            continue
        p = MORSE[c]
        for i, e in enumerate(p):
            runs.append((True, 1 if e == '.' else 3))
            runs.append((False, 1 if i + 1 < len(p) else 3))
    env = np.concatenate([np.full(int(round(k * unit * RATE)), 1.0 if on else 0.0) for on, k in runs])
    edge = int(0.005 * RATE)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(edge) / edge)
    kern = np.concatenate([ramp, ramp[::-1]])
    env = np.convolve(env, kern / kern.sum(), mode="same")
    t = np.arange(len(env)) / RATE
    return env * np.sin(2 * np.pi * freq * t + phase0)


def keyed_ebook2cw(text, wpm, freq, tmp):
    src = os.path.join(tmp, "e2c")
    subprocess.run(["ebook2cw", "-O", "-w", str(wpm), "-f", str(int(round(freq))), "-s", str(RATE), "-p", "-o", src],
                   input=(text + " \n").encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=tmp)
    ogg = src + "0000.ogg"
    wav = src + ".wav"
    subprocess.run(["sox", ogg, "-b", "16", "-c", "1", wav, "rate", str(RATE)], check=True)
    x = read_wav(wav).astype(float)
    os.remove(ogg)
    os.remove(wav)
    # Scale to a key-down amplitude of 1 (the loudest 20 % of 10 ms windows are key down).
    w = x[: len(x) // 120 * 120].reshape(-1, 120)
    rms = np.sqrt(np.mean(w ** 2, axis=1))
    level = np.sqrt(2) * np.percentile(rms, 90)
    return x / max(level, 1e-9)


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(x), -32767, 32767).astype("<i2").tobytes())


def mix(signals, snr_db, rng, seconds=None):
    """Signals (key-down amplitude 1) at snr_db over white noise in 2500 Hz, 1 s lead and tail."""
    n = max([len(s) for s in signals] + [0]) + 2 * RATE
    if seconds:
        n = int(seconds * RATE)
    noise_sigma = 1000.0
    # Noise power in 2500 Hz of the 6000 Hz band: sigma^2 x 2500 / 6000.
    p_noise = noise_sigma ** 2 * 2500 / (RATE / 2)
    amp = np.sqrt(2 * p_noise * 10 ** (snr_db / 10)) if snr_db is not None else 0
    x = rng.normal(0, noise_sigma, n)
    for s in signals:
        x[RATE:RATE + len(s)] += amp * s
    return x


def levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def squeeze(s):
    return " ".join(s.split())


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_ours(build, wav):
    c0 = cpu_children()
    p = subprocess.run([os.path.join(build, "cws_decode"), wav], capture_output=True, text=True)
    cpu = cpu_children() - c0
    lanes = []
    for line in p.stdout.splitlines():
        f, wpm, *t = line.split(None, 2) + [""]
        lanes.append((int(f), int(wpm), squeeze(" ".join(t))))
    return lanes, cpu


def run_multimon(wav):
    c0 = cpu_children()
    p = subprocess.run(["multimon-ng", "-q", "-c", "-a", "MORSE_CW", "-t", "wav", wav], capture_output=True, text=True)
    cpu = cpu_children() - c0
    return squeeze(p.stdout.replace("\n", " ")), cpu


def score(sent, lanes, freqs):
    """Per signal: the best lane near it, its edit distance, the lanes near it; chars far off."""
    res = []
    used = set()
    for text, f in zip(sent, freqs):
        near = [l for l in lanes if abs(l[0] - f) <= 150 and len(l[2]) > 0]
        best = min(near, key=lambda l: levenshtein(text, l[2]), default=None)
        err = levenshtein(text, best[2]) if best else len(text)
        res.append((err, len(text), len(near)))
        used.update(l[0] for l in near)
    stray = sum(len(l[2].replace(" ", "")) for l in lanes if l[0] not in used)
    return res, stray


def sweep(a):
    rng = np.random.default_rng(a.seed)
    tmp = a.keep or tempfile.mkdtemp(prefix="cws-sweep-")
    os.makedirs(tmp, exist_ok=True)
    use_mm = not a.no_multimon and a.per_file == 1 and shutil.which("multimon-ng")
    print("gen %s, %d signals a point, %d a file; SNR in 2500 Hz" % (a.gen, a.signals, a.per_file))
    print("%5s %4s | %8s %8s %7s %6s %8s | %8s %8s" % ("snr", "wpm", "ours CER", "reports", "stray", "cpu s", "core",
                                                       "mm CER", "mm cpu s"))
    for wpm in [float(w) for w in a.wpm.split(",")]:
        for snr in [float(s) for s in a.snr.split(",")]:
            errs = chars = reports = stray = 0
            mm_errs = 0
            cpu = mm_cpu = audio = 0.0
            nsig = 0
            while nsig < a.signals:
                k = min(a.per_file, a.signals - nsig)
                freqs = 400 + 300 * np.arange(k) + rng.uniform(0, 200, k)
                texts = [text_of(rng, a.chars) for _ in range(k)]
                if a.gen == "ebook2cw":
                    sigs = [keyed_ebook2cw(t, int(round(wpm)), f, tmp) for t, f in zip(texts, freqs)]
                else:
                    sigs = [keyed_ours(t, wpm, f, rng.uniform(0, 2 * np.pi)) for t, f in zip(texts, freqs)]
                x = mix(sigs, snr, rng)
                wav = os.path.join(tmp, "s%+.0f_w%.0f_%d.wav" % (snr, wpm, nsig))
                write_wav(wav, x)
                audio += len(x) / RATE
                lanes, c = run_ours(a.build, wav)
                cpu += c
                res, s = score(texts, lanes, freqs)
                if a.verbose:
                    for t, f in zip(texts, freqs):
                        print("  sent %4.0f Hz: %s" % (f, t))
                    for l in lanes:
                        print("  got  %4d Hz: %s" % (l[0], l[2]))
                stray += s
                for e, n, r in res:
                    errs += e
                    chars += n
                    reports += r
                if use_mm:
                    got, c = run_multimon(wav)
                    mm_cpu += c
                    mm_errs += levenshtein(texts[0], got)
                if not a.keep:
                    os.remove(wav)
                nsig += k
            print("%5.0f %4.0f | %7.1f%% %8.2f %7d %6.2f %8.4f | %8s %8s" % (
                snr, wpm, 100.0 * errs / chars, reports / nsig, stray, cpu, cpu / audio,
                ("%.1f%%" % (100.0 * mm_errs / chars)) if use_mm else "-", ("%.2f" % mm_cpu) if use_mm else "-"),
                flush=True)
    if not a.keep:
        shutil.rmtree(tmp, ignore_errors=True)


def noise(a):
    rng = np.random.default_rng(a.seed)
    tmp = tempfile.mkdtemp(prefix="cws-noise-")
    total = 0
    shown = []
    cpu = mm_cpu = 0.0
    mm_total = 0
    for m in range(int(a.minutes)):
        wav = os.path.join(tmp, "noise%d.wav" % m)
        write_wav(wav, mix([], None, rng, seconds=60))
        lanes, c = run_ours(a.build, wav)
        cpu += c
        for f, _, t in lanes:
            total += len(t.replace(" ", ""))
            shown.append("%d:%s" % (f, t))
        if not a.no_multimon and shutil.which("multimon-ng"):
            got, c = run_multimon(wav)
            mm_cpu += c
            mm_total += len(got.replace(" ", ""))
        os.remove(wav)
    shutil.rmtree(tmp, ignore_errors=True)
    print("noise alone, %d minutes: ours %d characters (%.1f a minute), cpu %.2f s; multimon-ng %d, cpu %.2f s" % (
        a.minutes, total, total / a.minutes, cpu, mm_total, mm_cpu))
    for s in shown[:20]:
        print("  " + s)


def one_file(a):
    lanes, cpu = run_ours(a.build, a.file)
    for f, w, t in lanes:
        print("ours %5d Hz %3d wpm  %s" % (f, w, t))
    print("ours: %d lanes, cpu %.3f s" % (len(lanes), cpu))
    if not a.no_multimon and shutil.which("multimon-ng"):
        got, c = run_multimon(a.file)
        print("multimon-ng: %s\nmultimon-ng: cpu %.3f s" % (got, c))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["sweep", "noise", "file"])
    ap.add_argument("file", nargs="?")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--snr", default="-6,0,6")
    ap.add_argument("--wpm", default="15,25,35")
    ap.add_argument("--signals", type=int, default=20)
    ap.add_argument("--per-file", type=int, default=1)
    ap.add_argument("--gen", choices=["ours", "ebook2cw"], default="ours")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--chars", type=int, default=100, help="characters a signal sends")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep")
    ap.add_argument("--no-multimon", action="store_true")
    ap.add_argument("--verbose", "-v", action="store_true", help="the sent and shown texts")
    a = ap.parse_args()
    if a.what == "file" and not a.file:
        ap.error("file needs FILE.wav")
    {"sweep": sweep, "noise": noise, "file": one_file}[a.what](a)


if __name__ == "__main__":
    sys.exit(main())
