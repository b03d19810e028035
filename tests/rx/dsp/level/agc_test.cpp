// Audio AGC: derived lengths, look-ahead, slope law, hang and decay, step overshoot, refusals.
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "rx/dsp/level/agc.h"

namespace {

constexpr double FS = 12000;

// Complex tone of amplitude amp (full scale 32767) at 300 Hz, samples [start, start + n).
void tone(std::vector<TYPECPX> &v, int start, int n, double amp) {
    for (int i = start; i < start + n; i++)
        v[i] = {(float) (amp * cos(2 * M_PI * 300 * i / FS)), (float) (amp * sin(2 * M_PI * 300 * i / FS))};
}

double mag(const TYPECPX &c) { return std::hypot(c.re, c.im); }
double db(double x) { return 20 * log10(x); }
double dbfs(double amp) { return db(amp / 32767); }
double amp_of(double dbfs_) { return 32767 * pow(10, dbfs_ / 20); }

std::vector<TYPECPX> run(CAgc &a, const std::vector<TYPECPX> &in) {
    std::vector<TYPECPX> out(in.size());
    for (size_t i = 0; i < in.size(); i += 512) a.Apply((int) std::min<size_t>(512, in.size() - i), &in[i], &out[i]);
    return out;
}

}  // namespace

TEST(RxDspAgc, LengthsAtTwelveKilohertz) {
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(true, true, -100, 50, 0, 500, 12000));
    EXPECT_EQ(a->lookahead_len, 180);
    EXPECT_EQ(a->Delay(), 180);
    EXPECT_EQ(a->peak_len, 216);
    EXPECT_EQ(a->hang_len, 12 * 500);
    EXPECT_NEAR(a->att_up, 1 - exp(-1 / (0.002 * FS)), 1e-6);
    EXPECT_NEAR(a->dec_down, 1 - exp(-1 / (0.050 * FS)), 1e-6);  // with hang: 50 ms
    ASSERT_TRUE(a->Configure(true, false, -100, 50, 0, 500, 12000));
    EXPECT_NEAR(a->dec_down, 1 - exp(-1 / (0.5 * FS)), 1e-6);  // without: the decay
    ASSERT_TRUE(a->Configure(true, false, -100, 50, 0, 500, 200000));
    EXPECT_EQ(a->lookahead_len, 2047);  // at most 2047 samples
}

// A decay from the browser far beyond any real one holds the gain instead of overflowing
// the hang length.
TEST(RxDspAgc, HugeDecayHolds) {
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(true, true, -100, 50, 6, 1569322000, 12000));
    EXPECT_EQ(a->hang_len, INT_MAX);
    ASSERT_TRUE(a->Configure(true, true, -100, 50, 6, INT_MAX, 12000));
    EXPECT_EQ(a->hang_len, INT_MAX);
    EXPECT_GE(a->dec_up, 0);  // no decay at all within float precision
}

TEST(RxDspAgc, SameSettingsKeepStateRefusedKeepSettings) {
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(true, false, -100, 50, 20, 300, 12000));
    std::vector<TYPECPX> in(1000);
    tone(in, 0, 1000, 5000);
    run(*a, in);
    float att = a->att_level;
    int pos = a->lookahead_pos;
    EXPECT_TRUE(a->Configure(true, false, -100, 50, 20, 300, 12000));
    EXPECT_EQ(a->att_level, att);
    EXPECT_EQ(a->lookahead_pos, pos);
    EXPECT_TRUE(a->Configure(true, true, -100, 50, 20, 300, 12000));  // same rate: no reset
    EXPECT_EQ(a->att_level, att);
    struct {
        int slope, decay;
        float rate;
    } bad[] = {{20, 300, NAN}, {20, 300, INFINITY}, {20, 300, 0}, {20, 300, -1}, {101, 300, 12000}, {-1, 300, 12000}, {20, -5, 12000}};
    for (auto &b : bad) {
        EXPECT_FALSE(a->Configure(true, false, -90, 60, b.slope, b.decay, b.rate));
        EXPECT_EQ(a->thresh, -100);
        EXPECT_EQ(a->slope, 20);
        EXPECT_EQ(a->rate, 12000);
        EXPECT_EQ(a->att_level, att);
    }
}

TEST(RxDspAgc, LookAheadDelay) {
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(true, false, -100, 50, 0, 100, 12000));
    std::vector<TYPECPX> in(6000);
    tone(in, 0, 6000, 3000);
    auto out = run(*a, in);
    for (int i = 0; i < 180; i++) EXPECT_EQ(mag(out[i]), 0) << i;
    // Output n is input n - 180 scaled by a real gain: no phase between them.
    for (int n = 5000; n < 5010; n++) {
        std::complex<double> o(out[n].re, out[n].im), x(in[n - 180].re, in[n - 180].im);
        EXPECT_NEAR(std::arg(o / x), 0, 1e-4);
        EXPECT_GT(std::abs(o / x), 0);
    }
}

