// The receive road: the independent recordings decoded from sample 0 with no hint, and our own
// transmitter's signals of every mode, occupancy and MSC mapping back bit for bit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/demodulation/WavReader.h"
#include "extensions/DRM/duzaz/mlc/Metric.h"
#include "extensions/DRM/duzaz/sim/ChannelSim.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "tests/test_util.h"

namespace {
std::string SignalsDir() {
    struct stat st;
    for (const std::string &d : {testutil::source_dir() + "/../shared/ref/drm/signals",
                                 std::string("/work/shared/ref/drm/signals")})
        if (stat(d.c_str(), &st) == 0) return d;
    return "";
}

struct CRx {
    CParameter P;
    CReceiveRoad Road;
    std::vector<CVector<unsigned char>> Frames;
    explicit CRx(int rate) {
        P.iSigSampleRate = rate;
        P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
        EXPECT_TRUE(Road.Restart(P)) << Road.strError;
    }
    void Feed(const std::vector<float> &x) {
        for (size_t i = 0; i < x.size(); i += 4800) {
            Road.Process(P, x.data() + i, int(std::min<size_t>(4800, x.size() - i)));
            while (!Road.MSCFrames.empty()) Frames.push_back(Road.MSCFrames.front()), Road.MSCFrames.pop_front();
        }
    }
};

// The payload the transmitter sends, frame after frame (its own x^23 + x^18 + 1 sequence).
std::vector<unsigned char> Payload(uint32_t seed, size_t n) {
    uint32_t u = seed ? seed : 1;
    std::vector<unsigned char> b(n);
    for (auto &v : b) {
        const uint32_t x = ((u >> 22) ^ (u >> 17)) & 1u;
        u = ((u << 1) | x) & 0x7FFFFF;
        v = static_cast<unsigned char>(x);
    }
    return b;
}

std::vector<float> Render(CDRMTransmitter &T, int nsf) {
    const std::vector<int16_t> s = T.Render(nsf);
    std::vector<float> x;
    if (!T.Cfg.bIQ) return std::vector<float>(s.begin(), s.end());
    CIQToReal m(T.Cfg.iSampleRate);
    for (size_t i = 0; i + 1 < s.size(); i += 2) x.push_back(m.Next(s[i], s[i + 1]));
    return x;
}

// Decoded frames must be a run of the sent ones; returns how many matched.
int MatchFrames(const std::vector<CVector<unsigned char>> &got, uint32_t seed, int bits, int sent) {
    if (got.empty()) return 0;
    const std::vector<unsigned char> p = Payload(seed, size_t(bits) * size_t(sent));
    int k0 = -1;
    for (int k = 0; k < sent && k0 < 0; k++)
        if (std::equal(got[0].begin(), got[0].end(), p.begin() + long(k) * bits)) k0 = k;
    if (k0 < 0) return 0;
    int n = 0;
    for (size_t i = 0; i < got.size() && k0 + int(i) < sent; i++, n++)
        if (!std::equal(got[i].begin(), got[i].end(), p.begin() + long(k0 + int(i)) * bits)) return -1 - n;
    return n;
}
}  // namespace

