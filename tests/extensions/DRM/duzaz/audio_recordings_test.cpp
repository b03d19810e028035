// The reference recordings through the receive road and the audio road: every AAC frame after
// the interleaver's fill decodes, the frames the codec gets are those a test-side cut of the
// MSC bits gives, the SDC's audio information reaches the codec, the tone recordings hold
// their tone, the text message is the transmitter's.
#include <gtest/gtest.h>
#include <fftw3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/audio/AudioRoad.h"
#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/demodulation/WavReader.h"
#include "tests/extensions/DRM/duzaz/aac_ref.h"
#include "tests/test_util.h"

namespace {
std::string RefDir() {
    struct stat st;
    for (const std::string &d : {testutil::source_dir() + "/../shared/ref/drm", std::string("/work/shared/ref/drm")})
        if (stat((d + "/signals").c_str(), &st) == 0) return d;
    return "";
}

// Power within +-20 Hz of f over the power of the rest above 50 Hz, in dB (Hann window).
double ToneToRestDb(const std::vector<float> &x, double fs, double f) {
    const int n = int(x.size());
    std::vector<float> in(x.size());
    fftwf_complex *out = fftwf_alloc_complex(size_t(n / 2 + 1));
    for (int i = 0; i < n; i++) in[size_t(i)] = x[size_t(i)] * float(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    fftwf_execute(p);
    double tone = 0, rest = 0;
    for (int k = 0; k <= n / 2; k++) {
        const double hz = k * fs / n, e = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
        if (std::fabs(hz - f) <= 20) tone += e;
        else if (hz > 50) rest += e;
    }
    fftwf_destroy_plan(p);
    fftwf_free(out);
    return 10 * std::log10(tone / std::max(rest, 1e-30));
}

class Recording : public ::testing::TestWithParam<const char *> {};

TEST_P(Recording, AudioDecodesAsTheTransmitterSentIt) {
    const std::string dir = RefDir();
    if (dir.empty()) GTEST_SKIP() << "no reference recordings here";
    const std::string name = GetParam();
    const nlohmann::json j = nlohmann::json::parse(std::ifstream(dir + "/signals/" + name + ".json"));
    const auto &ents = j["checks"]["bitstreams"]["sdc"]["first_block"]["entities"];
    int la = 0, lb = 0;
    std::string cfg;
    for (const auto &e : ents) {
        if (e["type"] == 0) la = e["stream0_bytes_A"], lb = e["stream0_bytes_B"];
        if (e["type"] == 9) cfg = e["config_bytes_hex"];
    }
    const int nframes = j["checks"]["bitstreams"]["aac_frames_per_superframe"];

    CWavReader wav;
    ASSERT_TRUE(wav.Open(dir + "/signals/" + name + "_iq.wav"));
    CParameter P;
    P.iSigSampleRate = wav.iRate;
    P.iAudSampleRate = 12000;
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    CReceiveRoad road;
    ASSERT_TRUE(road.Restart(P));
    CAudioRoad aud;
    aud.Decoder.bKeepFrames = true;
    // The two forms of each super frame's last frame, for two codecs of their own: with the
    // text bytes (what the decoder hands over) and without (the standard's audio payload).
    FdkAacCodec withText, without;
    int rate = 0;
    CAudioParam ap;
    std::vector<float> left;
    long long superFrames = 0, badAfterFill = 0, compared = 0, pcmDiffers = 0, unparsed = 0;
    double firstAudible = -1;
    std::vector<unsigned char> last;
    std::vector<float> blk;
    while (wav.ReadReal(blk, 4800) > 0) {
        road.Process(P, blk.data(), int(blk.size()));
        for (; !road.MSCFrames.empty(); road.MSCFrames.pop_front()) {
            const CVector<unsigned char> &f = road.MSCFrames.front();
            const size_t before = aud.Audio.size();
            aud.Process(P, f);
            if (aud.Decoder.iSuperFrames == superFrames) continue;
            superFrames = aud.Decoder.iSuperFrames;
            if (superFrames == 1) {
                ap = P.Service[0].AudioParam;
                ASSERT_TRUE(withText.DecOpen(ap, rate));
                ASSERT_TRUE(without.DecOpen(ap, rate));
            }
            // The first four super frames of the programme are only partly on the air.
            const bool afterFill = superFrames > 4;
            for (int i = 0; i < P.vecbiAudioFrameStatus.Size(); i++) badAfterFill += afterFill && P.vecbiAudioFrameStatus[i];
            double e = 0;
            for (size_t i = before; i < aud.Audio.size(); i += 2) {
                e += double(aud.Audio[i]) * aud.Audio[i];
                if (afterFill) left.push_back(aud.Audio[i]);
            }
            if (firstAudible < 0 && e / double((aud.Audio.size() - before) / 2 + 1) > 1e-6 * 32767.0 * 32767.0)
                firstAudible = double(road.iSamples) / wav.iRate;
            // The test-side cut of the same bits, stream 0 from the SDC's lengths.
            std::vector<uint8_t> bits(f.begin(), f.begin() + 8 * (la + lb));
            const std::vector<uint8_t> stream = aacref::BitsToBytes(bits);
            const auto ref = aacref::Cut(stream, nframes, la, lb, true);
            const auto &got = aud.Decoder.vecLastFrames;
            if (!ref.ok) {
                // Only the fill can be cut by neither side.
                EXPECT_FALSE(afterFill);
                EXPECT_TRUE(got.empty());
                unparsed++;
                continue;
            }
            ASSERT_EQ(int(got.size()), nframes);
            for (int i = 0; i < nframes; i++) {
                std::vector<unsigned char> want = {ref.crcs[size_t(i)]};
                want.insert(want.end(), ref.frames[size_t(i)].begin(), ref.frames[size_t(i)].end());
                // The decoder's last frame runs on over the four text bytes.
                if (i == nframes - 1) want.insert(want.end(), stream.end() - 4, stream.end());
                ASSERT_EQ(got[size_t(i)], want) << "super frame " << superFrames << " frame " << i;
                compared++;
                if (!afterFill) continue;
                CVector<float> l1, r1, l2, r2;
                std::vector<unsigned char> a(got[size_t(i)].begin() + 1, got[size_t(i)].end());
                std::vector<unsigned char> b(ref.frames[size_t(i)]);
                const int d1 = withText.Decode(a, got[size_t(i)][0], l1, r1);
                const int d2 = without.Decode(b, ref.crcs[size_t(i)], l2, r2);
                EXPECT_EQ(d1, 0);
                EXPECT_EQ(d2, 0);
                pcmDiffers += !(l1.Size() == l2.Size() && std::equal(l1.begin(), l1.end(), l2.begin()));
            }
        }
    }
    // The SDC's audio information as the codec got it.
    const auto *fdk = dynamic_cast<const FdkAacCodec *>(aud.Decoder.GetCodec());
    ASSERT_NE(fdk, nullptr);
    char hex[16] = {};
    for (size_t i = 0; i < fdk->lastConfig.size() && i < 4; i++) snprintf(hex + 2 * i, 3, "%02x", fdk->lastConfig[i]);
    EXPECT_EQ(hex, cfg);
    EXPECT_EQ(P.Stream[0].iLenPartB, int(j["checks"]["bitstreams"]["msc_bytes_per_frame"]));
    EXPECT_EQ(P.Stream[0].iLenPartB, lb);
    EXPECT_GT(superFrames, 85);
    EXPECT_EQ(badAfterFill, 0);
    EXPECT_EQ(compared, (superFrames - unparsed) * nframes);
    EXPECT_EQ(pcmDiffers, 0) << "the text bytes at the end of the last frame change what it decodes to";
    EXPECT_EQ(P.Service[0].AudioParam.strTextMessage, j["text_message"].get<std::string>());
    EXPECT_EQ(aud.Decoder.GetDecoderRate(), int(j["audio_sample_rate_hz"]));
    // First audio: within a second of the first good SDC, past the long interleaver's 2 s and
    // the receive road's handing on of a super frame's three multiplex frames at its end.
    // The audio decoder loses no super frame once the fill is past: its first good one is
    // among the partly aired ones.
    const double firstSdc = double(road.iFirstSDC) / wav.iRate;
    EXPECT_GT(firstAudible, 0);
    EXPECT_LE(firstAudible, firstSdc + 2.0 + 1.2 + 1.0) << "first SDC " << firstSdc;
    EXPECT_GE(aud.Decoder.iFirstGoodSuperFrame, 0);
    EXPECT_LT(aud.Decoder.iFirstGoodSuperFrame, 4);
    RecordProperty("first_audible_s", std::to_string(firstAudible));
    std::printf("%s: first SDC %.2f s, first audible %.2f s, %lld super frames\n", name.c_str(), firstSdc, firstAudible,
                superFrames);
    ASSERT_GT(left.size(), 12000u * 20);
    left.resize(size_t(1) << 18);
    if (name.find("tone") != std::string::npos) {
        EXPECT_GE(ToneToRestDb(left, 12000, 1000), 40.0);
    } else {
        // Speech: the programme's level (the codec's mono split half to each side).
        double e = 0;
        for (float v : left) e += double(v) * v;
        const double dbfs = 10 * std::log10(e / double(left.size()) / (32768.0 * 32768.0));
        EXPECT_NEAR(dbfs, double(j["checks"]["bitstreams"]["aac_decode"]["rms_dbfs"]) - 6.02, 3.0);
    }
}

// A recording's MSC frames after the fill, through the receive road; with white noise added
// at snr dB (in the recording's band) when snr is given.
std::vector<CVector<unsigned char>> MSCFrames(const std::string &name, CParameter &P, double snr = 999) {
    std::vector<CVector<unsigned char>> out;
    CWavReader wav;
    if (!wav.Open(RefDir() + "/signals/" + name + "_iq.wav")) return out;
    P.iSigSampleRate = wav.iRate;
    P.iAudSampleRate = 12000;
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    CReceiveRoad road;
    // The noisy case's frame errors were set with this estimation and window placement.
    road.iFreqInt = road.iTimeInt = 0;
    road.rEarlyGuards = 0.25f;
    if (!road.Restart(P)) return out;
    std::vector<float> blk;
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 1.0f);
    double power = 0;
    long long n = 0;
    while (wav.ReadReal(blk, 4800) > 0) {
        if (snr < 999) {
            for (float v : blk) power += double(v) * v, n++;
            // The signal fills 10 kHz of the real signal's 24 kHz: noise over the whole band.
            const float sd = float(std::sqrt(power / double(n) / std::pow(10.0, snr / 10) * (wav.iRate / 2.0) / 10000.0));
            for (float &v : blk) v += sd * g(rng);
        }
        road.Process(P, blk.data(), int(blk.size()));
        for (; !road.MSCFrames.empty(); road.MSCFrames.pop_front()) out.push_back(road.MSCFrames.front());
    }
    if (out.size() > 4) out.erase(out.begin(), out.begin() + 4);
    return out;
}

long MaxStep(const std::vector<short> &a) {
    long m = 0;
    for (size_t i = 2; i < a.size(); i++) m = std::max(m, std::labs(long(a[i]) - long(a[i - 2])));
    return m;
}

// A tenth of the frames damaged (their CRC byte flipped, as a burst of errors does): the
// concealment fades them out and back in with no step larger than the programme's own, and
// the statuses run 3, then 2 at the first bad frame, 1 while bad frames go on.
// The tone recording through white noise at 9.2 dB, where about a tenth of the frames fail
// their CRC: the statuses follow the good and bad frames. Frames that pass their CRC still
// carry errors in the bits it does not cover, and the second frame after a drop-out comes
// out of the codec a few per cent louder: steps stay within a fifth of the clean programme's
// largest (a click would be a multiple of it); the concealment's own steps are held to the
// programme's by the case below.
TEST(ExtensionsDrmAudioRecordings, NoisyChannelIsConcealedWithoutClicks) {
    if (RefDir().empty()) GTEST_SKIP() << "no reference recordings here";
    CParameter Pc, Pn;
    const auto clean = MSCFrames("drm_B_so3_16qam_p0_tone", Pc), noisy = MSCFrames("drm_B_so3_16qam_p0_tone", Pn, 9.2);
    ASSERT_GT(noisy.size(), 80u);
    CAudioRoad c, n;
    for (const auto &f : clean) c.Process(Pc, f);
    std::vector<int> statuses, bad;
    for (const auto &f : noisy) {
        n.Process(Pn, f);
        statuses.insert(statuses.end(), n.Decoder.vecLastStatus.begin(), n.Decoder.vecLastStatus.end());
        for (int i = 0; i < Pn.vecbiAudioFrameStatus.Size(); i++) bad.push_back(Pn.vecbiAudioFrameStatus[i]);
    }
    ASSERT_EQ(statuses.size(), bad.size());
    const long nbad = std::count(bad.begin(), bad.end(), 1);
    EXPECT_GE(nbad, long(bad.size()) / 20);
    EXPECT_LE(nbad, long(bad.size()) / 5);
    for (size_t i = 0; i < bad.size(); i++)
        EXPECT_EQ(statuses[i], !bad[i] ? 3 : (i == 0 || !bad[i - 1]) ? 2 : 1) << "frame " << i;
    const long own = MaxStep(c.Audio), step = MaxStep(n.Audio);
    std::printf("9.2 dB: %ld of %zu frames bad, largest step %ld, the programme's own %ld\n", nbad, bad.size(), step, own);
    EXPECT_LE(step, own + own / 5);
}

TEST(ExtensionsDrmAudioRecordings, DropOutsAreConcealedWithoutClicks) {
    if (RefDir().empty()) GTEST_SKIP() << "no reference recordings here";
    for (const char *name : {"drm_B_so3_16qam_p0_tone", "drm_A_so3_16qam_p1_speech"}) {
        SCOPED_TRACE(name);
        CParameter P;
        const auto frames = MSCFrames(name, P);
        ASSERT_GT(frames.size(), 80u);
        CAudioRoad clean;
        for (const auto &f : frames) clean.Process(P, f);
        EXPECT_EQ(clean.Decoder.iBadFrames, 0);
        const int n = 5;
        std::mt19937 rng(7);
        CAudioRoad hurt;
        std::vector<int> statuses;
        std::vector<bool> bad;
        for (const auto &f : frames) {
            CVector<unsigned char> g = f;
            for (int i = 0; i < n; i++) {
                const bool b = rng() % 10 == 0;
                bad.push_back(b);
                // With no higher-protected part the CRC bytes follow the 6-byte header.
                if (b)
                    for (int k = 0; k < 8; k++) g[8 * (6 + i) + k] ^= 1;
            }
            hurt.Process(P, g);
            statuses.insert(statuses.end(), hurt.Decoder.vecLastStatus.begin(), hurt.Decoder.vecLastStatus.end());
        }
        ASSERT_EQ(statuses.size(), bad.size());
        const long nbad = std::count(bad.begin(), bad.end(), true);
        EXPECT_EQ(hurt.Decoder.iBadFrames, nbad);
        EXPECT_GT(nbad, long(bad.size()) / 20);
        for (size_t i = 0; i < bad.size(); i++) {
            const int want = !bad[i] ? 3 : (i == 0 || !bad[i - 1]) ? 2 : 1;
            EXPECT_EQ(statuses[i], want) << "frame " << i;
        }
        const long own = MaxStep(clean.Audio), step = MaxStep(hurt.Audio);
        std::printf("%s: %ld of %zu frames bad, largest step %ld, the programme's own %ld\n", name, nbad, bad.size(), step,
                    own);
        // One unit for the rounding of two samples to 16 bits.
        EXPECT_LE(step, own + 1);
        RecordProperty("largest_step", std::to_string(step));
    }
}

INSTANTIATE_TEST_SUITE_P(ExtensionsDrmAudioRecordings, Recording,
                         ::testing::Values("drm_A_so3_16qam_p1_speech", "drm_B_so3_16qam_p0_tone",
                                           "drm_C_so3_16qam_p1_speech", "drm_D_so3_16qam_p0_tone"));
}  // namespace
