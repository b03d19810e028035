// Channel estimation's structure: the timing-shift rotation, the time interpolators of the
// gain-pilot grid, and the display read-outs over the receive road.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "extensions/DRM/duzaz/demodulation/ChannelEstimation.h"
#include "extensions/DRM/duzaz/sim/RoadSim.h"

namespace {

CParameter Layout(int mode, int rate = 48000) {
    CParameter P;
    P.iSigSampleRate = rate;
    P.SetModeAndOccupancy(mode, SO_3);
    return P;
}

TEST(ExtensionsDrmChanEst, Rotation) {
    const CParameter P = Layout(RM_ROBUSTNESS_MODE_B);
    CPilotModiClass r;
    r.InitRotation(P);
    const int N = P.CellMappingTable.fftSize, k0 = P.CellMappingTable.kMinBin;
    const CCplxF v(0.3f, -0.7f);
    EXPECT_EQ(r.Rotate(v, 5, 0), v);  // exactly, no sine taken
    const struct {
        int carrier, shift;
        CCplxF factor;
    } cases[] = {
        {1 - k0, N / 4, {0, -1}},    // a quarter turn back on bin 1
        {1 - k0, -N / 4, {0, 1}},
        {2 - k0, N / 4, {-1, 0}},    // half a turn on bin 2
        {7 - k0, N, {1, 0}},         // a whole window: whole turns
    };
    for (const auto &c : cases) {
        const CCplxF got = r.Rotate(v, c.carrier, c.shift), want = v * c.factor;
        EXPECT_NEAR(std::abs(got - want), 0.0f, 2e-4f) << c.carrier << " " << c.shift;
    }
}

// Filter lengths, output delays and the phase table of each mode.
TEST(ExtensionsDrmChanEst, WienerGeometry) {
    const struct {
        int mode, taps, delay;
    } cases[] = {{RM_ROBUSTNESS_MODE_A, 5, 13}, {RM_ROBUSTNESS_MODE_B, 7, 11}, {RM_ROBUSTNESS_MODE_C, 9, 10},
                 {RM_ROBUSTNESS_MODE_D, 9, 14}};
    for (const auto &c : cases) {
        const CParameter P = Layout(c.mode);
        const CCellMappingTable &t = P.CellMappingTable;
        CTimeWiener w;
        EXPECT_EQ(w.Init(P), c.delay) << c.mode;
        EXPECT_EQ(w.filterLength, c.taps);
        const int y = t.gainPilotTimeSpacing, x = t.gainPilotFreqSpacing;
        ASSERT_EQ(int(w.filters.size()), y);
        for (const auto &f : w.filters) EXPECT_EQ(int(f.size()), c.taps);
        EXPECT_LT(w.mmse, 0.1f);
        // Each entry counts the symbols since that grid position's last gain pilot.
        for (int B = 0; B * x < t.numCarriers; B++)
            for (int s = 0; s < t.symbolsPerFrame; s++) {
                int since = 0;
                while (since < y && !(t.cellFlags[(s - since + t.symbolsPerFrame) % t.symbolsPerFrame][B * x] & CELL_GAIN_PILOT))
                    since++;
                if (since < y) {
                    EXPECT_EQ(w.phaseTable[size_t(B)][size_t(s)], since) << c.mode << " " << B << " " << s;
                }
            }
    }
}

// A channel that does not change: once their histories are full, both interpolators give the
// pilots' channel at every grid position, also across a window move (each output in its own
// symbol's timing).
TEST(ExtensionsDrmChanEst, StaticChannelThroughBothInterpolators) {
    for (int mode : {RM_ROBUSTNESS_MODE_A, RM_ROBUSTNESS_MODE_B, RM_ROBUSTNESS_MODE_C, RM_ROBUSTNESS_MODE_D}) {
        const CParameter P = Layout(mode);
        const CCellMappingTable &t = P.CellMappingTable;
        auto H = [](int c) { return std::polar(1.0f + 0.3f * std::sin(0.05f * float(c)), 0.02f * float(c) + 0.4f); };
        CTimeLinear lin;
        CTimeWiener wie;
        for (CChanEstTime *e : {(CChanEstTime *) &lin, (CChanEstTime *) &wie}) {
            const int D = e->Init(P), shiftAt = 60, T = 3;
            CPilotModiClass rot;
            rot.InitRotation(P);
            std::vector<CCplxF> in(size_t(t.numCarriers)), out;
            for (int n = 0; n < 120; n++) {
                const int s = n % t.symbolsPerFrame;
                for (int c = 0; c < t.numCarriers; c++)
                    in[size_t(c)] = t.pilotValues[s][c] * rot.Rotate(H(c), c, n >= shiftAt ? T : 0);
                e->Estimate(in, s, n == shiftAt ? T : 0, out, 316.0f);
                const int shown = n - D + 1;  // the symbol the output is for
                if (shown < 40) continue;
                const float tol = e == &lin ? 1e-4f : 0.02f;
                for (int B = 0; B * t.gainPilotFreqSpacing < t.numCarriers; B++) {
                    const int c = B * t.gainPilotFreqSpacing;
                    if (t.cellFlags[s][c] & CELL_DC) continue;
                    const CCplxF want = rot.Rotate(H(c), c, shown >= shiftAt ? T : 0);
                    ASSERT_LT(std::abs(out[size_t(B)] - want), tol * std::abs(want))
                        << "mode " << mode << (e == &lin ? " linear" : " Wiener") << " symbol " << shown << " carrier " << c;
                }
            }
        }
    }
}

TEST(ExtensionsDrmChanEst, DopplerSpreadEstimate) {
    const CParameter P = Layout(RM_ROBUSTNESS_MODE_B);
    CTimeWiener w;
    w.Init(P);
    const float Ts = w.symbolDuration, y = float(P.CellMappingTable.gainPilotTimeSpacing);
    auto gauss = [&](float sigma) {
        for (int k = 0; k < 3; k++) {
            const float dt = float(k) * y * Ts;
            w.timeCorrelation[size_t(k)] = std::exp(-2 * float(M_PI * M_PI) * sigma * sigma * dt * dt);
        }
    };
    const struct {
        float sigma, want;
    } cases[] = {{0.0f, 0.05f}, {0.01f, 0.05f}, {0.5f, 0.5f}, {1.0f, 1.0f}, {5.0f, w.maxDoppler}};
    for (const auto &c : cases) {
        gauss(c.sigma);
        EXPECT_NEAR(w.EstimateDopplerSpread(), c.want, 0.01f) << c.sigma;
    }
}

// The display read-outs over the road: on a path and an echo 1 ms later (channel 2) the
// impulse response holds both, the transfer function spans the carriers and the SNR profile
// sits near the channel's SNR.
TEST(ExtensionsDrmChanEst, ReadOutsOfTheRoad) {
    CChannelEstimation est;
    CVector<float> a, b, c;
    est.GetTransferFunction(a, b, c);  // nothing yet
    EXPECT_EQ(a.Size(), 0);
    CRoadSimCase sc;
    sc.model = 2, sc.snr = 25, sc.seconds = 6, sc.seed = 3, sc.rate = 24000;
    RunRoadSim(sc, [&](const CReceiveRoad &road) {
        est.SetRoad(&road);
        est.GetTransferFunction(a, b, c);
        ASSERT_EQ(a.Size(), 207);  // mode B, 10 kHz: carriers -103..103
        for (int i = 0; i < a.Size(); i++) {
            EXPECT_EQ(c[i], float(i));
            EXPECT_GT(a[i], -150.0f) << i;
            EXPECT_TRUE(std::isfinite(b[i])) << i;
        }
        est.GetSNRProfile(a, c);
        ASSERT_GT(a.Size(), 150);
        float mean = 0;
        for (int i = 0; i < a.Size(); i++) mean += a[i] / float(a.Size());
        EXPECT_NEAR(mean, 25.0f, 5.0f);
        float floor, peak, tap0, guard, w0, w1;
        est.GetPowerImpulseResponse(a, b, floor, peak, tap0, guard, w0, w1);
        ASSERT_GT(a.Size(), 0);
        EXPECT_FLOAT_EQ(b[0], tap0);
        EXPECT_NEAR(guard, 5.33f, 0.05f);  // mode B's guard
        EXPECT_GT(peak, floor + 20);
        EXPECT_NEAR(w1 - w0, 1.0f, 0.1f);  // the echo's delay
        // Both paths stand out of the floor where the window says.
        auto at = [&](float ms) {
            int best = 0;
            for (int i = 0; i < b.Size(); i++)
                if (std::fabs(b[i] - ms) < std::fabs(b[best] - ms)) best = i;
            return a[best];
        };
        EXPECT_GT(at(w0), floor + 10);
        EXPECT_GT(at(w1), floor + 10);
        EXPECT_LT(at(0.5f * (w0 + w1)), std::max(at(w0), at(w1)) - 6);
    });
}

// The delay read-out: from the first to the last path of the standard's channels at 30 dB,
// with paths that fade and a window that follows their mean.
TEST(ExtensionsDrmChanEst, DelayReadOut) {
    const struct {
        int model;
        float ms;
    } cases[] = {{1, 0}, {2, 1}, {4, 2}, {5, 4}};
    for (const auto &c : cases) {
        CRoadSimCase sc;
        sc.model = c.model, sc.snr = 30, sc.seconds = 10, sc.seed = 11, sc.rate = 24000;
        EXPECT_NEAR(RunRoadSim(sc).delayMs, c.ms, 0.15f) << "channel " << c.model;
    }
}

TEST(ExtensionsDrmChanEst, IdealErrorProfile) {
    CRoadSimCase sc;
    sc.model = 1, sc.snr = 20, sc.seconds = 4, sc.seed = 3, sc.rate = 24000, sc.ideal = true;
    RunRoadSim(sc, [&](const CReceiveRoad &road) {
        CVector<float> e;
        CIdealChanEst(road).GetErrorProfile(e);
        ASSERT_EQ(e.Size(), 207);
        double sum = 0;
        for (int i = 0; i < e.Size(); i++) sum += e[i];
        // The estimate's error power per carrier: well below the channel's, above zero since
        // the pilots carry noise.
        ASSERT_GT(road.iIdealSymbols, 0);
        const double pow = road.rIdealPow / double(road.iIdealSymbols);
        EXPECT_GT(sum, 0.0);
        EXPECT_LT(sum, 0.05 * pow);
    });
}

// The ideal estimator bounds the practical one: at 30 dB it decodes without an error, also on
// the channels whose echoes move the window far from the sent symbol's start.
TEST(ExtensionsDrmChanEst, IdealEstimationWithoutErrors) {
    for (int model : {1, 4, 5, 6}) {
        CRoadSimCase c;
        c.model = model, c.snr = 30, c.seconds = 26, c.seed = 11, c.depth = 0, c.rate = 24000, c.ideal = true;
        c.mode = model == 6 ? 3 : 1;
        const CRoadSimResult r = RunRoadSim(c);
        EXPECT_GT(r.bits, 100000) << "channel " << model;
        EXPECT_EQ(r.bitErrors, 0) << "channel " << model;
    }
}

}  // namespace
