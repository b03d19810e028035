// WSPR message bits against wsprcode: deinterleaving, both sequential decoders, unpacking,
// the call-sign hash list and lookup3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "extensions/wspr/wspr_decode.h"
#include "extensions/wspr/wspr_fano.h"
#include "extensions/wspr/wspr_unpack.h"
#include "tests/extensions/wspr/wspr_tools.h"

namespace {

struct msg_case {
    const char *msg;
    int type;
    const char *call;  // for the hash list (type 3: the hashed call)
};
const msg_case messages[] = {
    {"K1ABC FN42 37", 1, "K1ABC"},     {"W1AW FN31 0", 1, "W1AW"},        {"VK2XYZ QF56 60", 1, "VK2XYZ"},
    {"G4ABC IO91 23", 1, "G4ABC"},     {"PJ4/K1ABC 37", 2, "PJ4/K1ABC"},  {"K1ABC/7 33", 2, "K1ABC/7"},
    {"K1ABC/P 30", 2, "K1ABC/P"},      {"DL/G4ABC 23", 2, "DL/G4ABC"},    {"K1ABC/12 40", 2, "K1ABC/12"},
    {"3DA/K1ABC 13", 2, "3DA/K1ABC"},  {"NP2/K1ABC 37", 2, "NP2/K1ABC"},  {"<PJ4/K1ABC> FK52UD 37", 3, "PJ4/K1ABC"},
    {"<K1ABC> FN42AB 30", 3, "K1ABC"}, {"<G4ABC> IO91WM 10", 3, "G4ABC"},
};

class ExtensionsWsprUnpack : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!wsprtest::have("wsprcode")) GTEST_SKIP() << "wsprcode (Debian package wsjtx) is not installed";
        wspr_hash_reset();
    }
    void TearDown() override { wspr_hash_reset(); }
};

// Soft symbols of the deinterleaved data bits: strong, or noisy with a fixed seed.
std::vector<uint8_t> soft(const std::vector<uint8_t> &bits, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, noise);
    std::vector<uint8_t> s(WSPR_NSYM);
    for (int i = 0; i < WSPR_NSYM; i++) {
        double v = noise == 0 ? (bits[i] ? 255 : 0) : 128 + (bits[i] ? 45 : -45) + g(rng);
        s[i] = (uint8_t) std::lround(std::fmax(0, std::fmin(255, v)));
    }
    deinterleave(s.data());
    return s;
}

TEST_F(ExtensionsWsprUnpack, WsprcodeSymbolsDecodeAndUnpackToItsText) {
    for (const auto &m : messages) {
        SCOPED_TRACE(m.msg);
        wspr_hash_reset();  // as wsprcode, which keeps no list
        wsprtest::code_t c = wsprtest::wsprcode(m.msg);
        ASSERT_EQ(c.bytes.size(), 7u);
        ASSERT_EQ(c.data.size(), (size_t) WSPR_NSYM);
        for (int strong = 1; strong >= 0; strong--) {
            std::vector<uint8_t> s = soft(c.data, strong ? 0 : 38, 7);
            uint8_t fd[11] = {0}, jd[11] = {0};
            int metric;
            unsigned cycles, maxnp;
            ASSERT_EQ(fano(&metric, &cycles, &maxnp, fd, s.data(), 81, wspr_mettab(), 60, 10000), 1);
            if (strong) {
                EXPECT_EQ(cycles, 82u);  // forward all the way, no step back
            }
            std::vector<wspr_snode_t> stack(2000);
            ASSERT_EQ(jelinek(&metric, &cycles, jd, s.data(), 81, 2000, stack.data(), wspr_mettab(), 10000), 1);
            EXPECT_EQ(0, memcmp(fd, c.bytes.data(), 7));
            EXPECT_EQ(0, memcmp(jd, c.bytes.data(), 7));
            for (int k = 7; k < 10; k++) EXPECT_EQ(fd[k], 0) << k;
        }
        char text[32], call[13], grid[7];
        int dbm;
        int type = unpk(c.bytes.data(), text, call, grid, &dbm);
        ASSERT_EQ(type, m.type);
        char mine[48];
        if (type == 1) {
            snprintf(mine, sizeof mine, "%s %s %d", call, grid, dbm);
            EXPECT_EQ(std::string(text), std::string(call) + " " + grid + " " + (dbm < 10 ? " " : "") + std::to_string(dbm));
        } else if (type == 2) {
            snprintf(mine, sizeof mine, "%s %d", call, dbm);
            EXPECT_EQ(std::string(grid), "");
            EXPECT_EQ(std::string(text), std::string(call) + " no_grid " + std::to_string(dbm));
        } else {
            // Not in the list yet: wsprcode has no list either.
            snprintf(mine, sizeof mine, "<%s> %s %d", call, grid, dbm);
            EXPECT_STREQ(call, "...");
        }
        EXPECT_EQ(std::string(mine), c.decoded);
        if (type == 3) {
            wspr_hash_add(m.call);
            ASSERT_EQ(unpk(c.bytes.data(), text, call, grid, &dbm), 3);
            EXPECT_STREQ(call, m.call);
            std::string want = c.decoded;
            want.replace(1, 3, m.call);
            EXPECT_EQ(std::string("<") + call + "> " + grid + " " + std::to_string(dbm), want);
        }
    }
}

