// AMSS: the block decoder's synchronisation on bit streams built here (check word by
// integer polynomial division), the bit extractor's decision and timing, and the whole AMSS
// chain on a generated AM carrier whose phase carries the blocks (46.875 bit/s, one
// biphase-shaped phase swing per bit).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/amss/AMSSDemodulation.h"
#include "tests/test_util.h"

namespace {

using Bits = std::vector<unsigned char>;

// Check word: (info << 11) mod x^11 + x^8 + x^6 + 1.
uint32_t check_word(uint64_t info36) {
    const uint64_t poly = 0x941;
    uint64_t r = info36 << 11;
    for (int b = 46; b >= 11; b--)
        if (r >> b & 1) r ^= poly << (b - 11);
    return uint32_t(r & 0x7FF);
}

constexpr uint32_t kOffset1 = 0b01011010101, kOffset2 = 0b10110101011;

Bits block(uint64_t info36, uint32_t offset) {
    const uint64_t word = info36 << 11 | (check_word(info36) ^ offset);
    Bits b(47);
    for (int i = 0; i < 47; i++) b[i] = (word >> (46 - i)) & 1;
    return b;
}

Bits block1(bool toggle, int mode, int groups, int lang, uint32_t sid) {
    const uint64_t info = uint64_t(toggle) << 35 | uint64_t(mode & 7) << 32 | uint64_t((groups - 1) & 15) << 28 |
                          uint64_t(lang & 15) << 24 | (sid & 0xFFFFFF);
    return block(info, kOffset1);
}

Bits block2(int g, uint32_t data) { return block(uint64_t(g & 15) << 32 | data, kOffset2); }

Bits cat(std::initializer_list<Bits> parts) {
    Bits r;
    for (const Bits &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Contents of the test streams come from a seed: the offset words differ by a one-bit
// shift, so some contents also match one bit off their place; each test takes the first
// seed whose stream matches only at the block places, so that it checks the state machine
// as its table reads.
uint32_t g_seed = 0;
uint32_t mix(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B9u ^ (b + 0x7F4A7C15u);
    h ^= h >> 15, h *= 0x85EBCA6Bu, h ^= h >> 13;
    return h;
}
uint32_t group_data(int g) { return mix(g_seed, uint32_t(g) + 100); }
uint32_t sid_of(int k) { return mix(g_seed, uint32_t(k)) & 0xFFFFFF; }

bool clean(const Bits &s, size_t phase = 0) {
    for (size_t p = 0; p + 47 <= s.size(); p++)
        if ((p + phase) % 47 != 0 && (CAMSSDecode::BlockMatches(&s[p], CAMSSDecode::kOffsetWord1) ||
                                      CAMSSDecode::BlockMatches(&s[p], CAMSSDecode::kOffsetWord2)))
            return false;
    return true;
}
template <class F>
Bits pick_seed(F build) {
    for (g_seed = 1; g_seed < 100000; g_seed++)
        if (Bits s = build(); clean(s)) return s;
    ADD_FAILURE() << "no clean seed";
    return {};
}

// One transmission cycle: block 1 then block 2 of group g.
Bits cycle(int g, int groups = 3, uint32_t sid = sid_of(0), bool toggle = false) {
    return cat({block1(toggle, 5, groups, 3, sid), block2(g, group_data(g))});
}

struct DecodeRig {
    CParameter P;
    CAMSSDecode Dec;
    CCyclicBuffer<unsigned char> In, Out;
    std::vector<Bits> vecOutputs;  // one per input block that gave output
    DecodeRig() {
        P.eReceiverMode = RM_AM;
        In.Init(512);
        Dec.SetInitFlag();
    }
    Bits vecPending;  // a bit left over from an odd piece
    void Feed(const Bits &piece) {
        Bits b = cat({vecPending, piece});
        vecPending.assign(b.size() % 2, b.empty() ? 0 : b.back());
        for (size_t i = 0; i + 1 < b.size(); i += 2) {
            CVectorEx<unsigned char> &w = *In.GetWriteBuffer();
            w[0] = b[i], w[1] = b[i + 1];
            In.Put(2);
            ASSERT_TRUE(Dec.ProcessData(P, In, Out));
            const int n = Out.GetFillLevel();
            if (n > 0) {
                CVectorEx<unsigned char> &o = *Out.Get(n);
                vecOutputs.emplace_back(&o[0], &o[0] + n);
            }
        }
    }
};

Bits expected_groups(int n) {
    Bits r;
    for (int g = 0; g < n; g++)
        for (int i = 31; i >= 0; i--) r.push_back((group_data(g) >> i) & 1);
    return r;
}

}  // namespace

TEST(ExtensionsDrmAmss, OffsetWordsTellTheBlocksApart) {
    const Bits b1 = block1(true, 2, 4, 7, 0x123456);
    const Bits b2 = block(0x123456789ull & 0xFFFFFFFFFull, kOffset2);
    const Bits b1as2 = block(0x123456789ull & 0xFFFFFFFFFull, kOffset1);
    struct Row {
        const Bits *b;
        bool f1, f2;
    } rows[] = {{&b1, true, false}, {&b2, false, true}, {&b1as2, true, false}};
    for (const Row &r : rows) {
        EXPECT_EQ(CAMSSDecode::BlockMatches(r.b->data(), CAMSSDecode::kOffsetWord1), r.f1);
        EXPECT_EQ(CAMSSDecode::BlockMatches(r.b->data(), CAMSSDecode::kOffsetWord2), r.f2);
    }
    // One flipped bit anywhere fails both.
    for (int i = 0; i < 47; i++) {
        Bits e = b1;
        e[i] ^= 1;
        EXPECT_FALSE(CAMSSDecode::BlockMatches(e.data(), CAMSSDecode::kOffsetWord1)) << i;
        EXPECT_FALSE(CAMSSDecode::BlockMatches(e.data(), CAMSSDecode::kOffsetWord2)) << i;
    }
}

TEST(ExtensionsDrmAmss, FirstTestAtThe47thBit) {
    DecodeRig r;
    Bits b = cat({Bits{0}, block1(false, 1, 1, 0, 0xABCDEF)});  // 48 bits: the block ends at bit 48
    r.Feed(Bits(b.begin(), b.begin() + 46));
    EXPECT_EQ(r.Dec.GetSyncState(), 0);
    EXPECT_EQ(r.Dec.iWindowFill, 46);
    r.Feed(Bits(b.begin() + 46, b.end()));
    EXPECT_EQ(r.Dec.GetSyncState(), 1);  // found at its own window position
}

// Feeds s in pieces of the given lengths, calling check after each.
template <class F>
void feed_pieces(DecodeRig &r, const Bits &s, std::initializer_list<int> lens, F check) {
    size_t at = 0;
    int i = 0;
    for (int n : lens) {
        r.Feed(Bits(s.begin() + long(at), s.begin() + long(at + size_t(n))));
        at += size_t(n);
        check(i++);
    }
}

TEST(ExtensionsDrmAmss, ServiceDescriptionNeedsTwoEqualBlock1s) {
    {
        DecodeRig r;
        const Bits s = pick_seed([] { return cat({cycle(0), cycle(1)}); });
        // Block 1, block 2, then the same block 1 94 bits on: in sync, identity decoded.
        feed_pieces(r, s, {94, 94}, [&](int i) {
            if (i == 0) {
                EXPECT_EQ(r.Dec.GetSyncState(), 1);
                EXPECT_EQ(r.P.Service[0].iServiceID, SERV_ID_NONE);
            }
        });
        EXPECT_EQ(r.Dec.GetSyncState(), 2);
        EXPECT_EQ(r.P.Service[0].iServiceID, sid_of(0));
        EXPECT_EQ(r.P.Service[0].iLanguage, 3);
        EXPECT_EQ(r.P.iAMSSCarrierMode, 5);
        EXPECT_EQ(r.Dec.GetNumGroups(), 3);
    }
    // Two different block 1s keep state 1, the later stored.
    DecodeRig d;
    const Bits s = pick_seed([] { return cat({cycle(0, 3, sid_of(1)), cycle(1, 3, sid_of(2))}); });
    d.Feed(s);
    EXPECT_EQ(d.Dec.GetSyncState(), 1);
    EXPECT_EQ(d.P.Service[0].iServiceID, SERV_ID_NONE);
    const Bits want = block1(false, 5, 3, 3, sid_of(2));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.Dec.vecbStoredBlock1));
}

