// I/Q display core: the loop's constants, lock on an offset carrier, BPSK with the squaring
// loop, MSK with the two-line loop, frame layouts and the automatic scale.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "extensions/IQ_display/iq_display_core.h"
#include "extensions/IQ_display/iq_pll.h"

namespace {

constexpr float FS = 12000;

// Runs `x` through the loop; returns the outputs of the last `tail` samples. Over them the
// mean of the reported offset and of each line loop's frequency, as the browser averages them.
struct means_t {
    double df = 0, line1 = 0, line2 = 0;
} means;
std::vector<cf_t> run(IqDisplay &d, const std::vector<cf_t> &x, size_t tail) {
    std::vector<cf_t> y;
    means = means_t();
    for (size_t i = 0; i < x.size(); i++) {
        cf_t o = d.pll(x[i]);
        if (i + tail >= x.size()) {
            y.push_back(o);
            means.df += d.status().df / (double) tail;
            means.line1 += d.loop(1).w / (2 * M_PI) / (double) tail;
            means.line2 += d.loop(2).w / (2 * M_PI) / (double) tail;
        }
    }
    return y;
}

std::vector<cf_t> carrier(double hz, double phase, double seconds, double amp = 1000) {
    std::vector<cf_t> x((size_t) (seconds * FS));
    for (size_t i = 0; i < x.size(); i++) {
        std::complex<double> v = std::polar(amp, 2 * M_PI * hz * (double) i / FS + phase);
        x[i] = cf_t((float) v.real(), (float) v.imag());
    }
    return x;
}

TEST(ExtensionsIqDisplayCore, LoopFilterConstants) {
    pll_loop_t l;
    EXPECT_FLOAT_EQ(l.b0, 62.914066f);
    EXPECT_FLOAT_EQ(l.b1, -62.749573f);
    struct {
        float bw, fs;
    } cases[] = {{10, 12000}, {1, 12000}, {50, 12000}, {10, 24000}, {5, 20250}};
    for (auto &c : cases) {
        l.coeffs(c.bw, c.fs);
        // The second-order loop in double: wn = pi sqrt(2) bw, zeta 1/sqrt(2), bilinear.
        double wn = M_PI * std::sqrt(2.0) * c.bw, K = wn * wn / 2 / c.fs, d = std::tan(wn / std::sqrt(2.0) / 2 / c.fs);
        EXPECT_NEAR(l.b0, K * (1 + 1 / d), 1e-4 * K / d) << c.bw << "@" << c.fs;
        EXPECT_NEAR(l.b1, K * (1 - 1 / d), 1e-4 * K / d) << c.bw << "@" << c.fs;
    }
}

TEST(ExtensionsIqDisplayCore, PowersByRepeatedSquaring) {
    cf_t x(0.8f, -0.3f);
    for (int n : {1, 2, 3, 4, 5, 8, -1, -2, -3}) {
        std::complex<double> want = std::pow(std::complex<double>(0.8, -0.3), n);
        cf_t got = pll_power(x, n);
        EXPECT_NEAR(got.real(), want.real(), 1e-5) << n;
        EXPECT_NEAR(got.imag(), want.imag(), 1e-5) << n;
    }
    EXPECT_EQ(pll_power(cf_t(0, 0), -2), cf_t(0, 0));
}

TEST(ExtensionsIqDisplayCore, LocksOnACarrierOffBy3_2Hz) {
    for (int n : {1, -1, 2, 4}) {
        IqDisplay d;
        d.run(FS);
        d.set_pll_mode(0, n);
        auto y = run(d, carrier(3.2, 1.1, 6), 1200);
        EXPECT_NEAR(d.status().df, 3.2, 0.01) << n;
        if (n == 1 || n == -1) {
            // De-rotated onto the positive real axis (a carrier has no ambiguity with n = 1).
            for (const cf_t &v : y) ASSERT_LT(std::abs(std::arg(v)), 0.02) << n;
        }
    }
}

TEST(ExtensionsIqDisplayCore, BpskWithPowerTwoLandsOnTheRealAxis) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0, 30);
    auto x = carrier(-2.5, 0.7, 8);
    int bit = 1;
    for (size_t i = 0; i < x.size(); i++) {
        if (i % 120 == 0) bit = rng() & 1 ? 1 : -1;  // 100 Bd
        x[i] = x[i] * (float) bit + cf_t(noise(rng), noise(rng));
    }
    IqDisplay d;
    d.run(FS);
    d.set_pll_mode(1, 2);
    auto y = run(d, x, 6000);
    double re = 0, im = 0;
    for (const cf_t &v : y) re += std::abs(v.real()), im += std::abs(v.imag());
    EXPECT_LT(im / re, 0.06);
    EXPECT_NEAR(re / (double) y.size(), 1000, 50);
    EXPECT_NEAR(means.df, -2.5, 0.01);  // the carrier's offset, not twice it
}

