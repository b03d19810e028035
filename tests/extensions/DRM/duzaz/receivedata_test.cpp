// Signal input module: block sizes, the channel selections, flip, the quarter-rate pattern
// across blocks, the input status and level, and the 2x interpolator against numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "extensions/DRM/duzaz/ReceiveData.h"
#include "extensions/DRM/duzaz/util/Buffer.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

// Pairs from a function of the running sample index.
class GenInput : public CSoundInInterface {
  public:
    explicit GenInput(std::function<std::pair<short, short>(long)> g) : gen(std::move(g)) {}
    int GetSampleRate() const override { return 24000; }
    // Keeps what the module asked for, so a test can check the rate and the size, which counts
    // shorts and not pairs.
    bool Init(int rate, int size, bool) override {
        rates.push_back(rate), sizes.push_back(size);
        return true;
    }
    bool Read(CVector<short> &d) override {
        // True reports a failed read; the buffer and the running index stay as they were.
        if (fail) return true;
        // Fills interleaved pairs. The index n carries on from the previous read, so a generated
        // tone has no phase jump between blocks.
        for (int i = 0; i + 1 < d.Size(); i += 2, n++) std::tie(d[i], d[i + 1]) = gen(n);
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "gen"; }
    std::function<std::pair<short, short>(long)> gen;
    std::vector<int> rates, sizes;
    long n = 0;
    bool fail = false;
};

// One receive module with its generated input and output buffer. The rig keeps the raw device
// pointer to inspect and never deletes it.
struct Rig {
    CParameter P;
    CReceiveData rd;
    CSingleBuffer<float> out;
    GenInput *in;
    Rig(std::function<std::pair<short, short>(long)> g, int sel, int ratio = 1, int rate = 24000) {
        P.iSigSampleRate = rate;
        P.iSigUpscaleRatio = ratio;
        // Must come before the first block, since the block size follows from the symbol length in
        // this table.
        P.CellMappingTable.BuildTable(1, 3, rate);
        in = new GenInput(std::move(g));
        rd.SetSoundDevice(in);
        rd.SetInChanSel(sel);
        // Only asks for set-up; the device's Init runs inside the next ReadData, so rates and
        // sizes are empty until a block is read.
        rd.SetInitFlag();
    }
    // Runs the module once and drains all it produced, so the next call starts from an empty
    // buffer and returns one block.
    std::vector<float> block() {
        rd.ReadData(P, out);
        std::vector<float> v;
        const int n = out.GetFillLevel();
        CVectorEx<float> *r = out.Get(n);
        for (int i = 0; i < n; i++) v.push_back((*r)[i]);
        return v;
    }
};

TEST(ExtensionsDrmReceiveData, BlockSizesAndStatus) {
    Rig r([](long) { return std::pair<short, short>{100, 300}; }, CReceiveData::CS_MIX_CHAN);
    const auto y = r.block();
    ASSERT_EQ(y.size(), 320u);  // symbol 640 at 24 kHz: half-symbol blocks
    EXPECT_EQ(r.in->rates[0], 24000);
    // 320 stereo pairs are 640 shorts.
    EXPECT_EQ(r.in->sizes[0], 640);
    EXPECT_EQ(r.rd.vecsSoundBuffer.Size(), 640);
    EXPECT_EQ(r.rd.vecrHist.Size(), CReceiveData::HIST_LEN);
    EXPECT_EQ(y[5], 200.0f);
    EXPECT_EQ(r.P.InputStatus.GetStatus(), RX_OK);
    // About -44.3 dB relative to full scale.
    EXPECT_NEAR(r.P.GetSignalStrength(), 20 * std::log10(200.0 / 32768), 0.5);
    // The newest sample sits at the end of the history.
    EXPECT_EQ(r.rd.vecrHist[CReceiveData::HIST_LEN - 1], 200.0f);
    r.in->fail = true;
    r.block();
    EXPECT_EQ(r.P.InputStatus.GetStatus(), CRC_ERROR);

    // With a ratio of 2 the device runs at half the signal rate and delivers half as much: 160
    // pairs, or 320 shorts.
    Rig r2([](long) { return std::pair<short, short>{0, 0}; }, 0, 2);
    r2.block();
    EXPECT_EQ(r2.in->rates[0], 12000);
    EXPECT_EQ(r2.in->sizes[0], 320);
    EXPECT_EQ(r2.rd.vecsSoundBuffer.Size(), 320);
}

TEST(ExtensionsDrmReceiveData, ChannelSelectionsAndFlip) {
    // From the pair (100, 300): first channel, second channel, mean 200 and half difference -100.
    // The flip negates the even samples, which mirrors the spectrum, f to 12000 - f at 24 kHz.
    const struct {
        int sel;
        bool flip;
        float even, odd;
    } cases[] = {{0, false, 100, 100},   {1, false, 300, 300},   {2, false, 200, 200},
                 {3, false, -100, -100}, {2, true, -200, 200},   {3, true, 100, -100}};
    for (const auto &c : cases) {
        Rig r([](long) { return std::pair<short, short>{100, 300}; }, c.sel);
        r.rd.SetFlippedSpectrum(c.flip);
        const auto y = r.block();
        EXPECT_EQ(y[10], c.even) << c.sel << c.flip;
        EXPECT_EQ(y[11], c.odd) << c.sel << c.flip;
    }
}

