// The AM demodulation module on generated signals: a tone through each mode, the opposite
// sideband and out-of-band signals, the FM offset figure and the output's limits. Tones are
// measured by numpy (tests/extensions/DRM/duzaz/py/am_tone.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/amdemod/AMDemodulation.h"
#include "tests/test_util.h"

namespace {

constexpr int kFs = 48000, kN = 1280;
constexpr double kCarrier = 12000.0;  // where the I/Q input puts the tuned frequency
constexpr double kLevel = 2000.0;     // input scale: 16-bit samples

using Signal = std::function<double(double t)>;

struct AmRig {
    CParameter P;
    CAMDemodulation Demod;
    CSingleBuffer<float> In;
    CCyclicBuffer<short> Out;
    long iSample = 0;

    AmRig(int eType, int iBW, int iAudRate = kFs) {
        P.iSigSampleRate = kFs;
        P.iAudSampleRate = iAudRate;
        P.CellMappingTable.symbolLength = kN;
        Demod.SetAGCType(0);
        Demod.SetDemodulationType(eType);
        Demod.SetFilterBandwidth(iBW);
        Demod.SetInitFlag();
        In.Init(kN);
    }
    // Runs blocks of s and returns the left channel of their audio.
    std::vector<short> Run(const Signal &s, int iBlocks) {
        std::vector<short> left;
        for (int b = 0; b < iBlocks; b++) {
            CVectorEx<float> &w = *In.GetWriteBuffer();
            for (int i = 0; i < kN; i++) w[i] = float(kLevel * s(double(iSample++) / kFs));
            In.Put(kN);
            EXPECT_TRUE(Demod.ProcessData(P, In, Out));
            const int n = Out.GetFillLevel();
            CVectorEx<short> &o = *Out.Get(n);
            for (int i = 0; i + 1 < n; i += 2) {
                EXPECT_EQ(o[i], o[i + 1]);
                left.push_back(o[i]);
            }
        }
        return left;
    }
};

// Strongest tone above 150 Hz and the levels (dB) at the probe frequencies, from numpy.
std::vector<double> measure(const std::vector<short> &a, int rate, const std::vector<double> &probes) {
    static int n = 0;
    const std::string path = testutil::run_tmp_dir() + "/am_tone_" + std::to_string(n++) + ".raw";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(a.data()), a.size() * 2);
    std::string cmd = "/usr/bin/python3 " + testutil::source_dir() + "/tests/extensions/DRM/duzaz/py/am_tone.py " +
                      path + " " + std::to_string(rate);
    for (double p : probes) cmd += " " + std::to_string(p);
    int rc = -1;
    const std::string text = testutil::run(cmd, &rc);
    EXPECT_EQ(rc, 0) << text;
    std::istringstream is(text);
    std::vector<double> r;
    for (double x; is >> x;) r.push_back(x);
    EXPECT_EQ(r.size(), probes.size() + 1) << text;
    r.resize(probes.size() + 1);
    return r;
}

double cosine(double f, double t) { return std::cos(2 * M_PI * f * t); }

}  // namespace

