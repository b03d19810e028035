// FFT display core: dB bytes against the logarithm computed here, the bin order, the
// integrating rows, the spectrum rate limit, refused periods, and a tone through the
// channel's real passband filter.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "extensions/FFT/fft_core.h"
#include "rx/dsp/filter/fastfir.h"

namespace {

constexpr double SRATE = 12000;
const double BASE = 20.0 / std::pow(1024.0 * 32767.0, 2);

std::vector<TYPECPX> tone_bin(int bin, float mag) {
    std::vector<TYPECPX> X(FFT_BINS, TYPECPX{0, 0});
    X[bin] = TYPECPX{mag, 0};
    return X;
}

// The display's byte for a power ratio in dB, as the browser reads it (255 = 0 dB).
int expected_byte(double dB) {
    if (dB > 0) return 255;
    if (dB < -200) return 55;
    return ((int) std::ceil(dB) - 1) & 0xff;  // dB - 1 truncated toward zero
}

TEST(ExtensionsFftCore, DbBytesTable) {
    struct {
        double ratio;
        int byte;
    } cases[] = {{0, 55}, {1e-25, 55}, {1e-21, 55}, {1.3e-10, 157}, {0.5, 252}, {1, 255}, {10, 255}, {1.5e-3, 227}};
    for (auto &c : cases) {
        EXPECT_EQ(fft_db_byte(1.0f, (float) c.ratio), c.byte) << c.ratio;
        if (c.ratio > 0) {
            EXPECT_EQ(expected_byte(10 * std::log10(c.ratio)), c.byte) << c.ratio;
        }
    }
}

TEST(ExtensionsFftCore, ScalesAndKindsByFunction) {
    FftDisplay d;
    struct {
        int func;
        bool sam;
        double boost;
        int kind;
    } cases[] = {{1, false, 1e6, 0}, {1, true, 100, 1}, {0, false, 1e4, 0}, {2, true, 1e4, 0}, {7, false, 1, 0}};
    for (auto &c : cases) {
        EXPECT_EQ(d.set_func(c.func, c.sam), c.boost);
        EXPECT_EQ(d.kind(), c.kind);
        EXPECT_FLOAT_EQ(d.scale(), (float) (c.boost * BASE));
    }
}

TEST(ExtensionsFftCore, SilenceFullScaleAndBinOrder) {
    FftDisplay d;
    d.set_func(FFT_WF, false);
    std::vector<TYPECPX> zero(FFT_BINS, TYPECPX{0, 0});
    auto r = d.spectrum(0, zero.data(), SRATE, 0);
    EXPECT_EQ(r.bins, 0);
    ASSERT_TRUE(r.send);
    for (int i = 1; i <= FFT_BINS; i++) ASSERT_EQ(d.frame()[i], 55) << i;
    // 0 dB: the power that the scale maps to 1.
    float full = (float) std::sqrt(1.0 / (1e4 * BASE));
    auto pos = tone_bin(10, full), neg = tone_bin(1000, full * 0.12f);
    d.spectrum(0, pos.data(), SRATE, 0);
    EXPECT_EQ(d.frame()[1 + 512 + 10], 255);
    EXPECT_EQ(d.frame()[1 + 512 + 11], 55);
    d.spectrum(0, neg.data(), SRATE, 0);
    EXPECT_EQ(d.frame()[1 + 1000 - 512], expected_byte(20 * std::log10(0.12)));
    // A spectrum of the other FFT kind is not this display's.
    EXPECT_FALSE(d.spectrum(1, pos.data(), SRATE, 0).send);
}

TEST(ExtensionsFftCore, IntegratingRowsSumPeriods) {
    FftDisplay d;
    d.set_func(FFT_INTEG, false);
    double block_s = FFT_BINS / (SRATE * 2);
    ASSERT_TRUE(d.set_itime(10.5 * block_s));
    std::vector<TYPECPX> z(FFT_BINS, TYPECPX{0, 0});
    float a = (float) std::sqrt(std::pow(10, -3.05) / (1e4 * BASE));  // -30.5 dB per spectrum
    auto pulse = tone_bin(3, a);
    std::vector<int> rows, bytes;
    int bins = -1;
    for (int k = 0; k < 21; k++) {
        double t = k * block_s;
        int row = (int) (std::fmod(t, 10.5 * block_s) / (10.5 * block_s) * 10);
        // The pulse comes once a period, at the period's fourth row.
        auto r = d.spectrum(0, row == 3 ? pulse.data() : z.data(), SRATE, 0);
        if (r.bins >= 0) bins = r.bins;
        ASSERT_TRUE(r.send);
        rows.push_back(d.frame()[0]);
        if (row == 3) bytes.push_back(d.frame()[1 + 512 + 3]);
    }
    EXPECT_EQ(bins, 10);
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[20], 9);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], expected_byte(-30.5));
    EXPECT_EQ(bytes[1], expected_byte(-30.5 + 10 * std::log10(2.0)));  // summed, not averaged
}

