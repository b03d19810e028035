#pragma once
// Spectra of complex sample blocks for tests (FFTW, Hann window).
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <vector>

namespace testspec {

struct Spectrum {
    double fs;
    std::vector<double> pwr;  // |X|^2 per bin, window-normalised so a phasor of amplitude A gives A^2
    int n() const { return (int) pwr.size(); }
    double bin_hz() const { return fs / n(); }
    // Signed frequency of bin k.
    double freq(int k) const { return (k < n() / 2 ? k : k - n()) * bin_hz(); }
    int bin_of(double hz) const {
        int k = (int) std::lround(hz / bin_hz());
        return ((k % n()) + n()) % n();
    }
    int peak() const {
        int best = 0;
        for (int k = 1; k < n(); k++)
            if (pwr[k] > pwr[best]) best = k;
        return best;
    }
    // Power of a tone near hz: the sum over +-2 bins (the Hann main lobe).
    double tone(double hz) const {
        int c = bin_of(hz);
        double s = 0;
        for (int d = -2; d <= 2; d++) s += pwr[((c + d) % n() + n()) % n()];
        return s / 1.5;  // Hann: sum of |W|^2 over the lobe is 1.5 x the peak's coherent gain^2
    }
};

inline Spectrum spectrum(const std::vector<std::complex<float>> &x, double fs) {
    int n = (int) x.size();
    std::vector<std::complex<float>> buf(n);
    for (int i = 0; i < n; i++) buf[i] = x[i] * (float) (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    fftwf_complex *b = reinterpret_cast<fftwf_complex *>(buf.data());
    fftwf_plan p = fftwf_plan_dft_1d(n, b, b, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    Spectrum s{fs, std::vector<double>(n)};
    double norm = 1.0 / ((double) n * 0.5);  // coherent gain of Hann is 0.5
    for (int k = 0; k < n; k++) s.pwr[k] = std::norm(std::complex<double>(buf[k]) * norm);
    return s;
}

}  // namespace testspec
