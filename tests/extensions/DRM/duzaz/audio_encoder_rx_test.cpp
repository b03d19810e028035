// Re-encoding module: block sizes from the audio rate and the stream, super frames laid out
// from what the codec makes, and none claimed where no DRM encoder exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <cmath>
#include <vector>

#include "extensions/DRM/duzaz/AudioSourceEncoderRx.h"
#include "extensions/DRM/duzaz/audio/AudioSuperFrame.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

struct Enc {
    CParameter P;
    CAudioSourceEncoderRx E;
    CCyclicBuffer<short> In;
    CSingleBuffer<unsigned char> Out;
    Enc(int rate, int lenB) {
        P.iAudSampleRate = rate;
        P.SetStreamLength(0, 0, lenB);
        E.SetInitFlag();
        In.Init(2 * int(0.4f * float(rate)));
    }
    // One 0.4 s block of a tone; true when a super frame came out.
    bool block(long &n, double f) {
        const int S = 2 * int(0.4f * float(P.iAudSampleRate));
        CVectorEx<short> *w = In.GetWriteBuffer();
        for (int i = 0; i < S / 2; i++, n++) {
            const short v = short(8000 * std::sin(2 * M_PI * f * double(n) / P.iAudSampleRate));
            (*w)[2 * i] = (*w)[2 * i + 1] = v;
        }
        In.Put(S);
        const bool got = E.ProcessData(P, In, Out);
        return got;
    }
};

TEST(ExtensionsDrmAudioEncoderRx, BlockSizesFollowRateAndStream) {
    const struct {
        int rate, lenB, in, out;
    } cases[] = {{48000, 400, 38400, 3200}, {24000, 800, 19200, 6400}, {12000, 0, 9600, 0}};
    for (const auto &c : cases) {
        Enc e(c.rate, c.lenB);
        long n = 0;
        EXPECT_TRUE(e.block(n, 1000)) << c.rate;
        EXPECT_EQ(e.E.iInBlockSize, c.in);
        EXPECT_EQ(e.E.iOutBlockSize, c.out);
        EXPECT_EQ(e.Out.GetFillLevel(), c.out);
    }
}

// An encoding codec of the test's own in the registry: what it makes comes back out of the
// super frame as the receiver cuts it, with the text message at the end.
class EchoCodec : public NullCodec {
  public:
    bool CanEncode(int c) override { return c == CAudioParam::AC_AAC; }
    bool EncOpen(const CAudioParam &, int &in, int &out) override {
        in = 960, out = 100;
        return true;
    }
    int Encode(const std::vector<short> &, std::vector<unsigned char> &out) override {
        const int n = 20 + 7 * (calls % 5);
        for (int i = 0; i < n; i++) out[size_t(i)] = (unsigned char) (calls * 3 + i);
        calls++;
        return n;
    }
    int calls = 0;
};

TEST(ExtensionsDrmAudioEncoderRx, SuperFramesCarryWhatTheCodecMade) {
    EchoCodec echo;
    CAudioCodec::InitRegistry();
    auto &reg = CAudioCodec::Registry();
    reg.insert(reg.begin() + 1, &echo);
    {
        Enc e(24000, 800);
        e.P.Service[0].AudioParam.eAudioCoding = CAudioParam::AC_AAC;
        e.P.Service[0].AudioParam.eAudioSamplRate = 4;
        e.P.Service[0].AudioParam.bTextflag = 1;
        e.E.AudioSourceEncoderImpl.SetTextMessage("Hello");
        long n = 0;
        std::string text;
        CTextMessageDecoder td;
        td.Init(&text);
        // A marker and three groups of the segment, then the next marker completes it.
        for (int b = 0; b < 5; b++) {
            ASSERT_TRUE(e.block(n, 1000));
            ASSERT_EQ(e.Out.GetFillLevel(), 6400);
            EXPECT_TRUE(e.E.AudioSourceEncoderImpl.bAudioEncoded);
            CVector<unsigned char> bits(6400);
            const CVectorEx<unsigned char> &o = *e.Out.Get(6400);
            for (int i = 0; i < 6400; i++) bits[i] = o[i];
            CAudioParam a = e.P.Service[0].AudioParam;
            AACSuperFrame sf;
            sf.Configure(a, RM_ROBUSTNESS_MODE_B, 0, 800);
            ASSERT_TRUE(sf.Decompose(bits));
            ASSERT_EQ(sf.NumFrames(), 10);
            for (int f = 0; f < 9; f++) {
                std::vector<unsigned char> fr;
                unsigned char crc = 0;
                sf.CopyFrame(fr, crc, f);
                EXPECT_EQ(fr, std::vector<unsigned char>(e.E.AudioSourceEncoderImpl.vecFrames[size_t(f)])) << f;
                EXPECT_EQ(crc, e.E.AudioSourceEncoderImpl.vecCrcs[size_t(f)]);
            }
            CVector<unsigned char> t(32);
            for (int i = 0; i < 32; i++) t[i] = bits[6400 - 32 + i];
            td.Decode(t);
        }
        EXPECT_EQ(text, "Hello");
    }
    reg.erase(std::find(reg.begin(), reg.end(), &echo));
    CAudioCodec::ReleaseRegistry();
}

// libfdk-aac has no DRM encoder: the super frames hold empty frames, and nothing says audio
// was encoded.
TEST(ExtensionsDrmAudioEncoderRx, WithoutADrmEncoderNoAudioIsClaimed) {
    Enc e(24000, 800);
    e.P.Service[0].AudioParam.eAudioCoding = CAudioParam::AC_AAC;
    e.P.Service[0].AudioParam.eAudioSamplRate = 4;
    long n = 0;
    ASSERT_TRUE(e.block(n, 1000));
    EXPECT_FALSE(e.E.AudioSourceEncoderImpl.bAudioEncoded);
    const CVectorEx<unsigned char> &o = *e.Out.Get(6400);
    int ones = 0;
    for (int i = 0; i < 6400; i++) ones += o[i];
    EXPECT_EQ(ones, 0);
}
}  // namespace