// Every recording from sample 0: parameters, times, CRCs, label, audio information, the text
// message inside the MSC bits, the symbol start and frame index, and the MSC cells' MER.
TEST(ExtensionsDrmReceiveRoad, RecordingsDecodeFromTheAir) {
    const std::string dir = SignalsDir();
    if (dir.empty()) GTEST_SKIP() << "no DRM recordings";
    for (const char *m : {"A_so3_16qam_p1_speech", "B_so3_16qam_p0_tone", "C_so3_16qam_p1_speech", "D_so3_16qam_p0_tone"}) {
        SCOPED_TRACE(m);
        const std::string base = dir + "/drm_" + m;
        const nlohmann::json J = nlohmann::json::parse(std::ifstream(base + ".json"));
        CWavReader w;
        ASSERT_TRUE(w.Open(base + "_iq.wav")) << w.strError;
        CRx rx(w.iRate);
        std::vector<float> all, blk;
        while (w.ReadReal(blk, 48000) > 0) all.insert(all.end(), blk.begin(), blk.end());
        rx.Feed(all);
        const CParameter &P = rx.P;
        const int mode = J["robustness_mode"].get<std::string>()[0] - 'A';
        EXPECT_EQ(P.eRobustnessMode, mode);
        EXPECT_EQ(P.eSpectOccup, J["spectrum_occupancy"].get<int>());
        EXPECT_EQ(P.eSymbolInterlMode, J["interleaving"].get<std::string>().rfind("long", 0) == 0 ? 0 : 1);
        EXPECT_EQ(P.eMSCCodingScheme, CS_1_SM);  // "16-QAM SM"
        EXPECT_EQ(P.eSDCCodingScheme, SDC_4QAM);
        EXPECT_EQ(P.MSCPrLe[1], J["msc_protection_level"].get<int>());
        // First good FAC within 3 s (A, B) or 4 s (C, D), every block after it good.
        EXPECT_GE(rx.Road.iFirstFAC, 0);
        EXPECT_LT(double(rx.Road.iFirstFAC) / w.iRate, mode < 2 ? 3.0 : 4.0);
        EXPECT_EQ(rx.Road.iFACBadAfterFirst, 0);
        EXPECT_EQ(rx.Road.iSDCBadAfterFirst, 0);
        EXPECT_GE(rx.Road.iFACOk, 95);
        EXPECT_GE(rx.Road.iSDCOk, 31);
        EXPECT_EQ(P.Service[0].strLabel, J["service_label"].get<std::string>());
        const CAudioParam &a = P.Service[0].AudioParam;
        EXPECT_EQ(a.eAudioCoding, CAudioParam::AC_AAC);
        EXPECT_EQ(a.eSBRFlag, 0);
        EXPECT_EQ(a.eAudioMode, 0);
        EXPECT_EQ(a.eAudioSamplRate, 1);  // 12000 Hz
        EXPECT_EQ(a.bTextflag, 1);
        EXPECT_EQ(P.Stream[0].iLenPartB, J["checks"]["bitstreams"]["msc_bytes_per_frame"].get<int>());
        // Symbol 0 of a frame where the recording has one, and that frame's index.
        const CCellMappingTable &t = P.CellMappingTable;
        const long frameLen = long(t.symbolLength) * t.symbolsPerFrame;
        const long off = ((rx.Road.iSyncSample % frameLen) + frameLen) % frameLen;
        EXPECT_LE(std::min(off, frameLen - off), t.guardLength / 4);
        EXPECT_EQ(rx.Road.iSyncFrame, int(((rx.Road.iSyncSample + frameLen / 2) / frameLen) % 3));
        // MSC: the text message's characters sit in the last four bytes of the frames.
        const int L = J["msc_L_MUX_bits_per_frame"].get<int>();
        ASSERT_GE(rx.Frames.size(), 90u);
        std::string tail;
        for (const auto &f : rx.Frames) {
            ASSERT_EQ(f.Size(), L);
            for (int b = L / 8 - 4; b < L / 8; b++) {
                int v = 0;
                for (int i = 0; i < 8; i++) v = v << 1 | f[8 * b + i];
                tail += char(v);
            }
        }
        const std::string text = J["text_message"].get<std::string>();
        for (size_t i = 0; i + 8 <= text.size(); i += 16)
            EXPECT_NE(tail.find(text.substr(i, 8)), std::string::npos) << text.substr(i, 8);
        // MER of the equalised MSC cells, as computed here from the road's cells.
        double es = 0, ee = 0;
        for (const CEquSig &c : rx.Road.vecLastMSCCells) {
            auto near = [](float v) {
                float b = McTab16QAM[0];
                for (float p : McTab16QAM)
                    if (std::fabs(v - p) < std::fabs(v - b)) b = p;
                return b;
            };
            const std::complex<float> id(near(c.cValue.real()), near(c.cValue.imag()));
            es += std::norm(id), ee += std::norm(c.cValue - id);
        }
        const double mer = 10 * std::log10(es / ee);
        EXPECT_GE(mer, 35.0) << rx.Road.rMER;
        EXPECT_NEAR(rx.Road.rMER, mer, 1.0);
        EXPECT_NEAR(rx.Road.rWMER, mer, 1.0);
    }
}

