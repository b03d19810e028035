"""Helpers shared by the decoder sweeps (ft8_sweep.py, wspr_sweep.py)."""
import os
import resource
import subprocess
from concurrent.futures import ThreadPoolExecutor


def opt(args, name, default):
    """The value after name in args (both taken out), or default."""
    if name in args:
        i = args.index(name)
        v = args[i + 1]
        del args[i:i + 2]
        return v
    return default


def run_cpu(cmd, cwd=None):
    """The finished process and its CPU seconds (user + system)."""
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return p, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def both(ours, theirs, files, jobs):
    """Every file through our decoder, then through the outside one, jobs at a time."""
    with ThreadPoolExecutor(jobs) as ex:
        a = list(ex.map(ours, files))
        b = list(ex.map(theirs, files))
    return a, b


def new_dir(tmp, name):
    d = os.path.join(tmp, name)
    os.makedirs(d, exist_ok=True)
    return d


def frange(text):
    """lo:hi[:step] as a list of floats, both ends included."""
    lo, hi, *st = [float(x) for x in text.split(":")]
    step = st[0] if st else 1.0
    return [lo + i * step for i in range(int(round((hi - lo) / step)) + 1)]


def fifty(points):
    """SNR where the decoded fraction crosses 0.5 (linear between points), or None."""
    pts = sorted(points)
    for (s0, p0), (s1, p1) in zip(pts, pts[1:]):
        if p0 < 0.5 <= p1:
            return s0 + (0.5 - p0) * (s1 - s0) / (p1 - p0)
    return None
