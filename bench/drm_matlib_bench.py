#!/usr/bin/python3
"""The DRM filter benchmarks' workloads in scipy/numpy, for comparison with sondrel_bench
--benchmark_filter=BM_DrmFilter|BM_DrmDecimating|BM_DrmBandpass. Prints ns per block."""
import timeit

import numpy as np
from scipy import signal

rng = np.random.default_rng(1)
for n in (512, 4096):
    x = rng.standard_normal(n).astype(np.float32)
    xc = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    b, a = np.float32([0.2, 0.4, 0.2]), np.float32([1, -0.6, 0.3])
    zi = np.zeros(2, np.float32)
    fir = signal.firwin(64, 0.2).astype(np.float32)
    zf = np.zeros(63, np.float32)
    h = xc[:64].copy()
    cases = {
        "iir biquad lfilter": lambda: signal.lfilter(b, a, x, zi=zi),
        "fir 64 lfilter": lambda: signal.lfilter(fir, [1.0], x, zi=zf),
        "decimating fir 64 / 4": lambda: signal.upfirdn(h, xc, down=4),
        "band-pass (2 rfft filters)": lambda: (np.fft.irfft(np.fft.rfft(x, 2 * n) * np.fft.rfft(fir, 2 * n)),
                                               np.fft.irfft(np.fft.rfft(x, 2 * n) * np.fft.rfft(fir, 2 * n))),
    }
    for name, f in cases.items():
        reps = 2000
        t = min(timeit.repeat(f, number=reps, repeat=5)) / reps
        print(f"{name:28s} n={n:5d} {t * 1e9:10.0f} ns")
