// Re-encoding module: block sizes from the audio rate and the stream, and super frames whose
// AAC frames libfdk-aac's decoder turns back into the tone (level measured by numpy).
#include <fdk-aac/aacdecoder_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "extensions/DRM/duzaz/AudioSourceEncoderRx.h"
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
        if (c.out == 0) {
            EXPECT_TRUE(e.E.AudioSourceEncoderImpl.vecConfig.empty());
        }
    }
}

TEST(ExtensionsDrmAudioEncoderRx, SuperFramesDecodeToTheTone) {
    Enc e(24000, 800);
    HANDLE_AACDECODER dec = aacDecoder_Open(TT_MP4_RAW, 1);
    ASSERT_NE(dec, nullptr);
    long n = 0;
    std::vector<double> pcm;
    for (int b = 0; b < 10; b++) {
        ASSERT_TRUE(e.block(n, 1000));
        auto &impl = e.E.AudioSourceEncoderImpl;
        if (b == 0) {
            ASSERT_FALSE(impl.vecConfig.empty());
            UCHAR *conf = impl.vecConfig.data();
            UINT len = UINT(impl.vecConfig.size());
            ASSERT_EQ(aacDecoder_ConfigRaw(dec, &conf, &len), AAC_DEC_OK);
        }
        EXPECT_GE(impl.vecFrameBytes.size(), 4u);
        EXPECT_LE(impl.vecFrameBytes.size(), 5u);
        CVectorEx<unsigned char> *bits = e.Out.Get(e.Out.GetFillLevel());
        int pos = 0;
        for (int fb : impl.vecFrameBytes) {
            if (pos + 8 * fb > e.E.iOutBlockSize) break;  // cut at the super frame's end
            std::vector<UCHAR> frame(fb);
            for (int i = 0; i < fb; i++)
                for (int k = 0; k < 8; k++) frame[i] = UCHAR(frame[i] << 1 | (*bits)[pos++]);
            UCHAR *p = frame.data();
            UINT size = UINT(fb), valid = UINT(fb);
            ASSERT_EQ(aacDecoder_Fill(dec, &p, &size, &valid), AAC_DEC_OK);
            INT_PCM out[4096];
            ASSERT_EQ(aacDecoder_DecodeFrame(dec, out, 4096, 0), AAC_DEC_OK);
            const CStreamInfo *si = aacDecoder_GetStreamInfo(dec);
            ASSERT_EQ(si->sampleRate, 12000);
            if (b < 2) continue;  // past the encoder's delay
            for (int i = 0; i < si->frameSize * si->numChannels; i += si->numChannels) {
                pcm.push_back(out[i]);
                pcm.push_back(0);
            }
        }
    }
    aacDecoder_Close(dec);
    ASSERT_GT(pcm.size(), 2u * 12000);
    const drmref::Row db = drmref::flat("tone_levels", {{12000}, pcm, {1000, 2500, 4000}});
    EXPECT_NEAR(db[0], 20 * std::log10(4000.0), 2.0);  // a sine of 8000, half on each side
    EXPECT_LT(db[1], db[0] - 30);
    EXPECT_LT(db[2], db[0] - 30);
}

}  // namespace
