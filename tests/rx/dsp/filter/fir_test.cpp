// CFir designs and filter forms against scipy; biquads against the RBJ cookbook.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/filter/fir.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {

std::vector<float> noise(int n, uint32_t seed, float amp) {
    dspref::Lcg g(seed);
    std::vector<float> v(n);
    for (float &x : v) x = amp * g.next();
    return v;
}

// Both filters start from rest here, so a form under test must have an empty delay line before its
// first sample. The check is EXPECT_TRUE because the ASSERT macros return without a value and do
// not compile in a function that returns one.
std::vector<double> lfilter(const std::vector<double> &b, const std::vector<double> &a, const std::vector<float> &x) {
    dspref::Ref ref;
    ref.put("b", b);
    ref.put("a", a);
    ref.put("x", x);
    EXPECT_TRUE(ref.run("lfilter"));
    return ref.get();
}

// Only the first ntaps entries are taken: coef holds the set a second time behind them, and the
// reference would see a filter twice as long.
std::vector<double> taps(const CFir &f) { return std::vector<double>(f.coef, f.coef + f.ntaps); }

}  // namespace

TEST(RxDspFir, KaiserBetaAndLengths) {
    EXPECT_EQ(CFir::KaiserBeta(20), 0);
    // 50 dB itself belongs to the upper branch: it gives 4.550 here, where the middle formula
    // would give about 4.538.
    EXPECT_FLOAT_EQ(CFir::KaiserBeta(50), 0.1102f * (50 - 8.71f));
    EXPECT_FLOAT_EQ(CFir::KaiserBeta(30), 0.5842f * powf(30 - 20.96f, 0.4f) + 0.07886f * (30 - 20.96f));
    CFir f;
    EXPECT_EQ(f.DesignLowPass(0, false, 1, 90, 1800, 6000, 12000), 17);  // 1 + 82 x 0.0697 / 4200 x 12000
    EXPECT_EQ(f.DesignLowPass(0, false, 1, 20, 1000, 5000, 12000), 9);   // estimate 2 -> 9
    EXPECT_EQ(f.DesignLowPass(0, false, 1, 90, 1000, 1010, 12000), 97);  // held to 97
    // The limit of 97 also holds for a length asked for by the caller: the estimate for these
    // edges would be only 36.
    EXPECT_EQ(f.DesignLowPass(200, false, 1, 50, 1000, 2000, 12000), 97);
    // High-pass: an estimate of 4 becomes 5 (odd), below 3 becomes 3.
    EXPECT_EQ(CFir::EstimateTaps(20, 1000, 4240, 12000), 4);
    // A symmetric filter of even length has a zero at half the sample rate, which a high-pass must
    // let through, so its length has to be odd.
    EXPECT_EQ(f.DesignHighPass(0, 1, 20, 1000, 4240, 12000), 5);
    EXPECT_EQ(f.DesignHighPass(0, 1, 20, 1000, 6000, 12000), 3);
    // A high-pass has its stop edge below the pass edge: the width counts, not its sign
    // (1 + 42 x 0.0697 / 450 x 12000 = 79 taps for the FM squelch's filter).
    EXPECT_EQ(CFir::EstimateTaps(50, 2400, 1949.9999f, 12000), 79);
    EXPECT_EQ(f.DesignHighPass(0, 1, 50, 2400, 1949.9999f, 12000), 79);
    // The same edges as in the 5-tap case above, swapped: the width is 3240 Hz both times, so the
    // length must match.
    EXPECT_EQ(f.DesignHighPass(0, 1, 20, 4240, 1000, 12000), 5);
}

