// Loran-C core: bin counts per rate, refused settings, a generated pulse group averaged out
// of noise by each method, frame timing and layout, offsets and gain.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "extensions/Loran_C/loran_c_core.h"

namespace {

TEST(ExtensionsLoranCCore, BinCountsAtBothRates) {
    struct {
        double srate;
        int i_srate, gri;
        double spg;
        int nbucket;
        float ms_per_bin;
    } cases[] = {{12000, 12000, 9960, 1195.2, 1196, 1000.0f / 12000},
                 {24000, 24000, 9960, 1195.2, 1195, 2000.0f / 24000},
                 {12000, 12000, 5000, 600, 601, 1000.0f / 12000},
                 {24000, 24000, 7980, 957.6, 958, 2000.0f / 24000},
                 {12000.37, 12000, 9940, 1192.837, 1193, (float) (1000 / 12000.37)}};
    for (auto &c : cases) {
        LoranC l;
        EXPECT_FLOAT_EQ(l.init(c.srate, c.i_srate), c.ms_per_bin);
        ASSERT_TRUE(l.set_gri(1, c.gri));
        EXPECT_NEAR(l.trace(1).samp_per_gri, c.spg, 1e-3) << c.gri << "@" << c.srate;
        EXPECT_EQ(l.trace(1).nbucket, c.nbucket) << c.gri << "@" << c.srate;
    }
}

TEST(ExtensionsLoranCCore, RefusesSettingsOutsideTheTraces) {
    LoranC l;
    l.init(24000, 24000);
    EXPECT_FALSE(l.set_offset(0, 5));  // no bins yet
    for (int gri : {0, -1, -99990, 10000, 2000000000}) EXPECT_FALSE(l.set_gri(0, gri)) << gri;
    EXPECT_EQ(l.trace(0).nbucket, 0);
    ASSERT_TRUE(l.set_gri(0, 9960));
    for (int t : {2, -1, 9}) {
        EXPECT_FALSE(l.set_gri(t, 9960));
        EXPECT_FALSE(l.set_offset(t, 1));
        EXPECT_FALSE(l.set_gain(t, 1));
        EXPECT_FALSE(l.set_avg_algo(t, 1));
        EXPECT_FALSE(l.set_avg_param(t, 1));
    }
    for (double p : {(double) NAN, (double) INFINITY, -1.0, 1e300}) EXPECT_FALSE(l.set_avg_param(0, p)) << p;
    for (int a : {-1, 3}) EXPECT_FALSE(l.set_avg_algo(0, a));
    EXPECT_EQ(l.trace(0).avg_algo, 0);
    EXPECT_EQ(l.trace(0).avg_param, 0);
    EXPECT_EQ(l.trace(0).nbucket, 1195);
}

TEST(ExtensionsLoranCCore, OffsetsAccumulateModuloTheBins) {
    LoranC l;
    l.init(12000, 12000);
    ASSERT_TRUE(l.set_gri(0, 9960));
    ASSERT_TRUE(l.set_offset(0, 100));
    ASSERT_TRUE(l.set_offset(0, 100));
    EXPECT_EQ(l.trace(0).offset, 200);
    ASSERT_TRUE(l.set_offset(0, 1000));
    EXPECT_EQ(l.trace(0).offset, 1200 - 1196);
    ASSERT_TRUE(l.set_offset(0, -10));
    EXPECT_EQ(l.trace(0).offset, 1196 - 6);
}

// A pulse group (eight pulses 1 ms apart, each 200 us) once a GRI in white noise of ten
// times the pulses' mean power over the group.
struct scene_t {
    std::vector<TYPECPX> iq;
    int spg;
};
scene_t pulses(int seconds, double srate, int gri, double noise_sigma) {
    scene_t s;
    s.spg = (int) std::lround(gri * 1e-5 * srate);
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0, (float) noise_sigma);
    s.iq.resize((size_t) (seconds * srate));
    for (size_t i = 0; i < s.iq.size(); i++) {
        double t = (double) (i % s.spg) / srate;
        bool on = false;
        for (int p = 0; p < 8; p++) on |= t >= 0.002 + p * 1e-3 && t < 0.002 + p * 1e-3 + 200e-6;
        float a = on ? 1.0f : 0.0f;
        s.iq[i] = TYPECPX{a + n(rng), n(rng)};
    }
    return s;
}