TEST(ExtensionsFftCore, RowsBeyondTheTableAreDropped) {
    FftDisplay d;
    d.set_func(FFT_INTEG, false);
    double block_s = FFT_BINS / (SRATE * 2);
    ASSERT_TRUE(d.set_itime(300.5 * block_s));
    std::vector<TYPECPX> z(FFT_BINS, TYPECPX{0, 0});
    int sent = 0, bins = -1;
    for (int k = 0; k < 301; k++) {
        auto r = d.spectrum(0, z.data(), SRATE, 0);
        if (r.bins >= 0) bins = r.bins;
        sent += r.send;
    }
    EXPECT_EQ(bins, 300);
    // Rows 0..199 of each 300: spectra k with k * 300 / 300.5 < 200.
    int want = 0;
    for (int k = 0; k < 301; k++) want += (int) (std::fmod(k * block_s, 300.5 * block_s) / (300.5 * block_s) * 300) < 200;
    EXPECT_EQ(sent, want);
}

TEST(ExtensionsFftCore, ZeroPeriodSumsIntoRowZero) {
    FftDisplay d;
    d.set_func(FFT_INTEG, false);
    auto p = tone_bin(0, 1e6f);
    for (int k = 0; k < 5; k++) {
        auto r = d.spectrum(0, p.data(), SRATE, 0);
        ASSERT_TRUE(r.send);
        EXPECT_EQ(d.frame()[0], 0);
    }
}

TEST(ExtensionsFftCore, SpectrumModeSendsTenTimesASecond) {
    FftDisplay d;
    d.set_func(FFT_SPEC, false);
    std::vector<TYPECPX> z(FFT_BINS, TYPECPX{0, 0});
    int sent = 0;
    // 43 ms apart, as the filter's transforms come at 12 kHz, for 2 s.
    for (u32 ms = 5000; ms < 7000; ms += 43) sent += d.spectrum(0, z.data(), SRATE, ms).send;
    EXPECT_GE(sent, 19);
    EXPECT_LE(sent, 21);
    // After a pause the next spectrum goes at once and the rate holds, with no burst.
    int burst = 0;
    for (u32 ms = 60000; ms < 60200; ms += 43) burst += d.spectrum(0, z.data(), SRATE, ms).send;
    EXPECT_LE(burst, 2);
}

TEST(ExtensionsFftCore, RefusesPeriodsThatAreNotTimes) {
    FftDisplay d;
    d.set_func(FFT_INTEG, false);
    ASSERT_TRUE(d.set_itime(1.0));
    std::vector<TYPECPX> z(FFT_BINS, TYPECPX{0, 0});
    EXPECT_EQ(d.spectrum(0, z.data(), SRATE, 0).bins, 23);
    for (double bad : {-1.0, -1e-9, (double) NAN, (double) INFINITY, (double) -INFINITY}) EXPECT_FALSE(d.set_itime(bad)) << bad;
    auto r = d.spectrum(0, z.data(), SRATE, 0);
    EXPECT_EQ(r.bins, -1);  // nothing re-initialised
    EXPECT_EQ(d.rows(), 23);
    EXPECT_TRUE(d.set_itime(0));
}

