// The WSPR metric table and the behaviour of both sequential decoders at their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "extensions/wspr/wspr_fano.h"
#include "extensions/wspr/wspr_unpack.h"

namespace {

// Soft symbols of a message encoded here (verified against wsprcode elsewhere).
std::vector<uint8_t> encode(const uint8_t bytes[7], uint8_t one = 255, uint8_t zero = 0) {
    std::vector<uint8_t> s(2 * 81);
    uint32_t state = 0;
    for (int k = 0; k < 81; k++) {
        int bit = k < 50 ? (bytes[k / 8] >> (7 - k % 8)) & 1 : 0;
        state = state << 1 | bit;
        int sym = wspr_encode_sym(state);
        s[2 * k] = sym >> 1 ? one : zero;
        s[2 * k + 1] = sym & 1 ? one : zero;
    }
    return s;
}

const uint8_t k1abc[7] = {0xF7, 0x0C, 0x23, 0x8B, 0x0D, 0x19, 0x40};  // K1ABC FN42 37

TEST(ExtensionsWsprFano, MetricTableRows) {
    struct {
        int s, m0, m1;
    } rows[] = {{0, 5, -137}, {64, 5, -60},   {96, 4, -28},   {120, -1, -9}, {127, -4, -5},
                {128, -5, -4}, {136, -10, -1}, {160, -29, 4}, {192, -61, 5}, {255, -137, 5}};
    const wspr_mettab_t &mt = wspr_mettab();
    for (auto &r : rows) {
        EXPECT_EQ(mt[0][r.s], r.m0) << r.s;
        EXPECT_EQ(mt[1][r.s], r.m1) << r.s;
    }
    for (int s = 1; s < 256; s++) {
        EXPECT_LE(mt[0][s], mt[0][s - 1]) << s;  // a larger value favours a 1 more
        EXPECT_EQ(mt[1][s], mt[0][255 - s]) << s;
    }
}

TEST(ExtensionsWsprFano, NoiseTimesOutAndPerfectSymbolsGoStraight) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g(128, 20);
    std::vector<uint8_t> noise(162);
    for (auto &v : noise) v = (uint8_t) std::lround(std::fmax(0, std::fmin(255, g(rng))));
    uint8_t data[11];
    int metric;
    unsigned cycles, maxnp;
    EXPECT_EQ(fano(&metric, &cycles, &maxnp, data, noise.data(), 81, wspr_mettab(), 60, 200), 0);
    EXPECT_GT(cycles, 200u * 81);
    std::vector<wspr_snode_t> stack(2000);
    EXPECT_EQ(jelinek(&metric, &cycles, data, noise.data(), 81, 2000, stack.data(), wspr_mettab(), 200), 0);

    std::vector<uint8_t> s = encode(k1abc);
    ASSERT_EQ(fano(&metric, &cycles, &maxnp, data, s.data(), 81, wspr_mettab(), 60, 200), 1);
    EXPECT_EQ(cycles, 82u);
    EXPECT_EQ(maxnp, 80u);
    EXPECT_EQ(0, memcmp(data, k1abc, 7));
}

TEST(ExtensionsWsprFano, EqualBranchMetricsTakeTheOneBranchFirst) {
    // First pair (127, 128): both branches of the first bit score the same.
    const wspr_mettab_t &mt = wspr_mettab();
    ASSERT_EQ(mt[0][127] + mt[0][128], mt[1][127] + mt[1][128]);
    uint8_t zero_first[7];
    memcpy(zero_first, k1abc, 7);
    zero_first[0] &= 0x7f;
    unsigned took[2];
    const uint8_t *msgs[2] = {k1abc, zero_first};
    for (int k = 0; k < 2; k++) {
        std::vector<uint8_t> s = encode(msgs[k]);
        s[0] = 127, s[1] = 128;
        uint8_t data[11];
        int metric;
        unsigned cycles, maxnp;
        ASSERT_EQ(fano(&metric, &cycles, &maxnp, data, s.data(), 81, wspr_mettab(), 60, 200), 1);
        EXPECT_EQ(0, memcmp(data, msgs[k], 7));
        took[k] = cycles;
    }
    // Only the threshold step at the root (one cycle) for the message that starts with a 1;
    // the other must come back for its first bit.
    EXPECT_EQ(took[0], 83u);
    EXPECT_GT(took[1], took[0]);
}

TEST(ExtensionsWsprFano, StackDecoderBucketsStayInRangeOnHopelessSymbols) {
    // Confident random symbols: every path's metric falls far below the lowest bucket's,
    // and a small stack fills up so that old nodes are reused.
    std::mt19937 rng(11);
    std::vector<uint8_t> s(162);
    for (auto &v : s) v = rng() & 1 ? 255 : 0;
    for (unsigned size : {2000u, 16u}) {
        std::vector<wspr_snode_t> stack(size);
        uint8_t data[11];
        int metric;
        unsigned cycles;
        jelinek(&metric, &cycles, data, s.data(), 81, size, stack.data(), wspr_mettab(), 200);
        // The small stack is driven down to the end: its last branches score below the
        // lowest bucket's metric (-6400).
        if (size == 16) { EXPECT_LT(metric + 2 * -137, -6400); }
    }
    // Metrics map to buckets of 32 around 200 and stop at both ends.
    struct {
        int m, b;
    } rows[] = {{0, 200}, {31, 200}, {-1, 199}, {-32, 199}, {-33, 198}, {-6400, 0}, {-6401, 0},
                {-100000, 0}, {25535, 997}, {100000, 999}};
    for (auto &r : rows) EXPECT_EQ(wspr_stack_bucket(r.m), r.b) << r.m;
    // A right message after those still decodes through a full small stack.
    std::vector<uint8_t> good = encode(k1abc, 200, 56);
    std::vector<wspr_snode_t> stack(16);
    uint8_t data[11];
    int metric;
    unsigned cycles;
    ASSERT_EQ(jelinek(&metric, &cycles, data, good.data(), 81, 16, stack.data(), wspr_mettab(), 200), 1);
    EXPECT_EQ(0, memcmp(data, k1abc, 7));
}

}  // namespace