TEST(ExtensionsLoranCCore, AveragingRaisesThePulseGroupOutOfNoise) {
    // GRI 5000 at 12000 Hz: 600 samples a GRI exactly, so the pulses stay in their bins.
    scene_t s = pulses(8, 12000, 5000, 0.8);
    struct {
        int algo;
        double param;
    } cases[] = {{0, 10}, {1, 64}, {2, 0.01}};
    for (auto &c : cases) {
        LoranC l;
        l.init(12000, 12000);
        ASSERT_TRUE(l.set_gri(0, 5000));
        ASSERT_TRUE(l.set_avg_algo(0, c.algo));
        ASSERT_TRUE(l.set_avg_param(0, c.param));
        l.start();
        std::vector<loran_frame_t> frames;
        for (size_t i = 0; i < s.iq.size(); i += 512)
            l.process(&s.iq[i], (int) std::min<size_t>(512, s.iq.size() - i), frames);
        // About one frame a second, each the trace number and 601 bins, the first marked changed.
        ASSERT_GE(frames.size(), 6u) << c.algo;
        ASSERT_LE(frames.size(), 8u) << c.algo;
        EXPECT_EQ(frames[0].changed, 1);
        EXPECT_EQ(frames[1].changed, 0);
        const loran_frame_t &f = frames.back();
        ASSERT_EQ(f.bytes.size(), 602u);
        EXPECT_EQ(f.bytes[0], 0);
        EXPECT_EQ(f.bytes[601], 0);  // the last bin is never updated
        double on = 0, off = 0, off2 = 0;
        int non = 0, noff = 0, top = 0;
        for (int b = 0; b < 600; b++) {
            double t = b / 12000.0;
            bool in = false;
            for (int p = 0; p < 8; p++) in |= t >= 0.002 + p * 1e-3 + 1 / 12000.0 && t < 0.002 + p * 1e-3 + 150e-6;
            bool near = false;
            for (int p = 0; p < 8; p++) near |= t >= 0.002 + p * 1e-3 - 1 / 6000.0 && t < 0.002 + p * 1e-3 + 300e-6;
            int v = f.bytes[1 + b];
            top = std::max(top, v);
            if (in) on += v, non++;
            else if (!near) off += v, off2 += (double) v * v, noff++;
        }
        on /= non, off /= noff;
        double sd = std::sqrt(off2 / noff - off * off);
        EXPECT_EQ(top, 255) << c.algo;  // automatic gain
        // Each sample's power: pulse 1 + 2 sigma^2 against 2 sigma^2 (-1 dB per sample, a
        // mean ratio of 1.78); one sweep's noise power spreads as widely as its mean, the
        // average's far less, so the pulses stand clear of it.
        EXPECT_GT(on, 1.5 * off) << "algo " << c.algo << " on " << on << " off " << off;
        EXPECT_LT(sd, 0.3 * off) << "algo " << c.algo << " sd " << sd << " off " << off;
        EXPECT_GT(on - off, 3 * sd) << "algo " << c.algo;
    }
}

TEST(ExtensionsLoranCCore, FixedGainClampsAtItsFullScale) {
    LoranC l;
    l.init(12000, 12000);
    ASSERT_TRUE(l.set_gri(1, 5000));
    ASSERT_TRUE(l.set_gain(1, 40));  // full scale 32767e-4
    l.start();
    std::vector<TYPECPX> iq(12000 * 3, TYPECPX{0, 0});
    for (size_t i = 0; i < iq.size(); i += 600) iq[i + 10] = TYPECPX{1000, 0}, iq[i + 20] = TYPECPX{1, 0};
    std::vector<loran_frame_t> frames;
    l.process(iq.data(), (int) iq.size(), frames);
    ASSERT_GE(frames.size(), 2u);
    const loran_frame_t &f = frames.back();
    EXPECT_EQ(f.trace, 1);
    EXPECT_EQ(f.bytes[0], 1);
    EXPECT_EQ(f.bytes[1 + 10], 255);
    EXPECT_EQ(f.bytes[1 + 20], (int) (255 * 1 / (32767 * std::exp(-40 * 0.23025851))));
    EXPECT_EQ(f.bytes[1 + 30], 0);
}

}  // namespace