TEST(ExtensionsIqDisplayCore, DualModeLocksOnAnMskPair) {
    // MSK at 200 bit/s: the phase moves by +-pi/2 a bit; squared, lines at 2 f +- 100 Hz.
    std::mt19937 rng(5);
    const double f = 1.5, R = 200;
    std::vector<cf_t> x((size_t) (10 * FS));
    double ph = 0.4;
    int bit = 1;
    for (size_t i = 0; i < x.size(); i++) {
        if (i % (size_t) (FS / R) == 0) bit = rng() & 1 ? 1 : -1;
        x[i] = std::polar(1000.0f, (float) (2 * M_PI * f * (double) i / FS + ph));
        ph += bit * (M_PI / 2) * R / FS;
    }
    IqDisplay d;
    d.run(FS);
    d.set_pll_mode(2, 200);
    run(d, x, 4 * (size_t) FS);
    EXPECT_NEAR(means.df, f, 0.02);
    // Each line's loop sits on its line: 2 f beyond its offset.
    EXPECT_NEAR(means.line1, 2 * f, 0.05);
    EXPECT_NEAR(means.line2, 2 * f, 0.05);
    // A single loop with n = 2 finds no line at twice the carrier and stays off it.
    IqDisplay s;
    s.run(FS);
    s.set_pll_mode(0, 2);
    run(s, x, 4 * (size_t) FS);
    EXPECT_GT(std::abs(means.df - f), 0.05);
}

TEST(ExtensionsIqDisplayCore, FramesStatusAndScale) {
    struct {
        int draw, points;
        size_t bytes;
        int cmd;
    } cases[] = {{0, 100, 400, 0}, {1, 100, 200, 2}, {2, 100, 0, 4}, {1, 100000, 32768, 2}, {0, 100000, 4 * 32768, 0},
                 {0, -5, 4, 0}};
    for (auto &c : cases) {
        IqDisplay d;
        d.run(FS);
        d.set_pll_mode(0, 0);  // no loop
        d.set_draw(c.draw);
        d.set_points(c.points);
        auto x = carrier(0, 0, 6);
        std::vector<TYPECPX> in(x.size());
        for (size_t i = 0; i < x.size(); i++) in[i] = TYPECPX{x[i].real(), x[i].imag()};
        std::vector<std::vector<u1_t>> frames;
        std::vector<iq_status_t> st;
        for (size_t i = 0; i < in.size(); i += 512) d.process(&in[i], (int) std::min<size_t>(512, in.size() - i), frames, st);
        // A quarter second a report.
        EXPECT_NEAR((double) st.size(), 24, 1);
        if (c.bytes == 0) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_FALSE(frames.empty()) << c.draw << " " << c.points;
        const auto &f = frames.back();
        ASSERT_EQ(f.size(), 1 + c.bytes);
        EXPECT_EQ(f[0], c.cmd);
        // The average magnitude at 63.75 units from the centre; Q at the centre.
        int I = f[c.draw == 0 ? 3 : 1], Q = f[c.draw == 0 ? 4 : 2];
        EXPECT_EQ(I, 190);
        EXPECT_EQ(Q, 127);
        if (c.draw == 0) {
            EXPECT_EQ(f[1], 190);  // last frame's point at the same place
        }
    }
}

TEST(ExtensionsIqDisplayCore, FixedGainAndClamp) {
    IqDisplay d;
    d.run(FS);
    d.set_pll_mode(0, 0);
    d.set_draw(1);
    d.set_points(4);
    d.set_gain(50);  // linear 1: 0.00778222 byte units per sample unit
    TYPECPX in[4] = {{1000, -1000}, {100000, -100000}, {0, 0}, {-10, 20000}};
    std::vector<std::vector<u1_t>> frames;
    std::vector<iq_status_t> st;
    d.process(in, 4, frames, st);
    ASSERT_EQ(frames.size(), 1u);
    const auto &f = frames[0];
    EXPECT_EQ(f[1], (int) (1000 * 0.00778222 + 127));
    EXPECT_EQ(f[2], (int) (-1000 * 0.00778222 + 127));
    EXPECT_EQ(f[3], 255);
    EXPECT_EQ(f[4], 0);
    EXPECT_EQ(f[5], 127);
    EXPECT_EQ(f[8], 255);
}

TEST(ExtensionsIqDisplayCore, RefusesBandwidthsThatAreNotNumbers) {
    IqDisplay d;
    d.run(FS);
    for (float bw : {0.0f, -3.0f, (float) NAN, (float) INFINITY}) EXPECT_FALSE(d.set_bandwidth(bw)) << bw;
    EXPECT_EQ(d.bandwidth(), 10);
    EXPECT_FLOAT_EQ(d.loop(0).b0, 62.914066f);
    ASSERT_TRUE(d.set_bandwidth(20));
    auto y = run(d, carrier(7, 0, 3), 1);
    EXPECT_NEAR(d.status().df, 7, 0.01);
}

}  // namespace
