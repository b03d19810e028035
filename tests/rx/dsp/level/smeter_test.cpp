// S-meter: a steady power settles on 10 log10(|x|^2 SCALE) with the one-pole average's
// exponential approach (10 ms); the hook points are samples 0 and n / 2.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/level/smeter.h"

TEST(RxDspSMeter, SteadyPowerApproachesItsLevel) {
    struct {
        double rate, amp;
    } rows[] = {{12000, 1000}, {12000, 30000}, {24000, 50}, {20250, 5000}};
    for (auto &r : rows) {
        SMeter sm;
        sm.configure(r.rate);
        EXPECT_NEAR(sm.a, exp(-100.0 / r.rate), 1e-7);
        const int n = 512;
        std::vector<TYPECPX> in(n, TYPECPX{(float) (r.amp * 0.6), (float) (r.amp * 0.8)});
        double target = 10 * log10(r.amp * r.amp * SMeter::SCALE);
        float taps[2];
        // From 0 dB the reading is target (1 - a^k) after k samples.
        for (int b = 0; b < 8; b++) {
            float got = sm.execute(n, in.data(), taps);
            double k = (b + 1.0) * n, a = exp(-100.0 / r.rate);
            EXPECT_NEAR(got, target * (1 - pow(a, k)), 0.05) << r.rate << " block " << b;
            EXPECT_NEAR(taps[0], target * (1 - pow(a, b * n + 1.0)), 0.05);
            EXPECT_NEAR(taps[1], target * (1 - pow(a, b * n + n / 2 + 1.0)), 0.05);
        }
        sm.reset();
        EXPECT_EQ(sm.level, 0);
    }
}