TEST(RxDspAgc, SlopeLawOnSteadyTone) {
    for (int slope : {0, 30, 50, 100}) {
        for (double level : {-70.0, -40.0, -20.0, -6.0}) {
            auto a = std::make_unique<CAgc>();
            ASSERT_TRUE(a->Configure(true, false, -100, 50, slope, 200, 12000));
            std::vector<TYPECPX> in(24000);
            tone(in, 0, 24000, amp_of(level));
            auto out = run(*a, in);
            double want = dbfs(0.7 * 32767) + slope / 100.0 * level;
            EXPECT_NEAR(dbfs(mag(out[23000])), want, 0.3) << "slope " << slope << " level " << level;
        }
    }
    // Below the knee the gain is fixed, and continuous with the law at the knee.
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(true, false, -30, 50, 20, 200, 12000));
    std::vector<TYPECPX> in(24000);
    tone(in, 0, 24000, amp_of(-50));
    auto out = run(*a, in);
    double knee_out = dbfs(0.7 * 32767) + 0.2 * -30;  // output at the knee
    EXPECT_NEAR(dbfs(mag(out[23000])), knee_out - 20, 0.3);
}

TEST(RxDspAgc, HangHoldsThenDecays) {
    const double loud = -10, quiet = -40;
    const int drop = 12000;
    auto gain_db = [&](const std::vector<TYPECPX> &out, const std::vector<TYPECPX> &in, int n) {
        return db(mag(out[n]) / mag(in[n - 180]));
    };
    std::vector<TYPECPX> in(36000);
    tone(in, 0, drop, amp_of(loud));
    tone(in, drop, 36000 - drop, amp_of(quiet));

    // With hang: the gain stays for the hang time (500 ms), then recovers with 50 ms.
    auto h = std::make_unique<CAgc>();
    ASSERT_TRUE(h->Configure(true, true, -100, 50, 0, 500, 12000));
    auto out = run(*h, in);
    double g0 = gain_db(out, in, drop - 100);
    EXPECT_NEAR(gain_db(out, in, drop + 180 + 4000), g0, 0.5);         // 333 ms later: held
    EXPECT_NEAR(gain_db(out, in, drop + 180 + 6000 + 216 + 3000), g0 + 30, 0.5);  // 250 ms after the hang: recovered

    // Without hang: the level (log units) moves towards the new one with the decay time constant.
    auto d = std::make_unique<CAgc>();
    ASSERT_TRUE(d->Configure(true, false, -100, 50, 0, 500, 12000));
    out = run(*d, in);
    g0 = gain_db(out, in, drop - 100);
    int t = 6000;  // one time constant after the peak window has emptied
    double want = g0 + 30 * (1 - exp(-1.0));
    EXPECT_NEAR(gain_db(out, in, drop + 216 + t + 180), want, 0.5);
}

TEST(RxDspAgc, StepOfTwentyDecibelsBoundedOvershoot) {
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(true, false, -100, 50, 0, 300, 12000));
    std::vector<TYPECPX> in(24000);
    tone(in, 0, 12000, amp_of(-40));
    tone(in, 12000, 12000, amp_of(-20));
    auto out = run(*a, in);
    double steady = mag(out[23000]), peak = 0;
    for (int i = 12000; i < 24000; i++) peak = std::max(peak, mag(out[i]));
    double overshoot = db(peak / steady);
    printf("overshoot on a +20 dB step: %.3f dB\n", overshoot);
    EXPECT_LT(overshoot, 0.5);
}

TEST(RxDspAgc, ManualGainRealPathAndSilence) {
    auto a = std::make_unique<CAgc>();
    ASSERT_TRUE(a->Configure(false, false, -100, 80, 0, 300, 12000));
    TYPECPX in[3] = {{0.5f, 1}, {-0.5f, 2}, {2, 0}};
    int16_t out[3];
    a->Apply(3, in, out);
    float g = (float) (pow(10, -1.0) * 32767);  // manGain 80: -20 dB of full scale
    EXPECT_EQ(out[0], (int16_t) (0.5f * g));
    EXPECT_EQ(out[1], (int16_t) (-0.5f * g));  // toward zero
    EXPECT_EQ(out[2], 6553);
    // Enabled, silence in: zeros out, nothing undefined.
    ASSERT_TRUE(a->Configure(true, true, -100, 80, 0, 300, 12000));
    std::vector<TYPECPX> z(2048, TYPECPX{0, 0});
    auto o = run(*a, z);
    for (auto &c : o) ASSERT_EQ(mag(c), 0);
    EXPECT_TRUE(std::isfinite(a->att_level));
    // A huge input on the real path is held to the 16-bit range.
    ASSERT_TRUE(a->Configure(false, false, -100, 120, 0, 300, 12000));
    TYPECPX big = {30000, 0};
    a->Apply(1, &big, out);
    EXPECT_EQ(out[0], 32767);
}
