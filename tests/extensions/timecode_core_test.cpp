// Time-code core: a steady carrier settles to a constant byte near full scale, df is the
// carrier's offset less the loop offset, the byte stream's scale and refused settings.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "extensions/timecode/timecode_core.h"

namespace {

constexpr float FS = 12000;

std::vector<TYPECPX> carrier(double hz, double seconds, double amp = 2000) {
    std::vector<TYPECPX> x((size_t) (seconds * FS));
    for (size_t i = 0; i < x.size(); i++) {
        std::complex<double> v = std::polar(amp, 2 * M_PI * hz * (double) i / FS + 2.0);
        x[i] = TYPECPX{(float) v.real(), (float) v.imag()};
    }
    return x;
}

struct run_t {
    std::vector<u1_t> bytes;
    int reports = 0;
};
run_t play(TimeCode &t, const std::vector<TYPECPX> &x) {
    run_t r;
    u1_t out[512];
    for (size_t i = 0; i < x.size(); i += 512) {
        int n = (int) std::min<size_t>(512, x.size() - i);
        r.reports += t.process(&x[i], n, out);
        r.bytes.insert(r.bytes.end(), out, out + n);
    }
    return r;
}

TEST(ExtensionsTimecodeCore, SteadyCarrierSettlesNearFullScale) {
    struct {
        double hz;
        float offset;
    } cases[] = {{3.2, 0}, {3.2, 1.0f}, {-12, -10}, {40, 38.5f}};
    for (auto &c : cases) {
        TimeCode t;
        t.run(FS);
        ASSERT_TRUE(t.set_offset(c.offset));
        run_t r = play(t, carrier(c.hz, 6));
        EXPECT_NEAR(t.df(), c.hz - c.offset, 0.01) << c.hz << " " << c.offset;
        EXPECT_NEAR((double) r.reports, 24, 1);
        // Locked: every byte of the last second the same, 127.5 units above the centre.
        for (size_t i = r.bytes.size() - 12000; i < r.bytes.size(); i++) ASSERT_NEAR(r.bytes[i], 254, 1) << i;
    }
}

TEST(ExtensionsTimecodeCore, AmplitudeKeyingShowsInTheBytes) {
    // DCF77-like: the carrier drops to 15 % for 100 or 200 ms at each second's start.
    auto x = carrier(1.0, 6);
    for (size_t i = 0; i < x.size(); i++) {
        double t = std::fmod((double) i / FS, 1.0);
        if (t < ((size_t) (i / FS) % 2 ? 0.2 : 0.1)) x[i].re *= 0.15f, x[i].im *= 0.15f;
    }
    TimeCode t;
    t.run(FS);
    run_t r = play(t, x);
    auto at = [&](double s) { return (int) r.bytes[(size_t) (s * FS)]; };
    EXPECT_GT(at(4.5), 230);
    EXPECT_LT(at(4.05), 160);  // low carrier
    EXPECT_LT(at(5.15), 160);  // 200 ms low in odd seconds
    EXPECT_GT(at(4.15), 230);
}

TEST(ExtensionsTimecodeCore, NoLoopAndFixedGain) {
    TimeCode t;
    t.run(FS);
    t.set_pll_mode(0, 0);
    t.set_gain(50);
    TYPECPX in[3] = {{1000, 5}, {-1000, 0}, {1e6f, 0}};
    u1_t out[3];
    t.process(in, 3, out);
    EXPECT_EQ(out[0], (int) (1000 * 0.00778222 + 127));
    EXPECT_EQ(out[1], (int) (-1000 * 0.00778222 + 127));
    EXPECT_EQ(out[2], 255);
    EXPECT_EQ(t.df(), 0);
}

TEST(ExtensionsTimecodeCore, RefusesSettingsThatAreNotNumbers) {
    TimeCode t;
    t.run(FS);
    EXPECT_FALSE(t.set_offset(NAN));
    EXPECT_FALSE(t.set_offset(INFINITY));
    EXPECT_FALSE(t.set_bandwidth(0));
    EXPECT_FALSE(t.set_bandwidth(NAN));
    EXPECT_FLOAT_EQ(t.loop().b0, 62.914066f);
    EXPECT_EQ(t.loop().offset, 0);
}

}  // namespace
