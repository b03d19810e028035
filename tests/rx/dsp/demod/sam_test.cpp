// Synchronous AM: carrier loop settling per preset, sideband rejection, presets and selectors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/demod/sam.h"
#include "tests/spectrum_util.h"

namespace {

constexpr double FS = 12000;

// AM-like input at an offset: carrier amplitude c plus an upper tone (+f) and a lower tone (-f).
void make_block(std::vector<TYPECPX> &b, long start, double offset, double c, double f, double usb, double lsb) {
    for (size_t i = 0; i < b.size(); i++) {
        double t = (start + (long) i) / FS;
        std::complex<double> v = c * std::polar(1.0, 2 * M_PI * offset * t) +
                                 usb * std::polar(1.0, 2 * M_PI * (offset + f) * t) +
                                 lsb * std::polar(1.0, 2 * M_PI * (offset - f) * t);
        b[i] = {(float) v.real(), (float) v.imag()};
    }
}

// Power (dB) of the audio at f Hz, from an FFTW spectrum of the last 4096 samples.
double audio_db(const std::vector<double> &a, double f) {
    std::vector<std::complex<float>> x(a.end() - 4096, a.end());
    auto sp = testspec::spectrum(x, FS);
    return 10 * log10(sp.tone(f) + 1e-30);
}

}  // namespace

TEST(RxDspSam, LoopSettlesOnHundredHertzForEachPreset) {
    sam_init_globals(12000);
    for (int preset : {0, 1, 2}) {
        for (double off : {100.0, -100.0}) {
            const int ch = 3;
            sam_pll_set(ch, preset);
            sam_pll_set(ch, -1);  // clear, keep the preset
            ASSERT_EQ(sam_state[ch].pll_type, preset);
            std::vector<TYPECPX> b(512);
            std::vector<int16_t> audio(512);
            double settled_at = -1;
            for (int blk = 0; blk < (int) (3 * FS / 512); blk++) {
                make_block(b, blk * 512L, off, 8000, 0, 0, 0);
                sam_demod(ch, SAM_MODE_SAM, 0, 512, b.data(), audio.data());
                bool near = fabs(sam_get_carrier(ch) - off) < 1.0;
                if (near && settled_at < 0) settled_at = (blk + 1) * 512 / FS;
                if (!near) settled_at = -1;
            }
            EXPECT_GT(settled_at, 0) << "preset " << preset << " offset " << off;
            EXPECT_LT(settled_at, 3.0);
            printf("preset %d offset %+.0f Hz: carrier within 1 Hz after %.2f s\n", preset, off, settled_at);
            // Locked: the in-phase output carries the carrier's amplitude.
            EXPECT_NEAR(audio[511], 8000, 40);
        }
    }
}

namespace {
// Rejection (dB) of the unwanted sideband by mode: a tone of amplitude tone_amp at f on the wanted
// side, then on the other side, with a carrier of 4000 at offset off. held: loop gains 0 (phase 0).
double rejection(int mode, int preset, double f, double off, double tone_amp, bool held) {
    double got[2];
    for (int side = 0; side < 2; side++) {
        const int ch = 4;
        sam_pll_set(ch, preset);
        sam_pll_set(ch, -1);
        if (held) sam_state[ch].loop_g1 = sam_state[ch].loop_g2 = 0;
        bool upper = (mode == SAM_MODE_SAU) == (side == 0);
        std::vector<TYPECPX> b(512);
        std::vector<int16_t> a16(512);
        std::vector<double> audio;
        for (int blk = 0; blk < 60; blk++) {
            make_block(b, blk * 512L, off, 4000, f, upper ? tone_amp : 0, upper ? 0 : tone_amp);
            sam_demod(ch, mode, 0, 512, b.data(), a16.data());
            audio.insert(audio.end(), a16.begin(), a16.end());
        }
        got[side] = audio_db(audio, f);
    }
    return got[0] - got[1];
}
}  // namespace