TEST(RxDspFir, KaiserDesignsEqualFirwin) {
    struct {
        const char *kind;
        // 0 lets the design estimate the length; 21 and 31 fix it.
        int ntaps;
        float A, fpass, fstop, fs, scale;
    } cases[] = {
        {"lp", 0, 90, 1800, 6000, 12000, 1},   // 17 taps, beta 0.1102 (A - 8.71)
        {"lp", 0, 50, 2400, 4320, 12000, 1},   // audio low-pass of a 2.4 kHz passband
        {"lp", 31, 40, 1000, 2000, 12000, 2},  // middle beta branch, scaled
        {"hp", 0, 50, 2000, 2600, 12000, 1},   // odd estimate
        {"hp", 21, 30, 3000, 2000, 20250, 0.5f},
    };
    for (auto &c : cases) {
        CFir f;
        int n = c.kind[0] == 'l' ? f.DesignLowPass(c.ntaps, false, c.scale, c.A, c.fpass, c.fstop, c.fs)
                                 : f.DesignHighPass(c.ntaps, c.scale, c.A, c.fpass, c.fstop, c.fs);
        ASSERT_GT(n, 0);
        dspref::Ref ref;
        char args[200];
        // The length the design returned goes to the reference, so estimated lengths compare tap
        // by tap. The cutoff is the middle of the two edges, 3900 Hz for 1800 and 6000. Nine
        // digits carry a float without loss.
        snprintf(args, sizeof(args), "%d %.9g %.9g %.9g %s %.9g", n, (c.fpass + c.fstop) / 2.0, (double) c.fs,
                 (double) CFir::KaiserBeta(c.A), c.kind, (double) c.scale);
        ASSERT_TRUE(ref.run("firwin", args));
        auto want = ref.get();
        ASSERT_EQ((int) want.size(), n);
        for (int i = 0; i < n; i++) EXPECT_NEAR(f.coef[i], want[i], 2e-6) << c.kind << " " << c.A << " tap " << i;
        for (int i = 0; i < n; i++) EXPECT_EQ(f.coef[i], f.coef[n + i]);  // stored twice
    }
}

TEST(RxDspFir, AllFormsEqualLfilter) {
    CFir f;
    int n = f.DesignLowPass(0, false, 1, 50, 1500, 2700, 12000);
    auto b = taps(f);
    // Float and float-to-16-bit forms, in pieces of uneven length (the delay line carries over).
    auto x = noise(1000, 21, 20000);
    auto want = lfilter(b, {1}, x);
    std::vector<float> y(1000);
    f.Run(300, x.data(), y.data());
    f.Run(700, x.data() + 300, y.data() + 300);
    for (int i = 0; i < 1000; i++) EXPECT_NEAR(y[i], want[i], 0.02) << i;
    CFir g;
    g.LoadCoefficients(n, f.coef, 12000);
    std::vector<int16_t> y16(1000);
    g.Run(1000, x.data(), y16.data());
    // The 16-bit form cuts toward zero, so the comparison is exact and rounding to nearest would
    // fail.
    for (int i = 0; i < 1000; i++) EXPECT_EQ(y16[i], (int16_t) std::trunc(want[i])) << i;

    // 16-bit in place.
    std::vector<int16_t> s16(1000);
    std::vector<float> s16f(1000);
    // The reference gets the samples after their cut to 16 bits; the fractions in x would
    // otherwise count as filter error.
    for (int i = 0; i < 1000; i++) s16[i] = (int16_t) x[i], s16f[i] = s16[i];
    auto want16 = lfilter(b, {1}, s16f);
    // Loading again starts g with an empty delay line. Samples left from the run above would
    // disturb the first n - 1 outputs.
    g.LoadCoefficients(n, f.coef, 12000);
    g.Run(1000, s16.data(), s16.data());
    for (int i = 0; i < 1000; i++) EXPECT_EQ(s16[i], (int16_t) std::trunc(want16[i])) << i;

    // Complex: I with coef_i, Q with coef_q (a band-pass shifted to 2 kHz).
    g.ShiftToBandPass(2000);
    auto q = noise(1000, 22, 20000);
    std::vector<TYPECPX> iq(1000);
    for (int i = 0; i < 1000; i++) iq[i] = {x[i], q[i]};
    g.Run(1000, iq.data(), iq.data());
    auto wi = lfilter(std::vector<double>(g.coef_i, g.coef_i + n), {1}, x);
    auto wq = lfilter(std::vector<double>(g.coef_q, g.coef_q + n), {1}, q);
    for (int i = 0; i < 1000; i++) {
        EXPECT_NEAR(iq[i].re, wi[i], 0.03) << i;
        EXPECT_NEAR(iq[i].im, wq[i], 0.03) << i;
    }
    // The shift is centred on the middle of the filter. With n = 30, t is 14.5, and tap 3 lies at
    // -11.5 / 6 turns, whose sine is 0.5, so coef_q[3] equals f.coef[3]. f still holds the
    // low-pass, as only g was shifted.
    double t = (n - 1) / 2.0;
    EXPECT_NEAR(g.coef_q[3], 2 * f.coef[3] * sin(2 * M_PI * 2000 / 12000 * (3 - t)), 1e-6);
}

