// FM discriminator: a steady offset reads the phase step, 5 kHz at full scale; a tone at the
// common deviations comes out clean; silence reads 0; blocks continue one another.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/demod/fm.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {
constexpr double FS = 12000;

std::vector<TYPECPX> tone(int n, double amp, double hz, double phase0 = 0.3, double rate = FS) {
    std::vector<TYPECPX> v(n);
    for (int i = 0; i < n; i++) {
        double ph = phase0 + 2 * M_PI * hz * i / rate;
        v[i] = {(float) (amp * cos(ph)), (float) (amp * sin(ph))};
    }
    return v;
}
}  // namespace

TEST(RxDspFm, SteadyOffsetReadsThePhaseStep) {
    struct {
        double amp, hz, rate;
    } rows[] = {{10000, 0, 12000}, {10000, 100, 12000}, {300, -1000, 12000}, {30000, 2500, 12000},
                {5000, -4000, 12000}, {5000, 5000, 12000}, {5000, -5900, 12000}, {8000, 5000, 20250},
                {8000, -3000, 20250}};
    for (auto &r : rows) {
        const int n = 512;
        auto in = tone(n, r.amp, r.hz, 0.3, r.rate);
        std::vector<float> out(n);
        FmDemod fm;
        fm.configure(r.rate);
        fm.execute(n, in.data(), out.data());
        double want = std::clamp(FmDemod::LIMIT * r.hz / FmDemod::FULL_DEV_HZ, -8192.0, 8192.0);
        for (int i = 1; i < n; i++) ASSERT_NEAR(out[i], want, 1.0) << r.hz << " Hz at " << r.rate << ", sample " << i;
    }
}

// A 1 kHz tone at the common deviations: the level in proportion to the deviation and the
// residual (distortion and noise) from numpy's least-squares fit far below the tone.
TEST(RxDspFm, ToneAtCommonDeviationsIsClean) {
    for (double dev : {1570.0, 2500.0, 5000.0}) {
        const int n = 12000;
        std::vector<TYPECPX> in(n);
        for (int i = 0; i < n; i++) {
            double ph = 0.4 + dev / 1000 * sin(2 * M_PI * 1000 * i / FS);
            in[i] = {(float) (20000 * cos(ph)), (float) (20000 * sin(ph))};
        }
        std::vector<float> out(n);
        FmDemod fm;
        fm.configure(FS);
        fm.execute(n, in.data(), out.data());
        dspref::Ref ref;
        ref.put("x", std::vector<float>(out.begin() + 16, out.end()));
        ASSERT_TRUE(ref.run("tone_fit", "12000 1000"));
        auto y = ref.get();
        ASSERT_EQ(y.size(), 3u);
        // The discriminator measures a one-sample phase difference: a sinc-like droop at 1 kHz.
        double droop = sin(M_PI * 1000 / FS) / (M_PI * 1000 / FS);
        EXPECT_NEAR(y[0], 8192 * dev / 5000 * droop, 0.01 * 8192 * dev / 5000) << dev;
        EXPECT_LT(y[2], -60) << dev << " Hz deviation: residual " << y[2] << " dB";
    }
}

TEST(RxDspFm, SilenceResetAndBlocks) {
    std::vector<TYPECPX> zero(64, TYPECPX{0, 0});
    std::vector<float> out(64, 1);
    FmDemod fm;
    fm.execute(64, zero.data(), out.data());
    for (float v : out) EXPECT_EQ(v, 0);

    auto in = tone(1024, 4000, 700);
    std::vector<float> whole(1024), parts(1024);
    FmDemod a, b;
    a.execute(1024, in.data(), whole.data());
    for (int k = 0; k < 1024; k += 256) b.execute(256, &in[k], &parts[k]);
    for (int i = 0; i < 1024; i++) ASSERT_EQ(whole[i], parts[i]) << i;
    // After a reset the first sample is measured from zero again, as at the start.
    b.reset();
    b.execute(1, in.data(), parts.data());
    EXPECT_EQ(parts[0], whole[0]);
}
