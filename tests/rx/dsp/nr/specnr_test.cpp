// Spectral noise reduction: learning hops, noise lowered without moving the tone, edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/nr/specnr.h"
#include "tests/rx/dsp/audio_measure.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {

std::vector<int16_t> tone_in_noise(int n, double amp, double sigma, int tone_from) {
    dspref::Lcg g(23);
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; i++) {
        double s = (i >= tone_from ? amp * sin(2 * M_PI * 1000 * i / 12000.0) : 0) + sigma * g.gauss();
        v[i] = (int16_t) std::lround(std::max(-32768.0, std::min(32767.0, s)));
    }
    return v;
}

std::vector<int16_t> run(int ch, const std::vector<int16_t> &in) {
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i + 512 <= in.size(); i += 512) specnr_process(ch, 512, &in[i], &out[i]);
    return out;
}

}  // namespace

TEST(RxDspSpecNr, LearningHopsOnlyResynthesise) {
    const int ch = 1;
    specnr_passband(ch, 300, 3000);
    float p[3] = {1.0f, 0.95f, 30};
    ASSERT_TRUE(specnr_init(ch, p, 12000));
    auto in = tone_in_noise(512 * 10, 3000, 500, 0);  // 20 hops
    auto out = run(ch, in);
    // The 20th hop ends the learning and already applies the gains.
    const size_t learn = 19 * 256;
    dspref::Ref ref;
    ref.put("x", in);
    ASSERT_TRUE(ref.run("specnr_learn", "1.0"));
    auto want = ref.get();
    ASSERT_EQ(want.size(), in.size());
    for (size_t i = 0; i < learn; i++) EXPECT_NEAR(out[i], want[i], 1.0) << i;
    double diff = 0;
    for (size_t i = learn; i < in.size(); i++) diff += fabs(out[i] - want[i]);
    EXPECT_GT(diff / 256, 10);
    EXPECT_EQ(specnr_state[ch].phase, 3);
}

TEST(RxDspSpecNr, LowersNoiseKeepsTone) {
    const int ch = 2;
    specnr_passband(ch, 300, 3000);
    float p[3] = {1.0f, 0.95f, 30};  // the listener defaults (0 dB gain as 1.0)
    ASSERT_TRUE(specnr_init(ch, p, 12000));
    // The noise is learned over the first 20 hops; the tone starts after them and stays: measured
    // over the last 1.4 s of 2.5 s, when it has long been steady, it is still no noise.
    const int onset = 512 * 12, n = 512 * 60;
    auto in = tone_in_noise(n, 4000, 600, onset);
    auto out = run(ch, in);
    const size_t len = 16384, from = n - len;
    auto a = audiomeas::measure(in, from - 256, len, 12000, 1000, 300, 3000);  // output is 256 samples late
    auto b = audiomeas::measure(out, from, len, 12000, 1000, 300, 3000);
    printf("spectral NR: tone %+.2f dB, noise %+.1f dB (SNR %.1f -> %.1f dB)\n", b.tone_db - a.tone_db,
           b.noise_db - a.noise_db, a.snr(), b.snr());
    EXPECT_NEAR(b.tone_db, a.tone_db, 1.5);
    EXPECT_LT(b.noise_db - a.noise_db, -6);
    EXPECT_NEAR(b.peak_hz, 1000, 3);
}

TEST(RxDspSpecNr, NarrowPassbandSilenceAndRefusals) {
    const int ch = 3;
    specnr_passband(ch, 1, 10);  // below one bin: the range is [1, 2)
    float p[3] = {1.0f, 0.95f, 30};
    ASSERT_TRUE(specnr_init(ch, p, 12000));
    auto in = tone_in_noise(512 * 40, 4000, 300, 0);
    auto out = run(ch, in);
    dspref::Ref ref;
    ref.put("x", in);
    ASSERT_TRUE(ref.run("specnr_learn", "1.0"));
    auto want = ref.get();
    double err = 0, pw = 0;  // only bin 1 (23 Hz) is touched: the rest equals plain resynthesis
    for (size_t i = 0; i < in.size(); i++) err += pow(out[i] - want[i], 2), pw += want[i] * want[i];
    EXPECT_LT(10 * log10(err / pw), -30);

    // Silence after set-up: learned noise 0, no division by zero.
    const int z = 4;
    ASSERT_TRUE(specnr_init(z, p, 12000));
    std::vector<int16_t> zero(512 * 30, 0);
    auto zo = run(z, zero);
    for (int16_t v : zo) ASSERT_EQ(v, 0);
    for (int k = 0; k < 256; k++) ASSERT_TRUE(std::isfinite(specnr_state[z].G[k])) << k;

    float bad[][3] = {{NAN, 0.95f, 30}, {1, 1.5f, 30}, {1, 0.95f, -1}, {-1, 0.95f, 30}, {1, 0.95f, INFINITY}};
    for (auto &b : bad) EXPECT_FALSE(specnr_init(z, b, 12000));
    EXPECT_EQ(specnr_state[z].snr, 30);
    // Later parameter changes keep the learned state.
    float p2[3] = {2.0f, 0.9f, 20};
    ASSERT_TRUE(specnr_init(z, p2, 12000));
    EXPECT_EQ(specnr_state[z].phase, 3);
    EXPECT_FLOAT_EQ(specnr_state[z].q1, 1 / 21.0f - 1);
}