TEST(ExtensionsDrmAmss, GroupsCompleteAndOutputEveryBlock) {
    DecodeRig r;
    // State 1's first block 2 comes too early to count.
    const Bits s = pick_seed([] { return cat({cycle(0), cycle(0), cycle(1), cycle(2), Bits(20, 0)}); });
    feed_pieces(r, s, {94, 94, 94, 94, 20}, [&](int i) {
        if (i == 2) {
            EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 66);
            EXPECT_TRUE(r.vecOutputs.empty());
        }
        if (i == 3) {
            EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 100);
            EXPECT_EQ(r.vecOutputs.size(), 1u);
        }
    });
    // Ten more input blocks: each outputs the whole set again.
    EXPECT_EQ(r.vecOutputs.size(), 11u);
    EXPECT_EQ(r.vecOutputs.back(), expected_groups(3));
    EXPECT_EQ(r.P.iNumSDCBitsPerSFrame, 96);
}

TEST(ExtensionsDrmAmss, StrayGroupIndexDoesNotCompleteTheSet) {
    DecodeRig r;
    // Group 5 lies beyond the three announced: the set stays incomplete, nothing is output.
    const Bits s = pick_seed([] {
        return cat({cycle(0), cycle(0), cycle(1), block1(false, 5, 3, 3, sid_of(0)), block2(5, group_data(5))});
    });
    r.Feed(s);
    EXPECT_TRUE(r.Dec.GetGroupFlag(5));
    EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 66);
    EXPECT_TRUE(r.vecOutputs.empty());
}

