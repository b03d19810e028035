// Input resampling module: samples handed on per symbol for offsets inside and beyond the
// clip, and the bypass's plain copy.
#include <gtest/gtest.h>

#include <cmath>

#include "extensions/DRM/duzaz/resample/InputResample.h"

namespace {

struct Chain {
    CParameter P;
    CInputResample R;
    CCyclicBuffer<float> In, Out;
    explicit Chain(int rate) {
        P.iSigSampleRate = rate;
        P.CellMappingTable.BuildTable(1, 3, rate);  // mode B: 640 samples a symbol at 24 kHz
        In.Init(4 * P.CellMappingTable.symbolLength);
        R.SetInitFlag();
    }
    // Feeds `blocks` symbols of `x(n)`; returns the samples handed on.
    template <class F>
    long run(int blocks, F x, std::vector<float> *kept = nullptr) {
        const int S = P.CellMappingTable.symbolLength;
        long total = 0, n = 0;
        for (int b = 0; b < blocks; b++) {
            CVectorEx<float> *w = In.GetWriteBuffer();
            for (int i = 0; i < S; i++) (*w)[i] = x(n++);
            In.Put(S);
            EXPECT_TRUE(R.ProcessData(P, In, Out));
            const int got = Out.GetFillLevel();
            CVectorEx<float> *o = Out.Get(got);
            if (kept)
                for (int i = 0; i < got; i++) kept->push_back((*o)[i]);
            total += got;
        }
        return total;
    }
};

TEST(ExtensionsDrmInputResample, SamplesPerSymbolFollowTheClippedOffset) {
    const struct {
        int rate;
        float offset;
        double ratio;  // after the clip at fs / 240
    } cases[] = {{24000, 0.0f, 1.0},
                 {24000, 50.0f, 24000.0 / 23950.0},
                 {24000, 500.0f, 24000.0 / 23900.0},
                 {24000, -500.0f, 24000.0 / 24100.0},
                 {12000, 500.0f, 12000.0 / 11950.0}};
    for (const auto &c : cases) {
        Chain ch(c.rate);
        ch.P.rResampleOffset = c.offset;
        const int S = ch.P.CellMappingTable.symbolLength;
        const int blocks = 480;
        const long total = ch.run(blocks, [](long) { return 0.0f; });
        EXPECT_EQ(ch.R.iInBlockSize, S);
        EXPECT_EQ(ch.R.iMaxOutBlockSize, 3 * S);
        EXPECT_NEAR((double) total, (double) S * blocks * c.ratio, 2.0) << c.rate << " " << c.offset;
        if (c.offset == 0.0f) {
            EXPECT_EQ(total, (long) S * blocks);
        }
    }
}

TEST(ExtensionsDrmInputResample, BypassCopiesAndRatioOneDelaysByTheFilter) {
    auto x = [](long n) { return float(std::sin(0.05 * double(n)) * 1000.0 + double(n % 7)); };
    Chain by(24000);
    by.R.SetBypass(true);
    by.P.rResampleOffset = 80.0f;  // ignored when bypassed
    std::vector<float> got;
    const int S = by.P.CellMappingTable.symbolLength;
    ASSERT_EQ(by.run(5, x, &got), 5L * S);
    for (long i = 0; i < (long) got.size(); i++) ASSERT_EQ(got[i], x(i)) << i;

    // Ratio 1: phase 0 of the interpolator, about seven samples late, not a bit-exact copy.
    Chain one(24000);
    std::vector<float> y;
    const auto slow = [](long n) { return float(std::sin(0.01 * double(n)) * 1000.0); };
    one.run(5, slow, &y);
    double best = 1e30;
    int lag = -1;
    for (int d = 0; d < 12; d++) {
        double e = 0;
        for (int i = 100; i < 2000; i++) e += std::fabs(y[i] - slow(i - d));
        if (e < best) best = e, lag = d;
    }
    EXPECT_GE(lag, 6);
    EXPECT_LE(lag, 8);
}

}  // namespace
