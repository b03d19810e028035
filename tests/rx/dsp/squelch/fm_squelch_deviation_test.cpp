// FM noise squelch behind the discriminator: between noise alone and signals at the simulated
// board's default deviation (2.5 kHz) there is a wide band of settings that closes on the one
// and stays open on the other.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "rx/dsp/demod/fm.h"
#include "rx/dsp/squelch/fm_squelch.h"

namespace {
constexpr double FS = 12000;

// The discriminator's output of a baseband, in the receiver's blocks of 512.
std::vector<float> demodulated(const std::vector<TYPECPX> &bb) {
    FmDemod fm;
    fm.configure(FS);
    std::vector<float> d(bb.size() / 512 * 512);
    for (size_t k = 0; k + 512 <= bb.size(); k += 512) fm.execute(512, &bb[k], &d[k]);
    return d;
}

// Whether the squelch at this setting is closed after two seconds of the discriminator's output.
bool closed_after(const std::vector<float> &d, int setting) {
    auto sq = std::make_unique<fm_squelch>();
    EXPECT_TRUE(fm_squelch_init(sq.get(), 0, (float) FS));
    EXPECT_TRUE(fm_squelch_set(sq.get(), setting, 0));
    std::vector<TYPEMONO16> out(512);
    for (size_t k = 0; k + 512 <= d.size(); k += 512) fm_squelch_process(sq.get(), 512, &d[k], out.data());
    return sq->squelched;
}

// Constant-envelope baseband (as the AGC leaves it) of a tone at dev Hz deviation plus noise
// snr_db below it over the 12 kHz band; dev 0 with no signal is noise alone.
std::vector<TYPECPX> baseband(double tone_hz, double dev, double snr_db, bool signal, unsigned seed) {
    std::mt19937 rng(seed);
    double sigma = signal ? 3000 * pow(10, -snr_db / 20) / sqrt(2) : 3000 / sqrt(2);
    std::normal_distribution<double> g(0, sigma);
    std::vector<TYPECPX> v(2 * (int) FS);
    for (size_t n = 0; n < v.size(); n++) {
        std::complex<double> s = signal ? std::polar(3000.0, dev / tone_hz * sin(2 * M_PI * tone_hz * n / FS)) : 0.0;
        s += std::complex<double>(g(rng), g(rng));
        v[n] = {(float) s.real(), (float) s.imag()};
    }
    return v;
}
}  // namespace

TEST(RxDspFmSquelchDeviation, SettingsTellNoiseFromSignals) {
    // The discriminator runs once per baseband; each setting's squelch reads its output.
    std::vector<std::vector<float>> noise, signals;
    for (unsigned seed : {1u, 2u, 3u}) noise.push_back(demodulated(baseband(0, 0, 0, false, seed)));
    struct {
        double tone_hz, snr_db;
    } rows[] = {{300, 20}, {1000, 20}, {2000, 20}, {1000, 12}};
    for (auto &r : rows) signals.push_back(demodulated(baseband(r.tone_hz, 2500, r.snr_db, true, 7)));
    int good = 0;
    for (int setting = 1; setting <= 99; setting++) {
        bool ok = true;
        for (auto &n : noise) ok = ok && closed_after(n, setting);
        for (auto &s : signals) ok = ok && !closed_after(s, setting);
        good += ok;
    }
    printf("settings that close on noise and open on 2.5 kHz-deviation signals: %d of 99\n", good);
    EXPECT_GE(good, 25);
}
