// The AM demodulator's building blocks: mixer, carrier search, gain control, noise
// reduction, and the FM low-pass against scipy.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "extensions/DRM/duzaz/amdemod/AMDemodBlocks.h"
#include "extensions/DRM/duzaz/amdemod/AMDemodulation.h"
#include "tests/test_util.h"

namespace {

CRealVector filled(int n, float v) {
    CRealVector r(n);
    for (int i = 0; i < n; i++) r[i] = v;
    return r;
}

// f is in cycles per sample. start is the index of the first sample in the whole signal, so that
// successive blocks join without a phase jump.
CRealVector tone(int n, double f, double amp, long start = 0) {
    CRealVector r(n);
    for (int i = 0; i < n; i++) r[i] = float(amp * std::cos(2 * M_PI * f * double(start + i)));
    return r;
}

}  // namespace

TEST(ExtensionsDrmAmDemodBlocks, FmLowPassIsScipyButterworth) {
    int rc = -1;
    // A fourth-order low-pass with its corner at 0.125 of half the sample rate. Python prints the
    // five b values and then the five a values, with repr so that no digits are lost.
    const std::string text = testutil::run(
        "/usr/bin/python3 -c 'import scipy.signal as s; b, a = s.butter(4, 0.125); "
        "print(\" \".join(repr(float(x)) for x in list(b) + list(a)))'",
        &rc);
    ASSERT_EQ(rc, 0) << text;
    std::istringstream is(text);
    std::vector<double> ref;
    for (double x; is >> x;) ref.push_back(x);
    ASSERT_EQ(ref.size(), 10u);
    for (int i = 0; i < 5; i++) {
        // The b values are small, so they get an absolute allowance on top of the relative one.
        EXPECT_NEAR(CAMDemodulation::kFMLowPassB[i], ref[i], 1e-8 + 1e-6 * std::fabs(ref[i])) << "b" << i;
        EXPECT_NEAR(CAMDemodulation::kFMLowPassA[i], ref[5 + i], 1e-6 * std::fabs(ref[5 + i])) << "a" << i;
    }
    // Unity gain at 0 Hz.
    double sb = 0, sa = 0;
    // At 0 Hz the filter's response is the sum of b over the sum of a. The a values nearly cancel,
    // which magnifies their rounding, hence the wider tolerance.
    for (int i = 0; i < 5; i++) sb += CAMDemodulation::kFMLowPassB[i], sa += CAMDemodulation::kFMLowPassA[i];
    EXPECT_NEAR(sb / sa, 1.0, 1e-3);
}

TEST(ExtensionsDrmAmDemodBlocks, MixerQuarterRateSteps) {
    CComplexMixer m;
    m.SetBlockSize(4);
    m.SetFrequency(0.25f);
    CComplexVector v(4);
    for (int i = 0; i < 4; i++) v[i] = CComplex(1, 0);
    m.Process(v);
    // Mixing turns the constant input backwards by a quarter turn per sample, so the frequency is
    // shifted down, not up.
    const CComplex want[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(v[i].real(), want[i].real(), 1e-6) << i;
        EXPECT_NEAR(v[i].imag(), want[i].imag(), 1e-6) << i;
    }
    // After four quarter turns the stored phasor is back at 1, which is where the next block would
    // carry on.
    EXPECT_NEAR(m.cPhasor.real(), 1.0, 1e-6);
    EXPECT_NEAR(m.cPhasor.imag(), 0.0, 1e-6);
}

TEST(ExtensionsDrmAmDemodBlocks, MixerRunsOnAcrossBlocks) {
    // Ten blocks of e^(j 2 pi f n) mixed down by f stay at 1 + 0j: no phase step at the joins.
    const int n = 960;
    const double f = 0.1234;
    CComplexMixer m;
    m.SetBlockSize(n);
    m.SetFrequency(float(f));
    double worst = 0;
    for (int b = 0; b < 10; b++) {
        CComplexVector v(n);
        for (int i = 0; i < n; i++) {
            // The reference phase comes from the absolute sample index in double, so it gathers no
            // error of its own. The mixer gets f as a float, which alone may add up to about 2e-4
            // rad over the 9600 samples; the limit below leaves room for that.
            const double a = 2 * M_PI * f * double(b * n + i);
            v[i] = CComplex(float(std::cos(a)), float(std::sin(a)));
        }
        m.Process(v);
        for (int i = 0; i < n; i++) worst = std::max(worst, double(std::abs(v[i] - CComplex(1, 0))));
    }
    EXPECT_LT(worst, 2e-3);
}

TEST(ExtensionsDrmAmDemodBlocks, CarrierSearchWindows) {
    CCarrierAcquisition a;
    a.Init(1280);
    // 20 blocks of 1280 samples make a 25600-point FFT, with 25600 / 2 + 1 = 12801 bins.
    ASSERT_EQ(a.iBins, 12801);
    struct Case {
        float c;
        int start, end;
    } cases[] = {{0.5f, 5760, 7040}, {0.02f, 1, 896}, {0.0f, 1, 12801}, {1.0f, 12161, 12801}};
    for (const Case &c : cases) {
        a.Start(c.c);
        EXPECT_EQ(a.iSearchWinStart, c.start) << c.c;
        EXPECT_EQ(a.iSearchWinEnd, c.end) << c.c;
        EXPECT_TRUE(a.bActive);
        EXPECT_EQ(a.iCountDown, 20);
    }
}

