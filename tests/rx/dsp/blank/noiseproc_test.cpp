// Impulse noise blanker: set-up table, where a spike is blanked, aligned one-shot blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <memory>
#include <vector>

#include "rx/dsp/blank/noiseproc.h"

TEST(RxDspNoiseProc, SetupTable) {
    struct {
        float rate, gate_us, thresh;
        int delay, gate, window;
        float factor;
    } rows[] = {
        {12000, 100, 50, 1, 3, 60, 15},           // g = 1
        {12000, 1000, 50, 6, 12, 60, 15},         // g = 12
        {12000, 250, 100, 1, 3, 60, 30},          // g = 3? (int)(12000e-6 x 250) = 2 -> delay 1
        {20250, 1000, 20, 10, 20, 101, 10.1f},    // g = 20
        {12000, 500000, 50, 2048, 4096, 60, 15},  // g = 6000 > 4096
        {12000, 100, 150, 1, 3, 60, 30},          // threshold held to 100
        {12000, 100, -5, 1, 3, 60, 0},            // and to 0
        {100, 100, 50, 1, 3, 1, 0.25f},           // window held to 1
        {10e6, 100, 50, 500, 1000, 32768, 8192},  // window held to 32768
    };
    auto np = std::make_unique<CNoiseProc>();
    for (auto &r : rows) {
        float p[2] = {r.gate_us, r.thresh};
        ASSERT_TRUE(np->Setup("SND", p, r.rate));
        EXPECT_EQ(np->delay, r.delay) << r.rate << " " << r.gate_us;
        EXPECT_EQ(np->gate, r.gate) << r.rate << " " << r.gate_us;
        EXPECT_EQ(np->window, r.window) << r.rate;
        EXPECT_FLOAT_EQ(np->factor, r.factor) << r.rate << " " << r.thresh;
    }
    // Rate 0 keeps the timing; refused inputs keep everything.
    float p[2] = {1000, 50};
    ASSERT_TRUE(np->Setup("SND", p, 12000));
    float q[2] = {100, 10};
    ASSERT_TRUE(np->Setup("WF", q, 0));
    EXPECT_EQ(np->gate, 12);
    EXPECT_EQ(np->gate_us, 100);
    for (auto bad : {std::array<float, 3>{NAN, 50, 12000}, {100, NAN, 12000}, {100, 50, NAN}, {-1, 50, 12000}, {100, 50, -12000}}) {
        float b[2] = {bad[0], bad[1]};
        EXPECT_FALSE(np->Setup("X", b, bad[2]));
    }
    EXPECT_EQ(np->gate, 12);
    EXPECT_STREQ(np->name, "WF");
}

TEST(RxDspNoiseProc, SpikeBlanksGateFromDelayBefore) {
    for (float gate_us : {100.0f, 1000.0f}) {
        auto np = std::make_unique<CNoiseProc>();
        float p[2] = {gate_us, 50};
        ASSERT_TRUE(np->Setup("SND", p, 12000));
        std::vector<TYPECPX> in(2048), out(2048);
        for (int i = 0; i < 2048; i++) in[i] = {(float) (1000 * cos(i * 0.3)), (float) (1000 * sin(i * 0.3))};
        const int spike = 1500;
        in[spike] = {1e6f, 0};
        np->Blank(2048, in.data(), out.data());
        int d = np->delay, g = np->gate;
        for (int i = 0; i < 2048; i++) {
            bool blanked = i >= spike && i < spike + g;
            if (blanked) {
                EXPECT_EQ(out[i].re, 0) << i;
                EXPECT_EQ(out[i].im, 0) << i;
            } else if (i >= np->window + g) {  // past the start, where the window is still filling
                EXPECT_EQ(out[i].re, in[i - d].re) << i;  // delayed, untouched
            }
        }
        // The first blanked output is the input `delay` samples before the spike.
        EXPECT_NE(in[spike - d].re, 0);
    }
}

TEST(RxDspNoiseProc, ThresholdZeroNeverBlanksAndSilence) {
    auto np = std::make_unique<CNoiseProc>();
    float p[2] = {1000, 0};
    ASSERT_TRUE(np->Setup("SND", p, 12000));
    std::vector<TYPECPX> in(1024, TYPECPX{0, 0}), out(1024);
    in[500] = {1e9f, 1e9f};
    np->Blank(1024, in.data(), out.data());
    EXPECT_EQ(out[500 + np->delay].re, 1e9f);
    // Silence with a threshold: no trigger (0 < 0 is false), no division.
    float q[2] = {1000, 50};
    ASSERT_TRUE(np->Setup("SND", q, 12000));
    std::vector<TYPECPX> z(1024, TYPECPX{0, 0});
    np->Blank(1024, z.data(), out.data());
    EXPECT_EQ(np->blank_left, 0);
}

TEST(RxDspNoiseProc, AlignedBlockAndSixteenBitForm) {
    auto np = std::make_unique<CNoiseProc>();
    float p[2] = {1000, 50};
    ASSERT_TRUE(np->Setup("WF", p, 12000));  // delay 6, gate 12
    std::vector<TYPECPX> in(8192), out(8192);
    for (int i = 0; i < 8192; i++) in[i] = {(float) (100 + i % 7), 50};
    in[3000] = {1e6f, 0};
    np->BlankBlockAligned(8192, in.data(), out.data());
    for (int i = 0; i < 8192; i++) {
        if (i >= 3000 - 6 && i < 3000 - 6 + 12) {
            EXPECT_EQ(out[i].re, 0) << i;  // the gate, lined up with the input
        } else if (i >= 100) {
            EXPECT_EQ(out[i].re, in[i].re) << i;
        }
    }
    ASSERT_TRUE(np->Setup("SND", p, 12000));
    std::vector<int16_t> s(1024, 200), o(1024);
    s[700] = 32000;
    np->Blank(1024, s.data(), o.data());
    for (int i = 700; i < 712; i++) EXPECT_EQ(o[i], 0) << i;
    EXPECT_EQ(o[712], 200);
    EXPECT_EQ(o[699], 200);
}

// A minute of loud wideband input must leave the window's sum true: quiet noise afterwards is
// not blanked (a sum drifted below zero blanks every sample and mutes the channel).
TEST(RxDspNoiseProc, LoudInputLeavesNoDrift) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        auto np = std::make_unique<CNoiseProc>();
        float p[2] = {1000, 50};
        ASSERT_TRUE(np->Setup("SND", p, 12000));
        uint32_t s = seed;
        auto uni = [&s] {
            s = s * 1664525u + 1013904223u;
            return (float) ((double) s / 4294967296.0 * 2 - 1);
        };
        std::vector<TYPECPX> in(512), out(512);
        for (int b = 0; b < 60 * 12000 / 512; b++) {
            for (auto &x : in) x = {65000 * uni(), 65000 * uni()};
            np->Blank(512, in.data(), out.data());
        }
        int zeroed = 0;
        for (int b = 0; b < 24; b++) {
            for (auto &x : in) x = {10 * uni(), 10 * uni()};
            np->Blank(512, in.data(), out.data());
            if (b >= 2)
                for (auto &y : out) zeroed += y.re == 0 && y.im == 0;
            if (b == 23) {
                double want = 0;
                for (int k = 0; k < np->window; k++) {
                    const TYPECPX &x = in[511 - k];
                    want += fmax(fabs(x.re), fabs(x.im));
                }
                EXPECT_NEAR(np->sum, want, 1e-3 * want) << "seed " << seed;
            }
        }
        EXPECT_EQ(zeroed, 0) << "seed " << seed;
    }
}