TEST(ExtensionsDrmAmss, ToggleChangeClearsTheGroups) {
    DecodeRig r;
    const Bits s = pick_seed([] {
        return cat({cycle(0), cycle(0), cycle(1), cycle(2), cycle(0, 3, sid_of(0), true), cycle(1, 3, sid_of(0), true),
                    cycle(2, 3, sid_of(0), true)});
    });
    size_t outputs = 0;
    feed_pieces(r, s, {94, 94, 94, 94, 94, 94, 94}, [&](int i) {
        if (i == 3) { EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 100); }
        if (i == 4) {
            // The toggled block 1 differs from the stored one: held until it comes again,
            // its block 2 saved.
            EXPECT_EQ(r.Dec.GetSyncState(), 3);
            EXPECT_TRUE(r.Dec.bSavedBlock2Present);
            outputs = r.vecOutputs.size();
        }
        if (i == 5) {
            // Repeated: decoded, the flags cleared, the saved group 0 and then group 1 in.
            EXPECT_EQ(r.Dec.GetSyncState(), 2);
            EXPECT_FALSE(r.Dec.bSavedBlock2Present);
            EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 66);
            // Output stopped once the toggle was decoded: 24 blocks of the held cycle at most.
            EXPECT_LE(r.vecOutputs.size(), outputs + 24);
            outputs = r.vecOutputs.size();
        }
    });
    EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 100);
    EXPECT_GT(r.vecOutputs.size(), outputs);
}

TEST(ExtensionsDrmAmss, IdentityChangeResetsServices) {
    DecodeRig r;
    const Bits s = pick_seed([] {
        return cat({cycle(0, 3, sid_of(1)), cycle(1, 3, sid_of(1)), cycle(0, 3, sid_of(2)), cycle(1, 3, sid_of(2))});
    });
    feed_pieces(r, s, {188, 94, 94}, [&](int i) {
        if (i == 0) {
            ASSERT_EQ(r.P.Service[0].iServiceID, sid_of(1));
            r.P.Service[0].strLabel = "old";  // descriptions that the reset clears
            r.P.iYear = 2026;
        }
        // A new identity: held once, decoded when it repeats, after a reset.
        if (i == 1) { EXPECT_EQ(r.P.Service[0].iServiceID, sid_of(1)); }
    });
    EXPECT_EQ(r.P.Service[0].iServiceID, sid_of(2));
    EXPECT_EQ(r.P.Service[0].strLabel, "");
    EXPECT_EQ(r.P.iYear, 0);
}

TEST(ExtensionsDrmAmss, OutOfPlaceBlockAndMissedPeriods) {
    DecodeRig r;
    // In sync; a block 1 at its place, another only 47 bits after it (out of place), a
    // third 94 bits after the first; then silence.
    const Bits s = pick_seed([] {
        const Bits b = block1(false, 5, 3, 3, sid_of(0));
        return cat({cycle(0), cycle(1), b, b, b, Bits(94 * 12, 0)});
    });
    // Bits go in pairs: the pieces end on even counts just past each block.
    feed_pieces(r, s, {188, 48, 46, 48, 94 * 8 - 2, 94 * 4}, [&](int i) {
        const int want[] = {2, 2, 4, 2};
        if (i < 4) { EXPECT_EQ(r.Dec.GetSyncState(), want[i]) << i; }
        if (i == 3) {
            r.P.Service[0].strLabel = "old";
            EXPECT_EQ(r.Dec.GetNumGroups(), 3);
        }
        // Up to ten missed periods keep sync; more than ten clear the decoder.
        if (i == 4) { EXPECT_NE(r.Dec.GetSyncState(), 0); }
    });
    EXPECT_EQ(r.Dec.GetSyncState(), 0);
    EXPECT_EQ(r.Dec.GetNumGroups(), 0);
    EXPECT_EQ(r.Dec.GetPercentageDataEntityGroupComplete(), 0);
    EXPECT_EQ(r.P.Service[0].strLabel, "");
}