// Our own transmitter, real IF and I/Q, 24 and 48 kHz: every mode, the occupancies that fit
// the rate, each MSC mapping, both interleaver depths; the MSC bits come back exactly.
TEST(ExtensionsDrmReceiveRoad, OwnTransmitterSignalsDecodeBitForBit) {
    struct C {
        int mode, occ, msc, pl, depth, rate;
        bool iq;
    };
    const C cases[] = {
        {0, 0, 1, 0, 1, 24000, false}, {0, 1, 2, 1, 1, 24000, true},  {0, 2, 1, 1, 0, 48000, false},
        {0, 3, 2, 0, 1, 48000, true},  {0, 4, 3, 1, 1, 48000, true},  {0, 5, 4, 2, 1, 48000, false},
        {1, 0, 2, 2, 1, 24000, false}, {1, 1, 1, 0, 1, 48000, true},  {1, 2, 2, 3, 1, 24000, true},
        {1, 3, 2, 1, 0, 24000, false}, {1, 4, 1, 1, 1, 48000, false}, {1, 5, 3, 0, 1, 48000, true},
        {1, 3, 4, 1, 1, 48000, true},  {2, 3, 1, 0, 1, 24000, true},  {2, 5, 2, 1, 1, 48000, false},
        {2, 3, 3, 1, 0, 48000, false}, {3, 3, 2, 0, 1, 24000, false}, {3, 5, 1, 1, 1, 48000, true},
        {3, 3, 4, 0, 1, 48000, true},
    };
    for (const C &c : cases) {
        SCOPED_TRACE("mode " + std::string(1, char('A' + c.mode)) + " occ " + std::to_string(c.occ) + " msc " +
                     std::to_string(c.msc) + " pl " + std::to_string(c.pl) + " depth " + std::to_string(c.depth) +
                     " at " + std::to_string(c.rate) + (c.iq ? " I/Q" : " real"));
        CDRMTxConfig cfg;
        cfg.iMode = c.mode, cfg.iOccupancy = c.occ, cfg.iMSCScheme = c.msc, cfg.iProtection = c.pl;
        cfg.iInterleaverDepth = c.depth, cfg.iSampleRate = c.rate, cfg.bIQ = c.iq;
        cfg.uSeed = 77u + uint32_t(c.mode * 10 + c.occ);
        CDRMTransmitter T(cfg);
        const int nsf = c.depth == 0 ? 9 : 7;
        CRx rx(c.rate);
        rx.Feed(Render(T, nsf));
        EXPECT_EQ(rx.P.eRobustnessMode, c.mode);
        EXPECT_EQ(rx.P.eSpectOccup, c.occ);
        EXPECT_EQ(rx.P.eMSCCodingScheme, c.msc);
        EXPECT_EQ(rx.Road.iFACBadAfterFirst, 0);
        EXPECT_EQ(rx.Road.iSDCBadAfterFirst, 0);
        // The label where the transmitter's SDC had room for it: the entities take turns in
        // the blocks, so the last block need not carry it.
        CParameter sent = T.P;
        sent.Service[0].strLabel.clear();
        CVector<unsigned char> sdc = T.vecSDCSent;
        CSDCReceive().DecodeSDC(sdc, sent);
        if (rx.P.Service[0].strLabel != T.P.Service[0].strLabel) {
            EXPECT_EQ(rx.P.Service[0].strLabel, sent.Service[0].strLabel);
        }
        const int bits = T.P.iNumDecodedBitsMSC;
        const int n = MatchFrames(rx.Frames, cfg.uSeed, bits, 3 * nsf);
        EXPECT_GE(n, 9) << rx.Frames.size() << " frames decoded, first FAC at " << rx.Road.iFirstFAC << ", "
                        << rx.Road.iFACOk << " FAC, " << rx.Road.iSDCOk << " SDC, " << rx.Road.iRestarts << " restarts";
    }
}

// Bad input: a rate the road does not take is refused with its reason; noise, silence, an AM
// carrier and a transmission cut off mid-frame never crash or hang it, and a cut-off signal
// leaves no NaN in the figures.
TEST(ExtensionsDrmReceiveRoad, BadInput) {
    for (int rate : {0, 44100, 36000, 12000}) {
        CParameter P;
        P.iSigSampleRate = rate;
        CReceiveRoad road;
        EXPECT_FALSE(road.Restart(P)) << rate;
        EXPECT_NE(road.strError.find("not supported"), std::string::npos) << road.strError;
        const float x[4] = {1, 2, 3, 4};
        road.Process(P, x, 4);  // refused: nothing runs
        EXPECT_EQ(road.iSamples, 0);
    }
    CGaussRand g(5);
    const int fs = 24000;
    std::vector<float> noise(size_t(fs) * 8), silence(size_t(fs) * 4, 0.0f), am(size_t(fs) * 8);
    for (auto &v : noise) v = 1000.0f * g.Gauss();
    for (size_t i = 0; i < am.size(); i++)
        am[i] = 8000.0f * float((1 + 0.5 * std::cos(2 * M_PI * 400 * double(i) / fs)) * std::cos(2 * M_PI * 6000 * double(i) / fs)) +
                30.0f * g.Gauss();
    for (const auto *x : {&noise, &silence, &am}) {
        CRx rx(fs);
        rx.Feed(*x);
        EXPECT_EQ(rx.Road.iFACOk, 0);
        EXPECT_TRUE(rx.Frames.empty());
    }
    CDRMTxConfig cfg;
    cfg.iSampleRate = fs;
    CDRMTransmitter T(cfg);
    std::vector<float> cut = Render(T, 3);
    cut.resize(cut.size() / 2 + 777);  // mid-frame
    cut.insert(cut.end(), size_t(fs) * 3, 0.0f);
    CRx rx(fs);
    rx.Feed(cut);
    EXPECT_GT(rx.Road.iFACOk, 0);
    EXPECT_TRUE(std::isfinite(rx.Road.rMER) && std::isfinite(rx.Road.rWMER) && std::isfinite(rx.Road.rMERFAC));
    for (const CEquSig &c : rx.Road.vecLastMSCCells) ASSERT_TRUE(std::isfinite(c.cValue.real()) && std::isfinite(c.rChanWeight));
}
