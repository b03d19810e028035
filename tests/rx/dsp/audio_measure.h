#pragma once
// Tone and noise levels of 16-bit audio for the noise-reduction tests (FFTW spectrum, Hann window).
#include <cmath>
#include <complex>
#include <vector>

#include "tests/spectrum_util.h"

namespace audiomeas {

struct Levels {
    double tone_db, noise_db;  // tone power (+-2 bins) and noise power over lo..hi Hz without the tone
    double peak_hz;            // strongest positive-frequency bin
    double snr() const { return tone_db - noise_db; }
};

inline Levels measure(const std::vector<int16_t> &a, size_t start, size_t n, double fs, double tone_hz, double lo,
                      double hi) {
    std::vector<std::complex<float>> x(n);
    for (size_t i = 0; i < n; i++) x[i] = {(float) a[start + i], 0};
    auto sp = testspec::spectrum(x, fs);
    double noise = 0;
    int best = 1;
    for (int k = 1; k < sp.n() / 2; k++) {
        double f = sp.freq(k);
        if (sp.pwr[k] > sp.pwr[best]) best = k;
        if (f >= lo && f <= hi && fabs(f - tone_hz) > 40) noise += sp.pwr[k];
    }
    return {10 * log10(sp.tone(tone_hz) + 1e-30), 10 * log10(noise / 1.5 + 1e-30), sp.freq(best)};
}

}  // namespace audiomeas