TEST(ExtensionsDrmAmss, ExtractBitsDecisionAndFlatProfile) {
    CParameter P;
    P.CellMappingTable.symbolLength = 1024;
    CAMSSExtractBits x;
    CSingleBuffer<float> in;
    CCyclicBuffer<unsigned char> out;
    in.Init(1024);
    x.SetInitFlag();
    // A constant phase: all differences 0, a flat (zero) profile, peak 0, offset -0.00128;
    // a difference of 0 decides 0.
    for (int b = 0; b < 3; b++) {
        CVectorEx<float> &w = *in.GetWriteBuffer();
        for (int i = 0; i < 1024; i++) w[i] = 0.5f;
        in.Put(1024);
        ASSERT_TRUE(x.ProcessData(P, in, out));
    }
    EXPECT_EQ(x.Timing.PeakIndex(), 0);
    EXPECT_FLOAT_EQ(P.rResampleOffset, -0.00128f);
    const int n = out.GetFillLevel();
    EXPECT_EQ(n, 3);  // one bit per 1024 samples
    CVectorEx<unsigned char> &o = *out.Get(n);
    for (int i = 1; i < n; i++) EXPECT_EQ(o[i], 0);

    // A falling ramp: every difference negative, every bit 1.
    long t = 0;
    for (int b = 0; b < 4; b++) {
        CVectorEx<float> &w = *in.GetWriteBuffer();
        for (int i = 0; i < 1024; i++) w[i] = -0.001f * float(t++);
        in.Put(1024);
        ASSERT_TRUE(x.ProcessData(P, in, out));
    }
    const int m = out.GetFillLevel();
    CVectorEx<unsigned char> &o2 = *out.Get(m);
    EXPECT_EQ(m, 4);
    for (int i = 1; i < m; i++) EXPECT_EQ(o2[i], 1);
}

// The whole AMSS chain on an AM broadcast carrier (1 kHz tone at 30 %) whose phase carries
// the blocks: each bit is one sine swing of the phase, +-pi/4, rising first for a 1.
TEST(ExtensionsDrmAmss, GeneratedCarrierGivesIdentityAndGroups) {
    const int fs = 48000, N = 1280;
    const double fc = 12000.0 + 3.3, T = 1024.0 / fs, dev = M_PI / 4;
    const uint32_t sid = 0xE2C5A1;
    const int groups = 4;
    Bits stream;
    stream = pick_seed([&] {
        Bits s;
        for (int rep = 0; rep < 4; rep++)
            for (int g = 0; g < groups; g++) s = cat({s, cycle(g, groups, sid)});
        return s;
    });

    CParameter P;
    P.eReceiverMode = RM_AM;
    P.iSigSampleRate = fs;
    P.CellMappingTable.symbolLength = N;
    CAMSSPhaseDemod Demod;
    CAMSSExtractBits Extract;
    CAMSSDecode Decode;
    CSingleBuffer<float> In, Phase;
    CCyclicBuffer<unsigned char> BitsBuf, Out;
    In.Init(N);
    Demod.SetInitFlag(), Extract.SetInitFlag(), Decode.SetInitFlag();
    Bits last;
    const long total = long(double(stream.size()) * T * fs);
    for (long s0 = 0; s0 + N <= total; s0 += N) {
        CVectorEx<float> &w = *In.GetWriteBuffer();
        for (int i = 0; i < N; i++) {
            const double t = double(s0 + i) / fs;
            // 20 bits of carrier before the first block.
            const double tb = t / T - 20;
            double ph = 0;
            if (tb >= 0 && tb < double(stream.size())) {
                const int k = int(tb);
                const double sgn = stream[k] ? 1 : -1;  // a 1 rises, then falls through mid-bit
                ph = sgn * dev * std::sin(2 * M_PI * (tb - k));
            }
            w[i] = float(4000.0 * (1 + 0.3 * std::cos(2 * M_PI * 1000 * t)) * std::cos(2 * M_PI * fc * t + ph));
        }
        In.Put(N);
        ASSERT_TRUE(Demod.ProcessData(P, In, Phase));
        ASSERT_TRUE(Extract.ProcessData(P, Phase, BitsBuf));
        while (BitsBuf.GetFillLevel() >= 2) {
            ASSERT_TRUE(Decode.ProcessData(P, BitsBuf, Out));
            if (const int n = Out.GetFillLevel(); n > 0) {
                CVectorEx<unsigned char> &o = *Out.Get(n);
                last.assign(&o[0], &o[0] + n);
            }
        }
    }
    EXPECT_NEAR(Demod.GetCarrierFrequency() * fs, fc, 48000.0 / (20 * N));
    EXPECT_EQ(Decode.GetSyncState(), 2);
    EXPECT_EQ(P.Service[0].iServiceID, sid);
    EXPECT_EQ(P.Service[0].iLanguage, 3);
    EXPECT_EQ(Decode.GetNumGroups(), groups);
    EXPECT_EQ(last, expected_groups(groups));
}