TEST(RxDspSam, SidebandModesRejectTheOtherSideband) {
    sam_init_globals(12000);
    for (int mode : {SAM_MODE_SAU, SAM_MODE_SAL}) {
        const char *name = mode == SAM_MODE_SAU ? "sau" : "sal";
        // The phase-difference network alone (carrier at zero offset, loop held).
        for (double f : {300.0, 500.0, 1000.0, 2000.0, 3000.0, 4500.0}) {
            double rej = rejection(mode, 1, f, 0, 3000, true);
            printf("%s network at %.0f Hz: other sideband %.1f dB down\n", name, f, rej);
            EXPECT_GT(rej, 50) << name << " " << f;
        }
        // With the loop locked on a carrier 50 Hz off and a tone 20 dB below it. A single sideband
        // phase-modulates the carrier, and the loop's residual tracking of that modulation mixes
        // some of the tone back across: least with the narrow preset and for higher tones.
        for (int preset : {0, 1, 2})
            for (double f : {500.0, 1000.0, 2500.0}) {
                double rej = rejection(mode, preset, f, 50, 400, false);
                printf("%s preset %d at %.0f Hz (tone -20 dBc): other sideband %.1f dB down\n", name, preset, f, rej);
                if (preset == 0 && f >= 1000) {
                    EXPECT_GT(rej, 50) << name << " " << f;
                }
            }
    }
}

TEST(RxDspSam, StereoModesAndSelectors) {
    sam_init_globals(12000);
    const int ch = 6;
    sam_pll_set(ch, 0);
    sam_pll_set(ch, -1);
    std::vector<TYPECPX> b(512);
    std::vector<int16_t> a(512);
    // "sas": lower sideband in I, upper in Q.
    std::vector<double> left, right;
    for (int blk = 0; blk < 40; blk++) {
        make_block(b, blk * 512L, 0, 4000, 1000, 400, 0);
        EXPECT_EQ(sam_demod(ch, SAM_MODE_SAS, 0x3, 512, b.data(), a.data()), 0);  // selector ignored
        for (auto &v : b) left.push_back(v.re), right.push_back(v.im);
    }
    EXPECT_GT(audio_db(right, 1000) - audio_db(left, 1000), 45);
    // "sam" with selector 1: difference output, returned flag.
    sam_pll_set(ch, -1);
    make_block(b, 0, 0, 4000, 1000, 3000, 0);
    EXPECT_EQ(sam_demod(ch, SAM_MODE_SAM, 1, 512, b.data(), a.data()), 1);
    EXPECT_EQ(b[100].im, 0);
    make_block(b, 512, 0, 4000, 1000, 3000, 0);
    EXPECT_EQ(sam_demod(ch, SAM_MODE_SAM, 2, 512, b.data(), a.data()), 1);
    EXPECT_EQ(b[100].re, 0);
    // Preset -1 twice keeps the earlier choice; an unknown type keeps damping and frequency.
    sam_pll_set(ch, 0);
    sam_pll_set(ch, -1);
    sam_pll_set(ch, -1);
    EXPECT_EQ(sam_state[ch].pll_type, 0);
    EXPECT_FLOAT_EQ(sam_state[ch].damping, 0.2f);
    sam_pll_set(ch, 7);
    EXPECT_FLOAT_EQ(sam_state[ch].nat_freq, 70);
    // DC blocker removes the carrier's DC from "sam".
    sam_pll_set(ch, 1);
    sam_pll_set(ch, -1);
    for (int blk = 0; blk < 60; blk++) {
        make_block(b, blk * 512L, 0, 8000, 700, 2000, 2000);
        sam_demod(ch, SAM_MODE_SAM, SAM_PARAM_DC, 512, b.data(), a.data());
    }
    double mean = 0;
    for (int16_t v : a) mean += v;
    EXPECT_LT(fabs(mean / 512), 200);
}
