// Envelope AM demodulator: recovered tone against the closed-form response of the DC blocker,
// carrier removal, and blocks that continue one another.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "rx/dsp/demod/am.h"

namespace {
constexpr double FS = 12000;

std::vector<TYPECPX> am_signal(int n, double amp, double depth, double tone_hz, double offset_hz) {
    std::vector<TYPECPX> v(n);
    for (int i = 0; i < n; i++) {
        double env = amp * (1 + depth * cos(2 * M_PI * tone_hz * i / FS)), ph = 2 * M_PI * offset_hz * i / FS;
        v[i] = {(float) (env * cos(ph)), (float) (env * sin(ph))};
    }
    return v;
}
}  // namespace

TEST(RxDspAm, ToneThroughTheDcBlockerMatchesItsResponse) {
    struct {
        double amp, depth, tone_hz, offset_hz;
    } rows[] = {{10000, 0.5, 1000, 0}, {1000, 0.9, 300, 120}, {20000, 0.3, 3000, -450}, {500, 1.0, 60, 0}};
    for (auto &r : rows) {
        const int n = 6000;
        auto in = am_signal(n, r.amp, r.depth, r.tone_hz, r.offset_hz);
        std::vector<float> out(n);
        AmDemod am;
        am.reset();
        am.execute(n, in.data(), out.data());
        // y[n] = x[n] - x[n-1] + 0.99 y[n-1]: H(w) = (1 - e^-jw) / (1 - 0.99 e^-jw).
        double w = 2 * M_PI * r.tone_hz / FS;
        std::complex<double> z = std::exp(std::complex<double>(0, -w)), H = (1.0 - z) / (1.0 - 0.99 * z);
        double worst = 0;
        for (int i = 3000; i < n; i++) {
            double want = r.amp * r.depth * std::abs(H) * cos(w * i + std::arg(H));
            worst = std::max(worst, std::fabs(out[i] - want));
        }
        EXPECT_LT(worst, 2e-4 * r.amp) << r.tone_hz << " Hz";
    }
}

TEST(RxDspAm, CarrierAloneDecaysAndBlocksContinue) {
    const int n = 2048;
    auto in = am_signal(n, 8000, 0, 1000, 200);
    std::vector<float> whole(n), parts(n);
    AmDemod a, b;
    a.reset(), b.reset();
    a.execute(n, in.data(), whole.data());
    // The blocker's step response is 0.99^n: after 1500 samples the carrier is gone.
    EXPECT_NEAR(whole[0], 8000, 0.5);
    EXPECT_NEAR(whole[1500], 8000 * pow(0.99, 1500), 0.05);
    for (int k = 0; k < n; k += 512) b.execute(512, &in[k], &parts[k]);
    for (int i = 0; i < n; i++) ASSERT_EQ(whole[i], parts[i]) << i;
}