// The recording a scene "file" signal plays (tests/extensions/DRM/duzaz/py/amss_recording.py,
// numpy): its I/Q put at a quarter of the rate, as the child's I/Q input does, decodes to
// its identity and groups.
TEST(ExtensionsDrmAmss, GeneratedRecordingDecodes) {
    const std::string path = testutil::run_tmp_dir() + "/amss_rec.wav";
    int rc = -1;
    const std::string log = testutil::run("/usr/bin/python3 " + testutil::source_dir() +
                                              "/tests/extensions/DRM/duzaz/py/amss_recording.py " + path +
                                              " 30 0x5A17C3 9 0badcafe 13572468 fedc0123",
                                          &rc);
    ASSERT_EQ(rc, 0) << log;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(raw.size(), 44u);
    const int16_t *iq = reinterpret_cast<const int16_t *>(raw.data() + 44);
    const long frames = long(raw.size() - 44) / 4;

    const int fs = 48000, N = 1280;
    CParameter P;
    P.eReceiverMode = RM_AM;
    P.iSigSampleRate = fs;
    P.CellMappingTable.symbolLength = N;
    CAMSSPhaseDemod Demod;
    CAMSSExtractBits Extract;
    CAMSSDecode Decode;
    CSingleBuffer<float> In, Phase;
    CCyclicBuffer<unsigned char> BitsBuf, Out;
    In.Init(N);
    Demod.SetInitFlag(), Extract.SetInitFlag(), Decode.SetInitFlag();
    Bits last;
    // e^(j pi n / 2): 1, j, -1, -j.
    static const int kRe[4] = {1, 0, -1, 0}, kIm[4] = {0, 1, 0, -1};
    for (long s0 = 0; s0 + N <= frames; s0 += N) {
        CVectorEx<float> &w = *In.GetWriteBuffer();
        for (int i = 0; i < N; i++) {
            const long n = s0 + i;
            const float I = iq[2 * n], Q = iq[2 * n + 1];
            w[i] = I * float(kRe[n & 3]) - Q * float(kIm[n & 3]);
        }
        In.Put(N);
        ASSERT_TRUE(Demod.ProcessData(P, In, Phase));
        ASSERT_TRUE(Extract.ProcessData(P, Phase, BitsBuf));
        while (BitsBuf.GetFillLevel() >= 2) {
            ASSERT_TRUE(Decode.ProcessData(P, BitsBuf, Out));
            if (const int n = Out.GetFillLevel(); n > 0) {
                CVectorEx<unsigned char> &o = *Out.Get(n);
                last.assign(&o[0], &o[0] + n);
            }
        }
    }
    EXPECT_EQ(P.Service[0].iServiceID, 0x5A17C3u);
    EXPECT_EQ(P.Service[0].iLanguage, 9);
    ASSERT_EQ(last.size(), 96u);
    const uint32_t want[3] = {0x0badcafe, 0x13572468, 0xfedc0123};
    for (int g = 0; g < 3; g++) {
        uint32_t v = 0;
        for (int i = 0; i < 32; i++) v = v << 1 | last[size_t(32 * g + i)];
        EXPECT_EQ(v, want[g]) << g;
    }
}