// Each mode: the carrier first (the search takes it on the 21st block), then the wanted
// tone; a second run with the unwanted one instead. Audio is measured after the search.
TEST(ExtensionsDrmAmDemodulation, ToneInEachModeAndOppositeSideband) {
    struct Case {
        const char *name;
        int type, bw, aud;
        Signal wanted, unwanted;
        double tone, unwanted_hz;
    };
    const double c = kCarrier;
    const std::vector<Case> cases = {
        // AM: a 1 kHz tone; a line 7 kHz off the carrier lies outside the 10 kHz band.
        {"AM", 0, 10000, kFs, [c](double t) { return (1 + 0.5 * cosine(1000, t)) * cosine(c, t); },
         [c](double t) { return cosine(c, t) + 0.25 * cosine(c + 7000, t); }, 1000, 7000},
        {"AM at 24 kHz audio", 0, 10000, 24000,
         [c](double t) { return (1 + 0.5 * cosine(1000, t)) * cosine(c, t); },
         [c](double t) { return cosine(c, t) + 0.25 * cosine(c + 7000, t); }, 1000, 7000},
        {"USB", 2, 5000, kFs, [c](double t) { return cosine(c, t) + 0.3 * cosine(c + 1000, t); },
         [c](double t) { return cosine(c, t) + 0.3 * cosine(c - 1300, t); }, 1000, 1300},
        {"LSB", 1, 5000, kFs, [c](double t) { return cosine(c, t) + 0.3 * cosine(c - 1000, t); },
         [c](double t) { return cosine(c, t) + 0.3 * cosine(c + 1300, t); }, 1000, 1300},
        // CW: the keyed carrier sounds at 1 kHz; its image 2 kHz below would too.
        {"CW", 3, 150, kFs, [c](double t) { return cosine(c + 37, t); },
         [c](double t) { return cosine(c + 37, t) * 1e-3 + cosine(c + 37 - 2000, t) * 0.3; }, 1000, 1000},
        // FM: 1 kHz tone at 2 kHz deviation; the same tone as AM on the carrier is not heard.
        {"FM", 4, 6000, kFs, [c](double t) { return std::cos(2 * M_PI * c * t + 2.0 * std::sin(2 * M_PI * 1000 * t)); },
         [c](double t) { return (1 + 0.5 * cosine(1000, t)) * cosine(c, t); }, 1000, 1000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Acquisition on the carrier alone (CW: the keyed carrier), then 2 s of the signal.
        const Signal carrier = k.type == 3 ? k.wanted : Signal([c](double t) { return cosine(c, t); });
        AmRig a(k.type, k.bw, k.aud);
        a.Run(carrier, 25);
        const double mixer_hz = a.Demod.GetMixerFrequency() * kFs;
        EXPECT_NEAR(mixer_hz, (k.type == 3 ? c + 37 - 1000 : c), 48000.0 / (20 * kN)) << k.name;
        a.Run(k.wanted, 10);
        const std::vector<double> w = measure(a.Run(k.wanted, 75), k.aud, {k.tone, k.unwanted_hz});
        EXPECT_NEAR(w[0], k.tone, 1.0);

        AmRig b(k.type, k.bw, k.aud);
        b.Run(carrier, 25);
        b.Run(k.unwanted, 10);
        const std::vector<double> u = measure(b.Run(k.unwanted, 75), k.aud, {k.tone, k.unwanted_hz});
        // The unwanted signal, as loud at the input, is at least 30 dB below the tone.
        EXPECT_LT(u[2], w[1] - 30) << "wanted " << w[1] << " dB, unwanted " << u[2] << " dB";
    }
}

TEST(ExtensionsDrmAmDemodulation, FmOffsetFigure) {
    // After the search, the mixer is put 0.01 cycles per sample below the carrier: the FM
    // output settles at 2 pi 0.01 * 2607.5149 = 163.83, times the fixed gain 5.
    AmRig a(4, 6000);
    const Signal carrier = [](double t) { return cosine(kCarrier, t); };
    a.Run(carrier, 22);
    const float f0 = a.Demod.GetMixerFrequency();
    EXPECT_NEAR(f0 * kFs, kCarrier, 1.0);
    a.Demod.SetMixerFrequency(f0 - 0.01f);
    a.Run(carrier, 5);
    const std::vector<short> o = a.Run(carrier, 2);
    const double want = 2 * M_PI * 0.01 * 2607.5149 * 5;
    EXPECT_NEAR(want / 5, 163.83, 0.01);
    for (size_t i = 0; i < o.size(); i++) ASSERT_NEAR(o[i], want, 1.5) << i;
}

TEST(ExtensionsDrmAmDemodulation, OutputNeverMinus32768) {
    // A huge USB signal with the fixed gain: every sample clips to +-32767.
    AmRig a(2, 5000);
    const Signal loud = [](double t) { return 1e3 * cosine(kCarrier, t) + 1e3 * cosine(kCarrier + 800, t); };
    const std::vector<short> o = a.Run(loud, 40);
    short lo = 0, hi = 0;
    for (short s : o) lo = std::min(lo, s), hi = std::max(hi, s);
    EXPECT_EQ(lo, -32767);
    EXPECT_EQ(hi, 32767);
}

TEST(ExtensionsDrmAmDemodulation, SettersBeforeInitOnlyStore) {
    CAMDemodulation d;
    d.SetDemodulationType(2);
    d.SetFilterBandwidth(3000);
    EXPECT_EQ(d.cvecBReal.Size(), 0);
    CParameter P;
    P.iSigSampleRate = kFs;
    P.iAudSampleRate = kFs;
    P.CellMappingTable.symbolLength = kN;
    CSingleBuffer<float> in;
    CCyclicBuffer<short> out;
    in.Init(kN);
    in.Put(kN);
    d.SetInitFlag();
    ASSERT_TRUE(d.ProcessData(P, in, out));
    EXPECT_EQ(out.GetFillLevel(), 2 * kN);
    EXPECT_FLOAT_EQ(d.rBPNormBW, 3000.0f / kFs);
    // USB: centred half the width plus 100 Hz above the mixer frequency (0 before a search).
    EXPECT_FLOAT_EQ(d.GetBandCentre(), 1500.0f / kFs + 100.0f / kFs);
    EXPECT_EQ(d.cvecBReal.Size(), kN + 1);
}

TEST(ExtensionsDrmAmDemodulation, CarrierLoopFollowsAnOffsetCarrier) {
    // The search takes the carrier to the nearest of its bins (1.875 Hz apart); with the
    // loop on, the mixer then moves onto the carrier itself.
    for (double off : {-0.8, 0.0, 0.7}) {
        SCOPED_TRACE(off);
        AmRig a(0, 10000);
        a.Demod.bPLLEnabled = true;
        const double fc = kCarrier + 0.9 + off;
        const Signal s = [fc](double t) { return cosine(fc, t); };
        a.Run(s, 22);
        a.Run(s, 400);
        EXPECT_NEAR(a.Demod.GetMixerFrequency() * kFs, fc, 0.05);
    }
}

TEST(ExtensionsDrmAmDemodulation, CwReinitLowersMixerUntilTheSearchRetunes) {
    AmRig a(3, 150);
    const double fc = kCarrier + 37;
    const Signal s = [fc](double t) { return cosine(fc, t); };
    a.Run(s, 1);
    EXPECT_FLOAT_EQ(a.Demod.GetMixerFrequency(), -1000.0f / kFs);
    a.Demod.SetInitFlag();
    a.Run(s, 1);
    EXPECT_FLOAT_EQ(a.Demod.GetMixerFrequency(), -2000.0f / kFs);
    a.Run(s, 19);  // the 21st block after that initialisation evaluates the search
    EXPECT_FLOAT_EQ(a.Demod.GetMixerFrequency(), -2000.0f / kFs);
    a.Run(s, 1);
    EXPECT_NEAR(a.Demod.GetMixerFrequency() * kFs, fc - 1000, 48000.0 / (20 * kN));
}