TEST_F(ExtensionsWsprUnpack, EncoderPolynomialsGiveWsprcodeSymbols) {
    // The published polynomials (odd) reproduce wsprcode's data symbols bit for bit; the
    // even values differ only on states with the low bit set, which the decoders never
    // encode: there the complement rule for the 1-branch needs the odd ones.
    for (const auto &m : messages) {
        SCOPED_TRACE(m.msg);
        wsprtest::code_t c = wsprtest::wsprcode(m.msg);
        ASSERT_EQ(c.channel.size(), (size_t) WSPR_NSYM);
        for (int i = 0; i < WSPR_NSYM; i++) {
            ASSERT_EQ(c.channel[i] & 1, wspr_sync_vector[i]) << i;
            ASSERT_EQ(c.channel[i] >> 1, c.data[i]) << i;
        }
        std::vector<uint8_t> d = c.data;
        deinterleave(d.data());
        uint32_t state = 0;
        for (int k = 0; k < 81; k++) {
            int bit = k < 50 ? (c.bytes[k / 8] >> (7 - k % 8)) & 1 : 0;
            state = state << 1 | bit;
            int sym = wspr_encode_sym(state);
            ASSERT_EQ(sym >> 1, d[2 * k]) << k;
            ASSERT_EQ(sym & 1, d[2 * k + 1]) << k;
            int zero = wspr_encode_sym(state & ~1u);
            EXPECT_EQ(bit ? 3 ^ zero : zero, sym);
            auto even = [](uint32_t s) {
                return __builtin_parity(s & 0xf2d05350) << 1 | __builtin_parity(s & 0xe4613c46);
            };
            EXPECT_EQ(even(state & ~1u), zero);
        }
    }
}

TEST_F(ExtensionsWsprUnpack, FifteenBitFieldsAboveTheLocatorRangeUnpack) {
    // In types 2 and 3 the field that holds a locator in type 1 is a prefix or a hash and
    // may exceed the largest locator number (32399).
    char call[13], text[32], grid[7];
    int dbm;
    std::string hashed;
    for (int n = 0; hashed.empty(); n++) {
        std::string c = "W" + std::to_string(n) + "XYZ";
        if (nhash(c.data(), c.size(), 146) > 32399) hashed = c;
    }
    struct {
        std::string msg, call;
        int type;
    } cases[] = {{"NP2/K1ABC 37", "NP2/K1ABC", 2}, {"<" + hashed + "> FN42AB 37", hashed, 3}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        wsprtest::code_t w = wsprtest::wsprcode(c.msg);
        ASSERT_EQ(w.bytes.size(), 7u);
        uint32_t field = ((uint32_t) (w.bytes[3] & 15) << 18 | w.bytes[4] << 10 | w.bytes[5] << 2 | w.bytes[6] >> 6) >> 7;
        EXPECT_GT(field, 32399u);
        wspr_hash_add(c.call.c_str());
        ASSERT_EQ(unpk(w.bytes.data(), text, call, grid, &dbm), c.type);
        EXPECT_EQ(std::string(call), c.call);
        EXPECT_EQ(dbm, 37);
    }
}