TEST(ExtensionsDrmReceiveData, QuarterRatePatternRunsAcrossBlocks) {
    Rig r([](long) { return std::pair<short, short>{1000, 0}; }, CReceiveData::CS_IQ_POS_SPLIT);
    std::vector<float> all;
    for (int b = 0; b < 3; b++) {
        const auto y = r.block();
        all.insert(all.end(), y.begin(), y.end());
    }
    // The stored phase starts at 0, so the first sample takes phase 1.
    const float pat[4] = {0, -1000, 0, 1000};
    // The index runs over the joined blocks. With I = 1000 and Q = 0 the output is 1000 * cos(90
    // degrees * (i + 1)): 0, -1000, 0, 1000.
    for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], pat[i % 4]) << i;
    Rig n([](long) { return std::pair<short, short>{1000, 0}; }, CReceiveData::CS_IQ_NEG_SPLIT);
    const auto y = n.block();
    EXPECT_EQ(y[0], -1000.0f);
    EXPECT_EQ(y[1], 0.0f);
}

TEST(ExtensionsDrmReceiveData, ZeroIfModeIsTheShiftedIqMode) {
    // Mode 6 on a constant input equals mode 4 on the 6000 Hz tone the oscillator makes.
    Rig a([](long) { return std::pair<short, short>{1000, 0}; }, CReceiveData::CS_IQ_POS_ZERO);
    // 6000 Hz at 24 kHz is a quarter turn per sample, so the pairs run (1000, 0), (0, 1000),
    // (-1000, 0), (0, -1000).
    Rig b([](long n) {
        const double ph = 2 * M_PI * 6000.0 * n / 24000.0;
        return std::pair<short, short>{(short) std::lround(1000 * std::cos(ph)), (short) std::lround(1000 * std::sin(ph))};
    }, CReceiveData::CS_IQ_POS);
    // Both rigs advance in step over several blocks, so state kept between blocks is compared as
    // well.
    for (int k = 0; k < 3; k++) {
        const auto ya = a.block(), yb = b.block();
        for (size_t i = 0; i < ya.size(); i++) ASSERT_NEAR(ya[i], yb[i], 1.0) << k << " " << i;
    }
}

TEST(ExtensionsDrmReceiveData, InterpolatorKeepsTheToneRejectsItsImage) {
    const double f = 3000.0, amp = 10000.0;
    Rig r([&](long n) {
        const double ph = 2 * M_PI * f * n / 12000.0;
        return std::pair<short, short>{(short) std::lround(amp * std::cos(ph)), 0};
    }, CReceiveData::CS_LEFT_CHAN, 2);
    std::vector<double> iq;
    for (int b = 0; b < 40; b++) {
        const auto y = r.block();
        // Leaves the start of the filter out of the measurement: 303 taps span almost one block of
        // 320 samples.
        if (b < 4) continue;
        // The level measurement takes I/Q pairs, so the real output gets a zero imaginary part.
        for (float v : y) iq.push_back(v), iq.push_back(0);
    }
    // Doubling the rate from 12 kHz mirrors the 3000 Hz tone to 9000 Hz, the second frequency
    // measured.
    const auto db = drmref::flat("tone_levels", {{24000}, iq, {f, 12000 - f}});
    const double ref = 20 * std::log10(amp / 2);  // a real tone: half its amplitude at +f
    EXPECT_NEAR(db[0], ref, 0.05);
    EXPECT_LT(db[1], ref - 90);
    const auto &t = ReceiveDataInterpolationTaps();
    ASSERT_EQ(t.size(), 303u);
    // Even and odd taps form alternate output samples. Unequal sums would give a constant input a
    // ripple at half the output rate.
    double even = 0, odd = 0;
    for (size_t i = 0; i < t.size(); i++) (i % 2 ? odd : even) += t[i];
    EXPECT_NEAR(even, 0.5, 1e-9);
    EXPECT_NEAR(odd, 0.5, 1e-9);
    // Index 151 is the centre of the 303 taps.
    EXPECT_NEAR(t[151], 0.47, 0.02);
}

}  // namespace