// A tone at a bin centre through the channel's passband filter (unit gain in its band:
// the hook sees the tone's amplitude itself, the forward transform's 1024 undone by the
// filter response). The scale's (1024 x 32767)^2 leaves a 16-bit full-scale tone at -7.2 dB
// in the waterfall and integrating functions (byte 248, not 255), above 0 dB in the spectrum
// function (255); a tone of amplitude 3000 at -28 dB (227 or 228), a unit tone 90.3 dB lower.
FftDisplay *hooked;
std::vector<int> seen;
u32 now_ms;
int hook(int, int inst, int, int, int, TYPECPX *X) {
    now_ms += 200;
    if (hooked->spectrum(inst, X, SRATE, now_ms).send) seen.push_back(hooked->frame()[1 + 512 + 64]);
    return 0;
}

TEST(ExtensionsFftCore, ToneThroughThePassbandFilter) {
    struct {
        int func;
        double amp;
    } cases[] = {{FFT_WF, 32767}, {FFT_WF, 1}, {FFT_WF, 3000}, {FFT_SPEC, 32767}, {FFT_SPEC, 1}};
    for (auto &c : cases) {
        FftDisplay d;
        double boost = d.set_func(c.func, false);
        hooked = &d;
        seen.clear();
        CFastFIR f;
        f.SetCicCompensation(false);
        ASSERT_TRUE(f.Design(0, -4000, 4000, 0, (float) SRATE));
        fastfir_hooks[5].fft_flags = FASTFIR_HOOK_AFTER;
        fastfir_hooks[5].fft_func = hook;
        // Bin 64 of 1024 at 12 kHz; the first transform holds half a block of the tone.
        double hz = 64 * SRATE / 1024;
        std::vector<TYPECPX> in(512 * 8);
        for (size_t i = 0; i < in.size(); i++) {
            std::complex<double> v = std::polar(c.amp, 2 * M_PI * hz * (double) i / SRATE);
            in[i] = TYPECPX{(float) v.real(), (float) v.imag()};
        }
        f.Filter(5, (int) in.size(), in.data(), nullptr);
        fastfir_hooks[5].fft_func = nullptr;
        fastfir_hooks[5].fft_flags = 0;
        ASSERT_GE(seen.size(), 4u);
        double dB = 10 * std::log10(boost * BASE * c.amp * c.amp);
        EXPECT_NEAR(seen[1], expected_byte(dB), 1) << c.func << " " << c.amp << " " << dB;
    }
}

}  // namespace

// The rows' table holds only the rows a period uses, and goes when the user leaves.
TEST(ExtensionsFftCore, TableHoldsTheRowsInUseAndGoesOnRelease) {
    FftDisplay d;
    const double block_s = FFT_BINS / (SRATE * 2);
    std::vector<TYPECPX> z(FFT_BINS, TYPECPX{0, 0});
    const size_t row = FFT_BINS * sizeof(float);
    struct Case {
        int func;
        double periods;
        size_t rows;
    } cases[] = {{FFT_INTEG, 10.5, 11}, {FFT_INTEG, 300.5, 200}, {FFT_INTEG, 0, 1}, {FFT_SPEC, 0, 1}, {FFT_WF, 0, 1}};
    for (const Case &c : cases) {
        d.set_func(c.func, false);
        ASSERT_TRUE(d.set_itime(c.periods * block_s));
        d.spectrum(0, z.data(), SRATE, 0);
        EXPECT_EQ(d.memory(), c.rows * row) << c.func << " " << c.periods;
    }
    d.release();
    EXPECT_EQ(d.memory(), 0u);
    EXPECT_FALSE(d.spectrum(0, z.data(), SRATE, 0).send);  // a spectrum that comes late does nothing
    d.set_func(FFT_WF, false);
    EXPECT_TRUE(d.spectrum(0, z.data(), SRATE, 0).send);
    EXPECT_EQ(d.memory(), row);
}