TEST(ExtensionsWsprUnpackHash, Lookup3PublishedValues) {
    const char *fs = "Four score and seven years ago";
    struct {
        const char *key;
        size_t len;
        uint32_t init, want;
    } cases[] = {{"", 0, 0, 0xdeadbeef}, {"", 0, 0xdeadbeef, 0xbd5b7dde}, {fs, 30, 0, 0x17770551}, {fs, 30, 1, 0xcd628161}};
    for (auto &c : cases) {
        EXPECT_EQ(wspr_hashlittle(c.key, c.len, c.init), c.want) << c.key << " " << c.init;
        EXPECT_EQ(nhash(c.key, c.len, c.init), c.want & 32767);
    }
}

TEST(ExtensionsWsprUnpackHash, ListKeepsOneEntryPerCallAndDoubles) {
    wspr_hash_reset();
    wspr_hash_add("K1ABC");
    wspr_hash_add("K1ABC");
    EXPECT_EQ(wspr_hash_used(), 1);
    EXPECT_EQ(wspr_hash_capacity(), 16);
    char call[13];
    ASSERT_TRUE(wspr_hash_lookup(nhash("K1ABC", 5, 146), call));
    EXPECT_STREQ(call, "K1ABC");
    // Distinct hashes: the 17th grows the list to 32.
    std::vector<uint32_t> seen = {nhash("K1ABC", 5, 146)};
    for (int n = 0; (int) seen.size() < 17; n++) {
        char c[13];
        snprintf(c, sizeof c, "W%dX", n);
        uint32_t h = nhash(c, strlen(c), 146);
        if (std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
        seen.push_back(h);
        wspr_hash_add(c);
        EXPECT_EQ(wspr_hash_capacity(), seen.size() <= 16 ? 16 : 32) << seen.size();
    }
    EXPECT_EQ(wspr_hash_used(), 17);
    wspr_hash_reset();
}

TEST(ExtensionsWsprUnpackHash, EdgeMessages) {
    wspr_hash_reset();
    char text[32], call[13], grid[7];
    int dbm;
    // All zero: call 000AAA, ntype -64, its locator A000AA is no locator.
    const uint8_t zero[7] = {0};
    EXPECT_EQ(unpk(zero, text, call, grid, &dbm), -5);
    // Type 2 with ntype 14 (nu 4, nadd 1): 13 dBm. The call field of K1ABC, prefix 3DA.
    uint32_t ncall = 0xF70C238u, ngrid = 3 * 1369 + 13 * 37 + 10, ngp = ngrid << 7 | (14 + 64);
    uint8_t d[7] = {(uint8_t) (ncall >> 20), (uint8_t) (ncall >> 12), (uint8_t) (ncall >> 4),
                    (uint8_t) ((ncall & 15) << 4 | ngp >> 18), (uint8_t) (ngp >> 10), (uint8_t) (ngp >> 2),
                    (uint8_t) ((ngp & 3) << 6)};
    EXPECT_EQ(unpk(d, text, call, grid, &dbm), 2);
    EXPECT_EQ(dbm, 13);
    EXPECT_STREQ(call, "3DA/K1ABC");
    EXPECT_STREQ(text, "3DA/K1ABC no_grid 13");
    // ntype 63 is not a message; a call field out of range neither.
    d[3] = (uint8_t) ((ncall & 15) << 4 | ((ngrid << 7 | 127) >> 18));
    d[5] = (uint8_t) ((ngrid << 7 | 127) >> 2), d[6] = (uint8_t) (((ngrid << 7 | 127) & 3) << 6);
    EXPECT_EQ(unpk(d, text, call, grid, &dbm), -7);
    const uint8_t big[7] = {0xff, 0xff, 0xff, 0xf0, 0, 0, 0};
    EXPECT_EQ(unpk(big, text, call, grid, &dbm), -1);
    wspr_hash_reset();
}

TEST(ExtensionsWsprUnpackHash, DeinterleaveIsTheBitReversalPermutation) {
    uint8_t s[WSPR_NSYM];
    for (int i = 0; i < WSPR_NSYM; i++) s[i] = (uint8_t) i;
    deinterleave(s);
    // Independently: positions in order of their 8-bit reversal, those below 162.
    std::vector<int> want;
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++) r = r << 1 | ((i >> b) & 1);
        if (r < WSPR_NSYM) want.push_back(r);
    }
    for (int p = 0; p < WSPR_NSYM; p++) EXPECT_EQ(s[p], want[p]) << p;
}

}  // namespace
