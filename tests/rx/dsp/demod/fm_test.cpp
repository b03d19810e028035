// FM discriminator: a steady offset reads GAIN sin(2 pi f / fs), held to the limit; silence
// reads 0; blocks continue one another.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/demod/fm.h"

namespace {
constexpr double FS = 12000;

std::vector<TYPECPX> tone(int n, double amp, double hz, double phase0 = 0.3) {
    std::vector<TYPECPX> v(n);
    for (int i = 0; i < n; i++) {
        double ph = phase0 + 2 * M_PI * hz * i / FS;
        v[i] = {(float) (amp * cos(ph)), (float) (amp * sin(ph))};
    }
    return v;
}
}  // namespace

TEST(RxDspFm, SteadyOffsetReadsTheSineOfThePhaseStep) {
    struct {
        double amp, hz;
    } rows[] = {{10000, 0}, {10000, 100}, {300, -1000}, {30000, 2500}, {5000, -4000}, {5000, 3000}};
    for (auto &r : rows) {
        const int n = 512;
        auto in = tone(n, r.amp, r.hz);
        std::vector<float> out(n);
        FmDemod fm;
        fm.execute(n, in.data(), out.data());
        double want = std::clamp(FmDemod::GAIN * sin(2 * M_PI * r.hz / FS), (double) -FmDemod::LIMIT,
                                 (double) FmDemod::LIMIT);
        for (int i = 1; i < n; i++) ASSERT_NEAR(out[i], want, 2e-3 * FmDemod::GAIN + 0.5) << r.hz << " Hz at " << i;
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