TEST(RxDspFir, LoadKeepsFirst97AndRefusals) {
    std::vector<float> c(120);
    // Each tap holds its own index, so a value read back tells which tap was kept.
    for (int i = 0; i < 120; i++) c[i] = i;
    CFir f;
    f.LoadCoefficients(120, c.data(), 8000);
    EXPECT_EQ(f.ntaps, 97);
    EXPECT_EQ(f.coef[96], 96);
    EXPECT_EQ(f.coef[97], 0);  // second copy starts again
    EXPECT_EQ(f.fs, 8000);
    // A refused design returns 0: here for a NaN attenuation, then a stop edge above half the rate
    // (6000), a zero rate and an infinite pass edge.
    EXPECT_EQ(f.DesignLowPass(0, false, 1, NAN, 1000, 2000, 12000), 0);
    EXPECT_EQ(f.DesignLowPass(0, false, 1, 50, 1000, 7000, 12000), 0);
    EXPECT_EQ(f.DesignLowPass(0, false, 1, 50, 1000, 2000, 0), 0);
    EXPECT_EQ(f.DesignHighPass(0, 1, 50, INFINITY, 2000, 12000), 0);
    EXPECT_EQ(f.ntaps, 97);  // kept
    EXPECT_EQ(f.coef[5], 5);
}

TEST(RxDspFir, BiquadsFollowRbj) {
    struct {
        const char *kind;
        float f, Q;
        double gain_at_f;  // |H| at f of the cookbook response
    } cases[] = {{"lp", 1000, 0.70710678f, 0.70710678}, {"hp", 2000, 0.70710678f, 0.70710678}, {"bp", 1500, 2, 1}, {"notch", 1000, 5, 0}};
    for (auto &c : cases) {
        CBiquad bq;
        std::string k = c.kind;
        ASSERT_TRUE(k == "lp" ? bq.DesignLowPass(c.f, c.Q, 12000)
                    : k == "hp" ? bq.DesignHighPass(c.f, c.Q, 12000)
                    : k == "bp" ? bq.DesignBandPass(c.f, c.Q, 12000)
                                : bq.DesignNotch(c.f, c.Q, 12000));
        dspref::Ref ref;
        // to_string keeps six decimals, so Q arrives as 0.707107; that error stays inside the 1e-6
        // tolerance.
        ASSERT_TRUE(ref.run("rbj", k + " " + std::to_string(c.f) + " " + std::to_string(c.Q) + " 12000"));
        auto r = ref.get();
        ASSERT_EQ(r.size(), 6u);
        EXPECT_NEAR(bq.b0, r[0], 1e-6) << k;
        EXPECT_NEAR(bq.b1, r[1], 1e-6) << k;
        EXPECT_NEAR(bq.b2, r[2], 1e-6) << k;
        EXPECT_NEAR(bq.a1, r[3], 1e-6) << k;
        EXPECT_NEAR(bq.a2, r[4], 1e-6) << k;
        EXPECT_NEAR(r[5], c.gain_at_f, 1e-6) << k;
        auto x = noise(800, 31, 10000);
        // The expected output uses the reference coefficients, not those of bq, so design and
        // recursion are checked together.
        auto want = lfilter({r[0], r[1], r[2]}, {1, r[3], r[4]}, x);
        std::vector<float> y(800);
        bq.Process(800, x.data(), y.data());
        for (int i = 0; i < 800; i++) EXPECT_NEAR(y[i], want[i], 0.05) << k << " " << i;
        // The I/Q form runs the same filter on each part with its own state.
        std::vector<TYPECPX> iq(800);
        for (int i = 0; i < 800; i++) iq[i] = {x[i], -x[i]};
        // The real run left its history in the filter, while want starts from rest.
        bq.Reset();
        bq.Process(800, iq.data(), iq.data());
        for (int i = 0; i < 800; i++) {
            EXPECT_NEAR(iq[i].re, want[i], 0.05);
            EXPECT_NEAR(iq[i].im, -want[i], 0.05);
        }
    }
    CBiquad bq;
    EXPECT_FALSE(bq.DesignLowPass(7000, 0.7f, 12000));
    EXPECT_FALSE(bq.DesignNotch(1000, 0, 12000));
    EXPECT_FALSE(bq.SetCoefficients(1, 0, 0, 0, 0, 0));
    EXPECT_FALSE(bq.SetCoefficients(1, NAN, 0, 1, 0, 0));
    EXPECT_EQ(bq.b0, 1);  // preset kept
    // The fourth argument is a0 and divides the others: b1 = 4 / 2 = 2 and a2 = 0.5 / 2 = 0.25.
    // That is why a0 = 0 was refused above.
    EXPECT_TRUE(bq.SetCoefficients(2, 4, 2, 2, 1, 0.5f));
    EXPECT_EQ(bq.b1, 2);
    EXPECT_EQ(bq.a2, 0.25f);
}
