// Predictive noise blanker: click repair, output delay, impulse limit, refusals, silence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/blank/nb2.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {

std::vector<float> sine_with_noise(int n, double amp, double noise_amp) {
    dspref::Lcg g(17);
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = (float) (amp * sin(2 * M_PI * 700 * i / 12000.0) + noise_amp * g.next());
    return v;
}

nb2_t *setup(int ch, float thresh, float order, float len) {
    float p[3] = {thresh, order, len};
    EXPECT_TRUE(nb2_init(ch, p));
    return &nb2_state[ch];
}

}  // namespace

TEST(RxDspNb2, RepairsClickAndDelaysOutput) {
    // Prediction order and impulse length of the listener defaults; a threshold factor of 4 (the
    // default 0.95 sits inside the noise of the error signal and repairs up to 20 places a block).
    nb2_t *nb = setup(1, 4, 10, 7);
    const int D = 10 + 3;  // order + (len | 1 - 1) / 2
    auto clean = sine_with_noise(2048, 5000, 30);
    auto x = clean;
    x[1000 + 300] += 20000;
    x[1000 + 301] -= 12000;
    std::vector<float> out;
    int repaired = 0;
    for (int b = 0; b < 4; b++) {
        std::vector<float> blk(x.begin() + b * 512, x.begin() + (b + 1) * 512);
        int r = nb2_core(nb, 512, blk.data());
        if (b == 2) repaired = r;
        out.insert(out.end(), blk.begin(), blk.end());
    }
    EXPECT_GE(repaired, 1);
    double worst = 0;
    for (int i = 1200; i < 1400; i++) worst = std::max(worst, (double) fabs(out[i + D] - clean[i]));
    printf("click of 20000: largest error after repair %.0f\n", worst);
    EXPECT_LT(worst, 1000);
    // Away from the click the output is the input delayed by order + h samples.
    for (int i = 600; i < 1200; i++) EXPECT_EQ(out[i + D], x[i]) << i;
    for (int i = 1400; i < 2000; i++) EXPECT_EQ(out[i + D], x[i]) << i;
}

TEST(RxDspNb2, AtMostTwentyImpulsesPerBlock) {
    nb2_t *nb = setup(2, 0.95f, 4, 3);
    auto x = sine_with_noise(1024, 3000, 10);
    int counts[2];
    for (int b = 0; b < 2; b++) {
        std::vector<float> blk(x.begin() + b * 512, x.begin() + (b + 1) * 512);
        if (b == 1)
            for (int k = 0; k < 30; k++) blk[20 + 15 * k] += (k & 1) ? 25000 : -25000;
        counts[b] = nb2_core(nb, 512, blk.data());
    }
    EXPECT_EQ(counts[1], 20);
}

TEST(RxDspNb2, RefusedSettingsAndSilence) {
    nb2_t *nb = setup(3, 2, 10, 7);
    struct {
        float t, o, l;
    } bad[] = {{NAN, 10, 7}, {2, NAN, 7}, {2, 0, 7}, {2, 10, 1}, {2, 56, 11}, {2, 10, INFINITY}};
    for (auto &b : bad) {
        float p[3] = {b.t, b.o, b.l};
        EXPECT_FALSE(nb2_init(3, p)) << b.o << " " << b.l;
    }
    EXPECT_EQ(nb->order, 10);
    EXPECT_EQ(nb->thresh, 2);
    // 2 x 55 + 11 = 121 is the largest that fits.
    float ok[3] = {2, 55, 11};
    EXPECT_TRUE(nb2_init(4, ok));
    std::vector<int16_t> z(512, 0), o(512, 5);
    nb2_process(3, 512, z.data(), o.data());
    for (int16_t v : o) ASSERT_EQ(v, 0);
    // Not set up: passed through unchanged.
    std::vector<int16_t> in(512, 123);
    nb2_process(9, 512, in.data(), o.data());
    EXPECT_EQ(o, in);
}
