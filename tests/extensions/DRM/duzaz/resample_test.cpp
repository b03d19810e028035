// Variable-ratio resampler: samples per block at ratio 1 and at the clipped sample-rate
// correction, the carried position, and a tone's level and frequency after resampling (numpy).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/dsp/resample.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

TEST(ExtensionsDrmResample, CountsPerBlockAndPosition) {
    const struct {
        float ratio;
        int blocks;
    } cases[] = {{1.0f, 50}, {24000.0f / 23900.0f, 240}, {23900.0f / 24000.0f, 240}};
    for (const auto &c : cases) {
        CResample r;
        r.Init(640);
        EXPECT_EQ(r.rtOut, 120.0f);
        std::vector<float> in(640, 0.0f), out(3 * 640);
        long total = 0;
        int lo = 1 << 30, hi = 0;
        for (int b = 0; b < c.blocks; b++) {
            const int n = r.Resample(in, out, c.ratio);
            total += n, lo = std::min(lo, n), hi = std::max(hi, n);
            if (c.ratio == 1.0f) {
                ASSERT_EQ(n, 640) << b;
                ASSERT_EQ(r.rtOut, 120.0f) << b;
            }
        }
        const double want = 640.0 * c.blocks * c.ratio;
        EXPECT_NEAR((double) total, want, 2.0) << c.ratio;
        EXPECT_LE(hi - lo, 1) << c.ratio;  // the carried position keeps the count steady
    }
}

TEST(ExtensionsDrmResample, ToneKeepsItsLevelAndMovesByTheRatio) {
    const double fs = 24000, f = 3000, amp = 1000, ratio = 24000.0 / 23900.0;
    CResample r;
    r.Init(640);
    std::vector<float> in(640), out(3 * 640);
    std::vector<double> iq;
    long n = 0;
    for (int b = 0; b < 60; b++) {
        for (int i = 0; i < 640; i++, n++) in[i] = float(amp * std::cos(2 * M_PI * f * n / fs));
        const int k = r.Resample(in, out, (float) ratio);
        if (b < 2) continue;
        for (int i = 0; i < k; i++) iq.push_back(out[i]), iq.push_back(0.0);
    }
    // The output runs at fs x ratio: the tone appears at f there, i.e. at f / ratio on the
    // nominal axis.
    const auto db = drmref::flat("tone_levels", {{fs * ratio}, iq, {f, f + 50}});
    EXPECT_NEAR(db[0], 20 * std::log10(amp / 2), 0.1);
    EXPECT_LT(db[1], db[0] - 40);
}

}  // namespace