TEST(ExtensionsDrmAmDemodBlocks, CarrierSearchFindsToneOn21stBlock) {
    const int n = 256;
    CCarrierAcquisition a;
    a.Init(n);
    const int bins = a.iBins;  // 2561
    for (int k0 : {37, 1000, 2400}) {
        const double f = double(k0) / double(20 * n);  // on a bin of the 20n-point FFT
        // Start(0) searches the whole band and begins a new countdown, so one object serves all
        // three tones.
        a.Start(0);
        int found = 0;
        for (int b = 0; b < 30; b++) {
            if (a.Run(tone(n, f, 1.0, long(b) * n))) {
                // Run has to see 20 blocks first and reports on the 21st; it then stays quiet for
                // the remaining blocks, so exactly one hit is counted.
                EXPECT_EQ(b, 20) << k0;
                found++;
            }
        }
        EXPECT_EQ(found, 1);
        // The result is a fraction of the sample rate: bin 1000 gives 1000 / 2 / 2561, about
        // 0.195.
        EXPECT_FLOAT_EQ(a.rResult, float(k0) / 2 / float(bins)) << k0;
    }
}

TEST(ExtensionsDrmAmDemodBlocks, AgcFixedGainAndLimits) {
    CAmAgc agc;
    // The block size is 100 but the vector below has 150 samples, so a loop bound to the block
    // size would leave the last 50 unscaled.
    agc.Init(48000, 100);
    agc.SetType(0);
    CRealVector x = tone(150, 0.01, 3.0);
    const CRealVector x0 = x;
    agc.Process(x);
    for (int i = 0; i < 150; i++) EXPECT_FLOAT_EQ(x[i], 5.0f * x0[i]) << i;  // the whole vector

    for (int type : {1, 2, 3}) {
        CAmAgc g;
        g.Init(48000, 4800);
        g.SetType(type);
        // Silence: the estimate falls to 10 and the gain sits at its limit of 800.
        for (int b = 0; b < 400 && g.rAvAmplEst > 10.0f; b++) {
            CRealVector s = filled(4800, 0.0f);
            g.Process(s);
        }
        EXPECT_FLOAT_EQ(g.rAvAmplEst, 10.0f) << type;
        CRealVector small = filled(4800, 0.001f);
        g.Process(small);
        EXPECT_FLOAT_EQ(small[4799], 0.8f) << type;
        // A steady level comes out near 8000, except below 10 where the gain stops at 800.
        for (double amp : {0.05, 30.0, 20000.0}) {
            CRealVector c;
            for (int b = 0; b < 40; b++) {
                c = filled(4800, float(amp));
                g.Process(c);
            }
            const double want = amp < 10 ? 800 * amp : 8000.0;
            EXPECT_NEAR(c[4799], want, want * 0.01) << type << " " << amp;
        }
    }
}

TEST(ExtensionsDrmAmDemodBlocks, AgcTypesTimeConstants) {
    const struct {
        int type;
        double attack, decay;
    } rows[] = {{1, 40, 0.25}, {2, 66.66667, 0.5}, {3, 200, 5}};
    for (const auto &r : rows) {
        CAmAgc g;
        g.Init(48000, 10);
        g.SetType(r.type);
        EXPECT_NEAR(g.rAttack, std::exp(-r.attack / 48000), 1e-6);
        // The slowest decay factor is only about 5e-6 below 1, so this tolerance has to be tighter
        // than that of the attack.
        EXPECT_NEAR(g.rDecay, std::exp(-r.decay / 48000), 1e-7);
        EXPECT_FLOAT_EQ(g.rAvAmplEst, 1600.0f);
    }
}

TEST(ExtensionsDrmAmDemodBlocks, NoiseReductionSilenceAndTone) {
    const int fs = 48000, B = 1280;
    CNoiseReduction nr;
    nr.Init(fs, B);
    // 56 blocks of 1280 samples at 48 kHz hold about 1.5 s of minimum history.
    EXPECT_EQ(nr.iMinimumStatHistLen, 56);
    for (int b = 0; b < 5; b++) {
        CRealVector s = filled(B, 0.0f);
        nr.Process(s);
        // The comparison is exact, so a NaN from dividing by a zero power would fail here too.
        for (int i = 0; i < B; i++) ASSERT_EQ(s[i], 0.0f);
    }
    // Degree 3: a stationary tone is removed once its bin's history holds it; before that
    // (zeros in the history) it passes.
    CNoiseReduction d3;
    d3.Init(fs, B);
    d3.SetDegree(3);
    const double f = 1000.0 / fs;
    auto power = [](const CRealVector &v) {
        double p = 0;
        for (int i = 0; i < v.Size(); i++) p += double(v[i]) * v[i];
        return p / v.Size();
    };
    std::vector<double> out;
    // 120 blocks are more than twice the history of 56, so by the end it holds nothing but the
    // tone.
    for (int b = 0; b < 120; b++) {
        CRealVector x = tone(B, f, 1000.0, long(b) * B);
        d3.Process(x);
        out.push_back(power(x));
    }
    // The mean power of a sine is half its squared amplitude, here 500000.
    const double pin = 1000.0 * 1000.0 / 2;
    EXPECT_GT(out[4], 0.3 * pin);
    EXPECT_LT(out[119], 1e-3 * pin);  // 30 dB down
}
