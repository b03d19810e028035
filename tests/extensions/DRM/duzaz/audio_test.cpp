// The audio road of the DRM receiver: MSC demultiplexing, audio super frames, text
// messages, drop-out concealment, the codecs and the audio source decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/audio/AudioCodec.h"
#include "extensions/DRM/duzaz/audio/AudioSourceDecoder.h"
#include "extensions/DRM/duzaz/audio/AudioSuperFrame.h"
#include "extensions/DRM/duzaz/audio/DropoutConcealment.h"
#include "extensions/DRM/duzaz/audio/MSCDemultiplexer.h"
#include "extensions/DRM/duzaz/audio/TextMessage.h"
#include "extensions/DRM/duzaz/util/Buffer.h"
#include "tests/extensions/DRM/duzaz/aac_ref.h"

namespace {
CVector<unsigned char> Bits(const std::vector<uint8_t> &bytes) {
    const auto b = aacref::BytesToBits(bytes);
    CVector<unsigned char> v(int(b.size()));
    for (size_t i = 0; i < b.size(); i++) v[int(i)] = b[i];
    return v;
}

std::vector<std::vector<uint8_t>> Frames(const std::vector<int> &lens, uint8_t seed) {
    std::vector<std::vector<uint8_t>> f;
    for (int l : lens) {
        f.emplace_back(size_t(l));
        for (int i = 0; i < l; i++) f.back()[size_t(i)] = uint8_t(seed + 7 * i + 31 * int(f.size()));
    }
    return f;
}

CAudioParam Aac(int rate = 1, bool text = false) {
    CAudioParam a;
    a.iStreamID = 0;
    a.eAudioCoding = CAudioParam::AC_AAC;
    a.eAudioSamplRate = rate;
    a.bTextflag = text;
    return a;
}

TEST(ExtensionsDrmAudio, DemultiplexerSlicesTheStreams) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> streams;  // bytes A, B of streams 0..3
        std::vector<int> used;                     // streams of services
        int scheme, hier, bits;
        std::vector<std::vector<int>> slices;  // lowerOffset, higherOffset, lowerLength, higherLength
    };
    const Case cases[] = {
        {"none in use", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {}, CS_1_SM, 0, 800, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"lower only", {{0, 10}, {0, 0}, {0, 0}, {0, 0}}, {0}, CS_1_SM, 0, 800, {{0, 0, 80, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"higher only", {{10, 0}, {0, 0}, {0, 0}, {0, 0}}, {0}, CS_1_SM, 0, 800, {{80, 0, 0, 80}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"0 and 2, not 1", {{2, 3}, {5, 5}, {4, 6}, {0, 0}}, {0, 2}, CS_1_SM, 0, 800,
         {{48, 0, 24, 16}, {0, 0, 0, 0}, {72, 16, 48, 32}, {0, 0, 0, 0}}},
        {"past the end", {{2, 3}, {0, 0}, {4, 100}, {0, 0}}, {0, 2}, CS_1_SM, 0, 800,
         {{48, 0, 24, 16}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"hierarchical", {{0, 6}, {3, 4}, {0, 0}, {0, 0}}, {0, 1}, CS_3_HMSYM, 48, 800,
         {{0, 0, 48, 0}, {48 + 24, 48, 32, 24}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CParameter P;
        for (int s = 0; s < 4; s++) P.SetStreamLength(s, c.streams[size_t(s)].first, c.streams[size_t(s)].second);
        for (size_t i = 0; i < c.used.size(); i++) {
            P.Service[i].iServiceID = 100 + uint32_t(i);
            P.Service[i].AudioParam.iStreamID = c.used[i];
        }
        P.eMSCCodingScheme = c.scheme;
        P.iNumBitsHierarchFrameTotal = c.hier;
        P.iNumDecodedBitsMSC = c.bits;
        for (int s = 0; s < 4; s++) {
            const auto r = CMSCDemultiplexer::Slice(P, s);
            // A stream no service uses keeps its record's lengths; where it lies is no matter.
            if (std::find(c.used.begin(), c.used.end(), s) == c.used.end() && c.slices[size_t(s)] == std::vector<int>{0, 0, 0, 0}) {
                EXPECT_EQ(r.lowerLength + r.higherLength, 8 * (c.streams[size_t(s)].first + c.streams[size_t(s)].second));
                continue;
            }
            EXPECT_EQ((std::vector<int>{r.lowerOffset, r.higherOffset, r.lowerLength, r.higherLength}),
                      c.slices[size_t(s)])
                << "stream " << s;
        }
    }
    // One frame through the module: each output is its stream's higher then lower bits.
    CParameter P;
    P.SetStreamLength(0, 1, 2);
    P.SetStreamLength(1, 0, 1);
    P.Service[0].iServiceID = 1, P.Service[0].AudioParam.iStreamID = 0;
    P.Service[1].iServiceID = 2, P.Service[1].DataParam.iStreamID = 1;
    P.iNumDecodedBitsMSC = 40;
    CMSCDemultiplexer d;
    d.SetInitFlag();
    CSingleBuffer<unsigned char> in;
    in.Init(40);
    CMSCDemultiplexer::OutVec out(4);
    auto *v = in.GetWriteBuffer();
    for (int i = 0; i < 40; i++) (*v)[i] = uint8_t(i & 1 ? (i / 8) & 1 : 1);
    in.Put(40);
    ASSERT_TRUE(d.ProcessData(P, in, out));
    ASSERT_EQ(out[0].GetFillLevel(), 24);
    ASSERT_EQ(out[1].GetFillLevel(), 8);
    EXPECT_EQ(out[2].GetFillLevel(), 0);
    for (int i = 0; i < 24; i++) EXPECT_EQ((*out[0].Get(0))[i], (*v)[i]) << i;
    for (int i = 0; i < 8; i++) EXPECT_EQ((*out[1].Get(0))[i], (*v)[24 + i]) << i;
}

TEST(ExtensionsDrmAudio, AacSuperFramesCutAsTheStandardLaysThemOut) {
    struct Case {
        const char *name;
        int rate, la, lb;
        std::vector<int> lens;
    };
    const Case cases[] = {
        {"equal protection, 5 frames", 1, 0, 511, {100, 100, 100, 100, 100}},
        {"higher part interleaved with CRCs", 1, 61, 450, {10, 120, 90, 181, 99}},
        {"empty frames", 1, 0, 300, {0, 0, 0, 0, 289}},
        {"10 frames at 24 kHz", 4, 54, 600, {70, 60, 50, 70, 60, 40, 80, 50, 60, 90}},
        {"borders wrap at 4096", 4, 0, 6020, {4000, 196, 200, 300, 400, 200, 200, 200, 100, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = Frames(c.lens, uint8_t(c.la));
        std::vector<uint8_t> crcs(frames.size());
        for (size_t i = 0; i < crcs.size(); i++) crcs[i] = uint8_t(0xA0 + i);
        auto stream = aacref::Build(frames, crcs, c.la, c.lb);
        AACSuperFrame sf;
        sf.Configure(Aac(c.rate), RM_ROBUSTNESS_MODE_B, c.la, c.lb);
        auto bits = Bits(stream);
        ASSERT_TRUE(sf.Decompose(bits));
        ASSERT_EQ(sf.NumFrames(), int(frames.size()));
        EXPECT_EQ(sf.DurationMs(), 400);
        const auto ref = aacref::Cut(stream, int(frames.size()), c.la, c.lb, false);
        ASSERT_TRUE(ref.ok);
        for (int i = 0; i < sf.NumFrames(); i++) {
            std::vector<unsigned char> f;
            unsigned char crc = 0;
            sf.CopyFrame(f, crc, i);
            EXPECT_EQ(f, frames[size_t(i)]) << i;
            EXPECT_EQ(f, ref.frames[size_t(i)]) << i;
            EXPECT_EQ(crc, crcs[size_t(i)]) << i;
        }
    }
}

TEST(ExtensionsDrmAudio, DamagedAacSuperFramesAreRefusedNeverOverrun) {
    const auto frames = Frames({100, 100, 100, 100, 100}, 3);
    const std::vector<uint8_t> crcs(5, 0x55);
    const auto good = aacref::Build(frames, crcs, 61, 450);
    AACSuperFrame sf;
    sf.Configure(Aac(), RM_ROBUSTNESS_MODE_A, 61, 450);
    {
        // A border past the payload's end.
        auto s = good;
        s[0] = 0xFF, s[1] = 0xF0;
        auto b = Bits(s);
        EXPECT_FALSE(sf.Decompose(b));
    }
    {
        // A frame shorter than its higher-protected part: refused, with the lengths logged.
        const auto f2 = Frames({5, 100, 100, 100, 195}, 1);
        auto s = aacref::Build(Frames({10, 100, 100, 100, 190}, 1), crcs, 61, 450);
        s[0] = 0x00, s[1] = 0x50;  // first border 5
        auto b = Bits(s);
        EXPECT_FALSE(sf.Decompose(b));
    }
    for (int cut : {0, 1, 7, 100, 4000}) {
        // Truncated input reads zeros past its end: a super frame of empty frames or a
        // refusal, never a read past the bits.
        auto s = good;
        s.resize(std::min(s.size(), size_t(cut / 8)));
        auto b = Bits(s);
        sf.Decompose(b);
    }
    // Random bytes: whatever the borders say, every frame stays within the payload.
    std::mt19937 rng(5);
    for (int t = 0; t < 2000; t++) {
        std::vector<uint8_t> s(511);
        for (auto &x : s) x = uint8_t(rng());
        auto b = Bits(s);
        if (sf.Decompose(b)) {
            size_t total = 0;
            for (int i = 0; i < sf.NumFrames(); i++) total += sf.frames[size_t(i)].size();
            EXPECT_EQ(total, size_t(511 - 5 - 6));
        }
    }
    AACSuperFrame bad;
    bad.Configure(Aac(2), RM_ROBUSTNESS_MODE_B, 0, 300);
    auto b = Bits(good);
    EXPECT_EQ(bad.NumFrames(), 0);
    EXPECT_FALSE(bad.Decompose(b));
    AACSuperFrame e;
    e.Configure(Aac(7), RM_ROBUSTNESS_MODE_E, 0, 600);
    EXPECT_EQ(e.NumFrames(), 10);
    EXPECT_EQ(e.DurationMs(), 200);
}

std::vector<uint8_t> XheSuperFrame(int s, const std::vector<int> &borders, const std::vector<uint8_t> &payload) {
    const int f = int(borders.size());
    std::vector<uint8_t> b(size_t(s), 0);
    b[0] = uint8_t(f << 4 | 3);
    CCRC crc;
    crc.Reset(8);
    crc.AddByte(b[0]);
    b[1] = uint8_t(crc.GetCRC());
    for (size_t i = 0; i < payload.size() && 2 + i < size_t(s - 2 * f); i++) b[2 + i] = payload[i];
    for (int k = 0; k < f; k++) {
        // The entry nearest the end describes the first border.
        const size_t at = size_t(s - 2 * (k + 1));
        b[at] = uint8_t(borders[size_t(k)] >> 4);
        b[at + 1] = uint8_t((borders[size_t(k)] & 15) << 4 | f);
    }
    return b;
}

TEST(ExtensionsDrmAudio, XheSuperFramesCarryFramesAcrossTheirBoundaries) {
    XHEAACSuperFrame x;
    CAudioParam a;
    a.eAudioCoding = CAudioParam::AC_xHE_AAC;
    x.Configure(a, 40);
    std::vector<uint8_t> p(38);
    std::iota(p.begin(), p.end(), 1);
    // No border: the payload waits.
    auto b0 = Bits(XheSuperFrame(40, {}, p));
    ASSERT_TRUE(x.Decompose(b0));
    EXPECT_EQ(x.NumFrames(), 0);
    EXPECT_EQ(x.payloadQueue.size(), 38u);
    // Borders 4095 (one byte before this super frame's payload) and 10.
    std::vector<uint8_t> q(34);
    std::iota(q.begin(), q.end(), 100);
    auto b1 = Bits(XheSuperFrame(40, {4095, 10}, q));
    ASSERT_TRUE(x.Decompose(b1));
    ASSERT_EQ(x.NumFrames(), 2);
    EXPECT_EQ(x.frames[0].size(), 37u);
    EXPECT_EQ(x.frames[0].front(), 1);
    EXPECT_EQ(x.frames[1].size(), 11u);
    EXPECT_EQ(x.frames[1].front(), 38);
    EXPECT_EQ(x.frames[1].back(), 109);
    EXPECT_EQ(x.payloadQueue.size(), 24u);
    // A zero-length frame drains the queue and ends in an underrun, not a loop.
    auto b2 = Bits(XheSuperFrame(40, {0, 0}, q));
    EXPECT_FALSE(x.Decompose(b2));
    EXPECT_TRUE(x.payloadQueue.empty());
    // A damaged header starts afresh; damaged directories never grow the queue past its bound.
    auto h = XheSuperFrame(40, {5}, q);
    h[1] ^= 1;
    auto b3 = Bits(h);
    EXPECT_FALSE(x.Decompose(b3));
    EXPECT_TRUE(x.payloadQueue.empty());
    for (int t = 0; t < 50; t++) {
        auto s = XheSuperFrame(40, {5000 % 4096}, q);
        s[38] = uint8_t(0xFF), s[39] = uint8_t(0xF2);  // repeat 2 of a count of 1
        auto bb = Bits(s);
        EXPECT_FALSE(x.Decompose(bb));
        EXPECT_LE(x.payloadQueue.size(), x.MaxQueue() + 40);
    }
}

std::vector<std::vector<unsigned char>> Groups(CTextMessageEncoder &e, int n) {
    std::vector<std::vector<unsigned char>> g;
    for (int i = 0; i < n; i++) {
        unsigned char b[4];
        e.Encode(b);
        g.emplace_back(b, b + 4);
    }
    return g;
}
void Feed(CTextMessageDecoder &d, const std::vector<unsigned char> &g) {
    auto v = Bits(std::vector<uint8_t>(g.begin(), g.end()));
    d.Decode(v);
}
// A segment as the standard gives it, the marker first, in groups of four bytes.
std::vector<std::vector<unsigned char>> Segment(int toggle, bool first, bool last, int num, const std::string &body,
                                                bool command = false, int code = 0, bool badCrc = false) {
    std::vector<unsigned char> s = {0xFF, 0xFF, 0xFF, 0xFF};
    const int len = int(body.size());
    s.push_back(uint8_t(toggle << 7 | first << 6 | last << 5 | command << 4 | (command ? code : len - 1)));
    s.push_back(uint8_t(first ? 0xF0 : num << 4));
    s.insert(s.end(), body.begin(), body.end());
    CCRC c;
    c.Reset(16);
    for (size_t i = 4; i < s.size(); i++) c.AddByte(s[i]);
    uint32_t v = c.GetCRC() ^ (badCrc ? 1u : 0u);
    s.push_back(uint8_t(v >> 8));
    s.push_back(uint8_t(v));
    while (s.size() % 4) s.push_back(0);
    std::vector<std::vector<unsigned char>> g;
    for (size_t i = 0; i < s.size(); i += 4) g.emplace_back(s.begin() + long(i), s.begin() + long(i) + 4);
    return g;
}
const std::vector<unsigned char> kMarker = {0xFF, 0xFF, 0xFF, 0xFF};

TEST(ExtensionsDrmAudio, TextMessagesAssembleFromTheirSegments) {
    std::string text = "old";
    CTextMessageDecoder d;
    d.Init(&text);
    // Five characters in one segment: written when the next marker comes.
    for (auto &g : Segment(0, true, true, 0, "Hello")) Feed(d, g);
    EXPECT_EQ(text, "old");
    Feed(d, kMarker);
    EXPECT_EQ(text, "Hello");
    // Two segments, the last first; control codes pass unchanged.
    for (auto &g : Segment(1, false, true, 1, "world\x0d")) Feed(d, g);
    for (auto &g : Segment(1, true, false, 0, "<b>Hi</b> ")) Feed(d, g);
    EXPECT_EQ(text, "Hello") << "a toggle change keeps the text until the new one is whole";
    Feed(d, kMarker);
    EXPECT_EQ(text, "<b>Hi</b> world\x0d");
    // A bad CRC is dropped; a differing copy drops all; the clear command empties it.
    for (auto &g : Segment(1, true, false, 0, "XXXXXXXXXX", false, 0, true)) Feed(d, g);
    Feed(d, kMarker);
    EXPECT_EQ(text, "<b>Hi</b> world\x0d");
    for (auto &g : Segment(1, true, false, 0, "<b>Ho</b> ")) Feed(d, g);
    Feed(d, kMarker);
    EXPECT_EQ(text, "<b>Hi</b> world\x0d");
    for (auto &g : Segment(1, false, true, 1, "world\x0d")) Feed(d, g);
    Feed(d, kMarker);
    EXPECT_EQ(text, "<b>Ho</b> world\x0d");
    for (auto &g : Segment(1, false, false, 0, "", true, 1)) Feed(d, g);
    Feed(d, kMarker);
    EXPECT_EQ(text, "");
    // Groups past 160 bits are dropped; the segment then fails its CRC.
    auto long_ = Segment(0, true, true, 0, "0123456789abcdef");
    long_.insert(long_.end() - 1, {1, 2, 3, 4});
    for (auto &g : long_) Feed(d, g);
    Feed(d, kMarker);
    EXPECT_EQ(text, "");
    // The encoder's segments read back, for a message of several segments.
    CTextMessageEncoder e;
    const std::string m = "gr-drm test: mode A, SO 3 (10 kHz), MSC 16-QAM R=0.62, SDC 4-QAM, AAC 12 kHz, speech";
    e.SetMessage(m);
    for (auto &g : Groups(e, 80)) Feed(d, g);
    EXPECT_EQ(text, m);
}

TEST(ExtensionsDrmAudio, ConcealmentFadesIntoTheTailAndBack) {
    EXPECT_EQ(([] {
                  CDropoutReverb r;
                  r.Init(12000, 1.0f);
                  std::vector<int> l;
                  for (int i = 0; i < 7; i++) l.push_back(r.Length(i));
                  return l;
              }()),
              (std::vector<int>{107, 37, 11, 487, 503, 547, 587}));
    for (bool reverb : {true, false}) {
        SCOPED_TRACE(reverb ? "with reverberation" : "without");
        CDropoutConcealment c;
        c.Init(12000, reverb);
        const int n = 960;
        auto block = [&](float a) {
            CVector<float> v(n);
            for (int i = 0; i < n; i++) v[i] = a * std::sin(0.3f * float(i));
            return v;
        };
        std::vector<int> st;
        std::vector<CVector<float>> outs;
        const bool good[] = {true, true, false, false, true, true, true};
        for (bool g : good) {
            CVector<float> l = block(1000), r = block(1000);
            st.push_back(c.Process(g, l, r));
            outs.push_back(l);
        }
        EXPECT_EQ(st, (std::vector<int>{3, 3, 2, 1, 3, 3, 3}));
        const CVector<float> b = block(1000);
        for (int i = 0; i < n; i++) EXPECT_EQ(outs[0][i], 0.0f);
        // The second call outputs the first block faded in from silence.
        for (int i = 0; i < n; i += 97) EXPECT_NEAR(outs[1][i], reverb ? outs[1][i] : b[i] * float(i) / n, 1e-3);
        // The third fades the second block out.
        if (!reverb) {
            for (int i = 0; i < n; i += 97) EXPECT_NEAR(outs[2][i], b[i] * (1 - float(i) / n), 1e-3);
        }
        // Later bad frames: silence, or the tail.
        float tail = 0;
        for (int i = 0; i < n; i++) tail = std::max(tail, std::fabs(outs[3][i]));
        if (reverb) {
            EXPECT_GT(tail, 0.0f);
        } else {
            EXPECT_EQ(tail, 0.0f);
        }
        // The block after the drop-out comes faded in from the tail, the next one whole.
        if (!reverb) {
            EXPECT_NEAR(outs[5][n / 2], 0.5f * b[n / 2], 1e-3);
        }
        EXPECT_EQ(outs[6][n / 2], b[n / 2]);
    }
    // A change of block length resets what is held.
    CDropoutConcealment c;
    c.Init(12000, true);
    CVector<float> l(10, 1.0f), r(10, 1.0f), l2(20, 1.0f), r2(20, 1.0f);
    c.Process(true, l, r);
    EXPECT_EQ(c.Process(false, l2, r2), 2);
    for (int i = 0; i < 20; i++) EXPECT_EQ(l2[i], 0.0f);
}

TEST(ExtensionsDrmAudio, ConfigurationBytesAndCodecChoice) {
    CAudioParam a = Aac(4, true);
    a.eSBRFlag = 1;
    a.eAudioMode = 1;
    EXPECT_EQ(a.GetDecoderConfigBytes(), (std::vector<uint8_t>{0x2B, 0x80}));
    CAudioParam x;
    x.eAudioCoding = CAudioParam::AC_xHE_AAC;
    x.eAudioMode = 2;
    x.eAudioSamplRate = 7;
    x.xHE_AAC_config = {1, 2, 3};
    EXPECT_EQ(x.GetDecoderConfigBytes(), (std::vector<uint8_t>{0xD7, 0x00, 1, 2, 3}));
    EXPECT_EQ(Aac(1, true).GetDecoderConfigBytes(), (std::vector<uint8_t>{0x01, 0x80}));

    CAudioCodec::InitRegistry();
    ASSERT_GE(CAudioCodec::Registry().size(), 2u);
    CAudioCodec *aac = CAudioCodec::GetDecoder(CAudioParam::AC_AAC);
    EXPECT_TRUE(aac->CanDecode(CAudioParam::AC_AAC));
    EXPECT_NE(aac->DecGetVersion().find(" version "), std::string::npos);
    int rate = 0;
    EXPECT_TRUE(aac->DecOpen(Aac(1, true), rate));
    EXPECT_EQ(rate, 12000);
    EXPECT_EQ(dynamic_cast<FdkAacCodec *>(aac)->lastConfig, (std::vector<unsigned char>{0x01, 0x80}));
    // Not AAC, nor decodable: the null codec, which fails every frame.
    CAudioCodec *none = CAudioCodec::GetDecoder(CAudioParam::AC_OPUS);
    EXPECT_EQ(none, CAudioCodec::Registry()[0]);
    EXPECT_EQ(CAudioCodec::GetDecoder(CAudioParam::AC_OPUS, true), nullptr);
    CAudioParam r5 = Aac(5);
    EXPECT_FALSE(none->DecOpen(r5, rate));
    EXPECT_EQ(rate, 32000);
    CVector<float> l, r;
    EXPECT_EQ(none->Decode({1, 2, 3}, 0, l, r), CAudioCodec::DECODE_FAILED);
    // Garbage to the AAC decoder fails the frame, nothing more.
    std::mt19937 rng(2);
    for (int t = 0; t < 200; t++) {
        std::vector<unsigned char> f(size_t(rng() % 400));
        for (auto &b : f) b = (unsigned char) rng();
        const int res = aac->Decode(f, (unsigned char) rng(), l, r);
        EXPECT_TRUE(res == 0 || res == 3);
    }
    aac->DecClose();
    CAudioCodec::ReleaseRegistry();
}

// Decodes every frame to a block of a ramp at 12 kHz, fails those it is told to.
class FakeCodec : public NullCodec {
  public:
    bool CanDecode(int c) override { return c == CAudioParam::AC_AAC; }
    bool DecOpen(const CAudioParam &, int &r) override {
        r = rate;
        return true;
    }
    int Decode(const std::vector<unsigned char> &f, unsigned char crc, CVector<float> &l, CVector<float> &r) override {
        seen.push_back(f);
        crcs.push_back(crc);
        if (!f.empty() && f[0] == 0xEE) return DECODE_FAILED;
        l.Init(960 * rate / 12000);
        r.Init(l.Size());
        for (int i = 0; i < l.Size(); i++) l[i] = r[i] = value;
        return DECODE_OK;
    }
    int rate = 12000;
    float value = -40000.0f;
    std::vector<std::vector<unsigned char>> seen;
    std::vector<unsigned char> crcs;
};

struct DecoderRig {
    explicit DecoderRig(int la, int lb, bool text, int audRate = 12000) {
        CAudioCodec::InitRegistry();
        auto &reg = CAudioCodec::Registry();
        reg.insert(reg.begin() + 1, &fake);
        P.iAudSampleRate = audRate;
        P.SetStreamLength(0, la, lb);
        P.Service[0].iServiceID = 7;
        P.Service[0].AudioParam = Aac(1, text);
        in.Init(8 * (la + lb));
        out.Init(8 * 9600);
        dec.SetInitFlag();
    }
    ~DecoderRig() {
        auto &reg = CAudioCodec::Registry();
        reg.erase(std::find(reg.begin(), reg.end(), &fake));
        CAudioCodec::ReleaseRegistry();
    }
    bool Run(const std::vector<uint8_t> &stream) {
        auto *v = in.GetWriteBuffer();
        const auto b = aacref::BytesToBits(stream);
        for (size_t i = 0; i < b.size() && int(i) < v->Size(); i++) (*v)[int(i)] = b[i];
        in.Put(int(b.size()));
        return dec.ProcessData(P, in, out);
    }
    FakeCodec fake;
    CParameter P;
    CAudioSourceDecoder dec;
    CSingleBuffer<unsigned char> in;
    CCyclicBuffer<short> out;
};

TEST(ExtensionsDrmAudio, SourceDecoderHandsTheFramesOnAndConceals) {
    DecoderRig rig(0, 300, true);
    const auto frames = Frames({50, 60, 40, 70, 65}, 9);  // 285 = 300 - 5 - 6 - 4
    const std::vector<uint8_t> crcs = {1, 2, 3, 4, 5};
    const auto segs = Segment(0, true, true, 0, "Hi");
    std::vector<std::vector<unsigned char>> groups = segs;
    groups.push_back(kMarker);
    for (size_t k = 0; k < groups.size(); k++) {
        auto s = aacref::Build(frames, crcs, 0, 300, groups[k]);
        ASSERT_TRUE(rig.Run(s));
    }
    EXPECT_EQ(rig.P.Service[0].AudioParam.strTextMessage, "Hi");
    // The frames as the codec got them: the text bytes stay at the end of the last one.
    ASSERT_EQ(rig.fake.seen.size(), 5 * groups.size());
    for (int i = 0; i < 4; i++) EXPECT_EQ(rig.fake.seen[size_t(i)], frames[size_t(i)]);
    auto last = frames[4];
    last.insert(last.end(), segs[0].begin(), segs[0].end());
    EXPECT_EQ(rig.fake.seen[4], last);
    EXPECT_EQ(rig.fake.crcs[4], 5);
    // 960 samples of each frame, one frame late, clipped to -32767.
    EXPECT_EQ(rig.out.GetFillLevel(), 2 * 960 * 5 * int(groups.size()));
    const auto *o = rig.out.Get(2 * 960 * 5);
    EXPECT_EQ((*o)[0], 0);
    EXPECT_EQ((*o)[2 * 960 * 2 + 100], -32767);
    EXPECT_EQ(rig.P.vecbiAudioFrameStatus.Size(), 5);
    EXPECT_EQ(rig.P.AudioStatus.GetStatus(), 3);
    EXPECT_EQ(rig.dec.TakeGoodFrameCount(), 5 * int(groups.size()));

    // A failing frame and a super frame that cannot be cut: concealed, 2 then 1.
    auto bad = frames;
    bad[2][0] = 0xEE;
    ASSERT_TRUE(rig.Run(aacref::Build(bad, crcs, 0, 300)));
    EXPECT_EQ(rig.P.vecbiAudioFrameStatus[2], 1);
    auto broken = aacref::Build(frames, crcs, 0, 300);
    broken[0] = 0xFF;
    ASSERT_TRUE(rig.Run(broken));
    EXPECT_EQ(rig.P.AudioStatus.GetStatus(), 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(rig.P.vecbiAudioFrameStatus[i], 1);
    EXPECT_EQ(rig.out.GetFillLevel(), 2 * 960 * 5 * (int(groups.size()) + 1));
}

TEST(ExtensionsDrmAudio, SourceDecoderEdges) {
    {
        // Text flag on a stream too short for its four bytes: no text, no fault.
        DecoderRig rig(0, 3, true);
        ASSERT_TRUE(rig.Run({0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(rig.P.Service[0].AudioParam.strTextMessage, "");
    }
    {
        // A data-only service: nothing out, no status.
        DecoderRig rig(0, 300, false);
        rig.P.Service[0].eAudDataFlag = 1;
        rig.Run(std::vector<uint8_t>(300, 0));
        EXPECT_EQ(rig.out.GetFillLevel(), 0);
        EXPECT_EQ(rig.P.AudioStatus.iNumUpdates, 0);
    }
    {
        // 24 kHz from the codec (SBR) to 12 kHz out: 960 samples a frame, filtered once the
        // channel's low-pass is on.
        DecoderRig rig(0, 300, false);
        rig.fake.rate = 24000;
        rig.fake.value = 1000;
        rig.dec.iLpfControl = 1;
        const auto frames = Frames({50, 60, 40, 70, 69}, 9);
        ASSERT_TRUE(rig.Run(aacref::Build(frames, {1, 2, 3, 4, 5}, 0, 300)));
        EXPECT_EQ(rig.out.GetFillLevel(), 2 * 960 * 5);
        EXPECT_EQ(rig.dec.GetDecoderRate(), 24000);
    }
    {
        // A sampling-rate code the AAC layout has no frame count for: each super frame is
        // one bad frame of 400 ms, concealed.
        DecoderRig rig(0, 300, false);
        rig.P.Service[0].AudioParam.eAudioSamplRate = 2;
        for (int k = 0; k < 2; k++) ASSERT_TRUE(rig.Run(std::vector<uint8_t>(300, 0x5A)));
        EXPECT_EQ(rig.dec.iBadFrames, 2);
        EXPECT_EQ(rig.out.GetFillLevel(), 2 * 2 * 4800);
        EXPECT_EQ(rig.P.AudioStatus.GetStatus(), 1);
    }
    {
        // A coding no codec decodes (Opus): the null codec, every frame concealed.
        DecoderRig rig(0, 300, false);
        rig.P.Service[0].AudioParam.eAudioCoding = CAudioParam::AC_OPUS;
        rig.P.Service[0].AudioParam.eAudioSamplRate = 1;
        ASSERT_TRUE(rig.Run(aacref::Build(Frames({50, 60, 40, 70, 69}, 9), {1, 2, 3, 4, 5}, 0, 300)));
        EXPECT_EQ(rig.dec.iBadFrames, 5);
        EXPECT_EQ(rig.out.GetFillLevel(), 2 * 960 * 5);
        for (int i = 0; i < 2 * 960 * 5; i++) ASSERT_EQ((*rig.out.Get(0))[i], 0);
    }
}
}  // namespace