namespace {

class ThrowingInput : public GenInput {
  public:
    ThrowingInput() : GenInput([](long) { return std::pair<short, short>{0, 0}; }) {}
    bool Init(int, int, bool) override { throw CGenErr("device set-up failed"); }
};

TEST(ExtensionsDrmReceiveData, DeviceThatThrowsInSetUpIsDropped) {
    CParameter P;
    CReceiveData rd;
    CSingleBuffer<float> out;
    auto *in = new ThrowingInput;
    // Passing false leaves the device with the test, which deletes it at the end.
    rd.SetSoundDevice(in, false);
    rd.SetInitFlag();
    // The exception must not leave ReadData; it shows only as the dropped device and the error
    // status.
    rd.ReadData(P, out);
    EXPECT_EQ(rd.pSound, nullptr);
    EXPECT_EQ(P.InputStatus.GetStatus(), CRC_ERROR);
    // Reading with no device still reports a status, hence two updates.
    rd.ReadData(P, out);
    EXPECT_EQ(P.InputStatus.iNumUpdates, 2);
    delete in;
}

}  // namespace

namespace {

TEST(ExtensionsDrmReceiveData, SpectrumBandLevelAndCarrier) {
    CParameter P;
    CReceiveData rd;
    rd.iSampleRate = 24000;
    rd.vecrHist.Init(CReceiveData::HIST_LEN);
    // An all-zero history gives the floor of -200 dB instead of the logarithm of zero.
    for (float v : rd.PowerSpectrumDb()) ASSERT_EQ(v, -200.0f);
    // A tone 7 bins (93.75 Hz each) below the 12 kHz IF centre, on a faint noise floor.
    const double f = 12000.0 - 7 * 93.75;  // bin 121
    // The tone lies exactly on a bin, 11343.75 / 93.75 = 121, so little of it leaks into distant
    // bins.
    for (int i = 0; i < CReceiveData::HIST_LEN; i++)
        rd.vecrHist[i] = float(10000 * std::cos(2 * M_PI * f * i / 24000.0) + 3 * std::sin(i * 1.7 + 0.3 * i * i));
    const struct {
        int occ;
        int size, first_bin_at, zeros_front, zeros_back;
    } bands[] = {{3, 85, 0, 0, 0}, {5, 139, 5, 5, 6}};
    const auto db = rd.PowerSpectrumDb();
    for (const auto &b : bands) {
        P.eSpectOccup = b.occ;
        // Occupancy 3 copies 85 bins starting at bin 22. Occupancy 5 needs 139 values, more than
        // the spectrum offers, so 5 zeros go before bin 0 and 6 after: 5 + 128 + 6.
        rd.MeasureSpectrum(P);
        ASSERT_EQ(P.vecrPSD.Size(), b.size);
        for (int k = 0; k < b.zeros_front; k++) EXPECT_EQ(P.vecrPSD[k], 0.0f);
        for (int k = 0; k < b.zeros_back; k++) EXPECT_EQ(P.vecrPSD[b.size - 1 - k], 0.0f);
        EXPECT_EQ(P.vecrPSD[b.first_bin_at], db[b.occ == 3 ? 22 : 0]);
    }
    EXPECT_FLOAT_EQ(P.rIFOffset, -7 * 93.75f);
    EXPECT_GT(P.rCNR, 30.0f);
    for (int k = 0; k < 129; k++) {
        // Three bins on either side of the peak are exempt, as the tone spreads into its
        // neighbours.
        if (k < 118 || k > 124) {
            EXPECT_LT(db[k], db[121] - 60) << k;  // one strong bin
        }
    }
    P.FrontEndCorrectionType = 0;
    P.eReceiverMode = RM_AM;
    P.rCalFactorAM = 4.5f;
    // In this setting the AM calibration value comes back as it is, whatever the spectrum holds.
    EXPECT_EQ(rd.MeasureIFLevel(P, db), 4.5f);
    P.FrontEndCorrectionType = 1;
    P.eReceiverMode = RM_DRM;
    const float lvl = rd.MeasureIFLevel(P, db);
    float sum = 0;
    // The spectrum ends at bin 128, 12 kHz, so the band's upper half is missing and the lower half
    // counts twice. Decibels are turned back into power before summing.
    for (int k = 74; k <= 128; k++) sum += 2 * std::pow(10.0f, db[k] / 10);  // 12 kHz +- 5 kHz
    EXPECT_NEAR(lvl, 10 * std::log10(sum), 1e-3);
}

}  // namespace

namespace {

TEST(ExtensionsDrmReceiveData, UnknownInputNameGivesTheNullDevice) {
    CReceiveData rd;
    rd.SetSoundInterface("some card");
    ASSERT_NE(rd.pSound, nullptr);
    EXPECT_EQ(rd.pSound->GetVersion(), "no audio interface");
    EXPECT_EQ(rd.pSound->GetDeviceName(), "some card");
    std::vector<std::string> names, desc;
    rd.pSound->ListDevices(names, desc);
    EXPECT_EQ(names, std::vector<std::string>{"(File or Network)"});
    CVector<short> v(4, 7);
    // The null device reports success yet leaves the buffer untouched, so the 7s remain.
    EXPECT_FALSE(rd.pSound->Read(v));
    EXPECT_EQ(v[3], 7);
}

}  // namespace
