// FM noise squelch: threshold table, hysteresis, timing of the noise average, block limits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "rx/dsp/squelch/fm_squelch.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {
std::unique_ptr<fm_squelch> make() {
    auto sq = std::make_unique<fm_squelch>();
    EXPECT_TRUE(fm_squelch_init(sq.get(), 0, 12000));
    return sq;
}
}  // namespace

TEST(RxDspFmSquelch, ThresholdTable) {
    struct {
        int value;
        float param;
        float threshold;
    } rows[] = {{50, 0, 4055}, {0, 0, 8192}, {99, 0, 0}, {99, 1234, 0}, {10, 1000, 899}, {1, 8192, 8110}, {98, 3000, 31}};
    auto sq = make();
    for (auto &r : rows) {
        ASSERT_TRUE(fm_squelch_set(sq.get(), r.value, r.param));
        EXPECT_EQ(sq->threshold, r.threshold) << r.value << " " << r.param;
        EXPECT_EQ(sq->changed, 1);
    }
    // Refused: the settings stay.
    ASSERT_TRUE(fm_squelch_set(sq.get(), 50, 0));
    for (auto bad : {std::pair<int, float>{100, 0}, {-1, 0}, {50, NAN}, {50, -5}, {50, INFINITY}, {50, 2e6f}})
        EXPECT_FALSE(fm_squelch_set(sq.get(), bad.first, bad.second));
    EXPECT_EQ(sq->threshold, 4055);
    EXPECT_FALSE(fm_squelch_init(sq.get(), 0, NAN));
    EXPECT_EQ(sq->rate, 12000);
    EXPECT_NEAR(sq->alpha, 1 - exp(-50.0 / 12000), 1e-7);
}

TEST(RxDspFmSquelch, OpensAndClosesWithHysteresis) {
    auto sq = make();
    ASSERT_TRUE(fm_squelch_set(sq.get(), 95, 0));  // threshold 8192 - 7861 = 331
    EXPECT_EQ(sq->threshold, 331);
    std::vector<float> noise(512), quiet(512, 0.0f);
    std::vector<int16_t> out(512);
    dspref::Lcg g(3);
    for (float &x : noise) x = 20000 * g.next();
    // Loud noise: closes (first block after the change reports its state).
    int r = fm_squelch_process(sq.get(), 512, noise.data(), out.data());
    EXPECT_EQ(r, sq->squelched ? 1 : -1);
    for (int k = 0; k < 10; k++) r = fm_squelch_process(sq.get(), 512, noise.data(), out.data());
    EXPECT_EQ(sq->squelched, 1);
    EXPECT_EQ(r, 0);
    for (int16_t v : out) ASSERT_EQ(v, 1);  // muted
    // Quiet: the noise average decays as (1 - alpha)^n exactly; it opens at the first block end
    // where it is below threshold - 50.
    double n0 = sq->noise, decay = 1 - sq->alpha;
    int want_block = -1;
    for (int b = 1; b < 100 && want_block < 0; b++)
        if (n0 * pow(decay, 512.0 * b) < 331 - 50) want_block = b;
    ASSERT_GT(want_block, 1);
    // The high-pass still rings out the last noise samples for its few taps: feed quiet for the
    // first block and count from there.
    int opened = -1;
    for (int b = 1; b < 100 && opened < 0; b++) {
        r = fm_squelch_process(sq.get(), 512, quiet.data(), out.data());
        if (r == -1) opened = b;
    }
    EXPECT_NEAR(opened, want_block, 1);
    printf("squelch opens %d blocks (%.0f ms) after the noise stops\n", opened, opened * 512 / 12.0);
    for (int16_t v : out) EXPECT_EQ(v, 0);
    // Between threshold - 50 and + 50 the state stays.
    sq->noise = 331 + 40;
    EXPECT_EQ(fm_squelch_process(sq.get(), 1, quiet.data(), out.data()), 0);
    EXPECT_EQ(sq->squelched, 0);
}

TEST(RxDspFmSquelch, OffAlwaysPassesAndBlockLimit) {
    auto sq = make();
    ASSERT_TRUE(fm_squelch_set(sq.get(), 0, 0));
    std::vector<float> in(1025);
    for (int i = 0; i < 1025; i++) in[i] = 30000 * sinf(i * 1.3f) + (i == 7 ? 1e6f : 0);
    std::vector<int16_t> out(1025, 77);
    EXPECT_EQ(fm_squelch_process(sq.get(), 1025, in.data(), out.data()), 0);  // ignored
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(fm_squelch_process(sq.get(), 1024, in.data(), out.data()), -1);  // first after the change: open
    EXPECT_EQ(out[7], 32767);                                                  // held to 16 bits
    for (int i = 0; i < 1024; i++)
        if (i != 7) {
            EXPECT_EQ(out[i], (int16_t) std::trunc(in[i])) << i;
        }
    EXPECT_EQ(fm_squelch_process(sq.get(), 1024, in.data(), out.data()), 0);
    // Value 99: threshold 0, always closed.
    ASSERT_TRUE(fm_squelch_set(sq.get(), 99, 0));
    std::vector<float> z(64, 0.0f);
    EXPECT_EQ(fm_squelch_process(sq.get(), 64, z.data(), out.data()), 1);
    EXPECT_EQ(fm_squelch_process(sq.get(), 64, z.data(), out.data()), 0);
    EXPECT_EQ(out[0], 1);
}

// The squelch hears the noise above the speech band only: a loud tone within the speech band
// keeps it open, noise of the same strength closes it.
TEST(RxDspFmSquelch, SpeechBandToneStaysOpenNoiseCloses) {
    struct {
        const char *what;
        bool noise;
        int closed;
    } rows[] = {{"1 kHz tone", false, 0}, {"white noise", true, 1}};
    for (auto &r : rows) {
        auto sq = make();
        ASSERT_TRUE(fm_squelch_set(sq.get(), 70, 0));  // threshold 8192 - 5792 = 2400
        std::vector<float> in(512);
        std::vector<int16_t> out(512);
        dspref::Lcg g(7);
        long t = 0;
        for (int b = 0; b < 40; b++) {
            for (float &x : in) {
                x = r.noise ? 8192 * g.next() : 8000 * (float) sin(2 * M_PI * 1000 * t / 12000.0);
                t++;
            }
            fm_squelch_process(sq.get(), 512, in.data(), out.data());
        }
        EXPECT_EQ(sq->squelched, r.closed) << r.what << ": noise measure " << sq->noise;
    }
}
