// The transmit-side modules: the FAC's service rotation against the standard's repetition
// patterns, the audio source, the sound output and the I/Q correction filter.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <complex>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/fac/FAC.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "extensions/DRM/duzaz/tx/ReadData.h"
#include "extensions/DRM/duzaz/tx/SDCTransmit.h"
#include "extensions/DRM/duzaz/tx/TransmitData.h"
#include "tests/extensions/DRM/duzaz/sdc_parse.h"

namespace {
using cf = std::complex<float>;

// The FAC's short Id of each block over two rounds, audio services named A<i>, data D<i>.
TEST(ExtensionsDrmTxModules, FacAnnouncesServicesInTheStandardsRepetitionPattern) {
    struct Case {
        int na, nd;
        const char *pattern;  // one round
    };
    // ES 201 980's FAC repetition patterns of mixed multiplexes, and single kinds in order.
    const Case cases[] = {
        {1, 0, "A0"},
        {3, 0, "A0 A1 A2"},
        {0, 2, "D0 D1"},
        {1, 1, "A0 A0 A0 A0 D1"},
        {1, 2, "A0 A0 A0 A0 D1 A0 A0 A0 A0 D2"},
        {1, 3, "A0 A0 A0 A0 D1 A0 A0 A0 A0 D2 A0 A0 A0 A0 D3"},
        {2, 1, "A0 A1 A0 A1 D2"},
        {2, 2, "A0 A1 A0 A1 D2 A0 A1 A0 A1 D3"},
        {3, 1, "A0 A1 A2 A0 A1 A2 D3"},
    };
    for (const Case &c : cases) {
        CParameter P;
        P.iNumAudioService = c.na;
        P.iNumDataService = c.nd;
        for (int i = 0; i < c.na + c.nd; i++) {
            P.Service[i].iServiceID = 0x100 + unsigned(i);
            P.Service[i].eAudDataFlag = i < c.na ? 0 : 1;
        }
        CFACTransmit fac;
        fac.Init(P);
        std::string round;
        const int n = int(fac.Rotation().size());
        std::string got[2];
        for (int r = 0; r < 2; r++)
            for (int k = 0; k < n; k++) {
                CVector<unsigned char> v(NUM_FAC_BITS_PER_BLOCK);
                fac.EncodeFAC(v, P);
                v.ResetBitPosition();
                v.ReadBits(20);
                const unsigned sid = v.ReadBits(24), sh = v.ReadBits(2);
                v.ReadBits(5);
                const unsigned flag = v.ReadBits(1);
                EXPECT_EQ(sid, 0x100 + sh);
                got[r] += std::string(k ? " " : "") + (flag ? "D" : "A") + std::to_string(sh);
            }
        EXPECT_EQ(got[0], c.pattern) << c.na << " audio, " << c.nd << " data";
        EXPECT_EQ(got[1], got[0]);
    }
}

// A sound input giving a counting sequence on the left, a steady 1000 on the right.
short RampSample(int n) { return short(n % 2 ? 1000 : (n / 2) % 1000 - 500); }
struct CRampIn : CSoundInInterface {
    int iRate = 0, iBlock = 0, iNext = 0;
    int GetSampleRate() const override { return iRate; }
    bool Init(int r, int b, bool) override {
        iRate = r, iBlock = b;
        return false;
    }
    bool Read(CVector<short> &d) override {
        for (int i = 0; i < d.Size(); i++) d[i] = RampSample(iNext++);
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "ramp"; }
};

struct ReadProbe : CReadData {
    using CReadData::InitInternal;
    using CReadData::ProcessBlock;
};

TEST(ExtensionsDrmTxModules, ReadDataDeliversFourHundredMillisecondsOfStereo) {
    for (int rate : {48000, 44100, 24000}) {
        ReadProbe rd;
        std::vector<std::string> names, descs;
        rd.ListDevices(names, descs);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], "(File or Network)");
        auto *in = new CRampIn;
        rd.SetSoundInterface(in);
        CParameter P;
        P.iAudSampleRate = rate;
        rd.InitInternal(P);
        EXPECT_EQ(rd.iOutBlockSize, rate * 4 / 5) << rate;
        EXPECT_EQ(in->iRate, rate);
        EXPECT_EQ(in->iBlock, rd.iOutBlockSize);
        CVectorEx<short> out;
        out.Init(rd.iOutBlockSize);
        rd.pOutputVector = &out;
        rd.ProcessBlock(P);
        for (int i = 0; i < out.Size(); i += 997) ASSERT_EQ(out[i], RampSample(i)) << i;
        // The peak meter holds the right channel's 1000 (0 dB at 32767).
        EXPECT_NEAR(rd.GetLevelMeter(), 20 * std::log10(1000.0 / 32767.0), 0.01);
    }
}

// A sound output that keeps what it was given.
struct CKeepOut : CSoundOutInterface {
    static inline std::vector<CKeepOut *> made;
    static inline int iCreated = 0;
    int iRate = 0, iBuffer = 0;
    std::vector<short> written;
    CKeepOut() {
        made.push_back(this);
        iCreated++;
    }
    ~CKeepOut() override { std::erase(made, this); }
    void ListDevices(std::vector<std::string> &n, std::vector<std::string> &) override { n.push_back("ring"); }
    bool Init(int r, int b, bool) override {
        iRate = r, iBuffer = b;
        return false;
    }
    bool Write(CVector<short> &d) override {
        written.insert(written.end(), &d[0], &d[0] + d.Size());
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "keep"; }
};

struct DataProbe : CTransmitData {
    using CTransmitData::InitInternal;
    void Feed(CParameter &P, CVectorEx<cf> &v) {
        pInputVector = &v;
        ProcessBlock(P);
    }
};

// One frame of the transmitter's signal through a CTransmitData, its written stereo frame.
std::vector<short> OneFrame(DataProbe &d, CDRMTransmitter &tx, const std::vector<cf> &x, int iFrame = 0) {
    const CCellMappingTable &t = tx.P.CellMappingTable;
    d.InitInternal(tx.P);
    CVectorEx<cf> sym;
    sym.Init(t.symbolLength);
    std::vector<short> all;
    for (int f = 0; f <= iFrame; f++)
        for (int S = 0; S < t.symbolsPerFrame; S++) {
            const int at = (f * t.symbolsPerFrame + S) * t.symbolLength;
            for (int i = 0; i < t.symbolLength; i++) sym[i] = x[size_t(at + i)];
            d.Feed(tx.P, sym);
        }
    const CVector<short> &fr = d.LastFrame();
    return {&fr[0], &fr[0] + fr.Size()};
}

TEST(ExtensionsDrmTxModules, SoundOutputTakesEachFrameAndIsReplacedByName) {
    auto *const bridge = CTransmitData::pMakeSoundOut;
    CTransmitData::pMakeSoundOut = []() -> CSoundOutInterface * { return new CKeepOut; };
    CDRMTxConfig c;
    CDRMTransmitter tx(c);
    std::vector<cf> x;
    tx.GenerateSuperFrame(x);
    {
        DataProbe d;
        EXPECT_TRUE(CKeepOut::made.empty());  // made on first use
        std::vector<std::string> names, descs;
        d.ListDevices(names, descs);
        ASSERT_EQ(CKeepOut::made.size(), 1u);
        EXPECT_EQ(names, std::vector<std::string>{"ring"});
        const int n = CKeepOut::iCreated;
        d.SetSoundInterface("hw:1");
        ASSERT_EQ(CKeepOut::made.size(), 1u);
        EXPECT_EQ(CKeepOut::iCreated, n + 1);  // a new object for the new device
        EXPECT_EQ(CKeepOut::made[0]->GetDeviceName(), "hw:1");
        const std::vector<short> f = OneFrame(d, tx, x, 1);
        CKeepOut *o = CKeepOut::made[0];
        EXPECT_EQ(o->iRate, c.iSampleRate);
        EXPECT_EQ(o->iBuffer, int(f.size()));
        ASSERT_EQ(o->written.size(), 2 * f.size());  // two frames, the last one as kept
        EXPECT_TRUE(std::equal(f.begin(), f.end(), o->written.begin() + long(f.size())));
    }
    EXPECT_TRUE(CKeepOut::made.empty());
    CTransmitData::pMakeSoundOut = bridge;
}

// Power of a complex stereo frame's spectrum between two frequencies (Hz, negative allowed).
double BandPower(const std::vector<short> &f, int iRate, double lo, double hi, bool bSwap) {
    const int n = int(f.size() / 2);
    std::vector<cf> z(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        z[size_t(i)] = bSwap ? cf(f[size_t(2 * i + 1)], f[size_t(2 * i)]) : cf(f[size_t(2 * i)], f[size_t(2 * i + 1)]);
    for (int i = 0; i < n; i++) z[size_t(i)] *= float(0.5 - 0.5 * std::cos(2 * M_PI * i / n));  // Hann
    fftwf_plan p = fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex *>(z.data()),
                                     reinterpret_cast<fftwf_complex *>(z.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    double s = 0;
    for (int k = 0; k < n; k++) {
        const double fq = (k < n / 2 ? k : k - n) * double(iRate) / n;
        if (fq >= lo && fq <= hi) s += std::norm(z[size_t(k)]);
    }
    return s;
}

// The correction filter leaves the real part delayed by its 84-sample centre and makes the
// quadrature its Hilbert transform: the I/Q forms carry no image of the 6 kHz signal, in
// either channel order, at both rates; the real form is untouched.
TEST(ExtensionsDrmTxModules, CorrectionFilterRebuildsAnImageFreeQuadrature) {
    for (int rate : {48000, 24000}) {
        CDRMTxConfig c;
        c.iSampleRate = rate;
        CDRMTransmitter tx(c);
        std::vector<cf> x;
        tx.GenerateSuperFrame(x);
        for (int form : {1, 2}) {
            DataProbe plain, corr;
            plain.SetWriteToFile("/dev/null"), corr.SetWriteToFile("/dev/null");
            plain.SetIQOutput(form), corr.SetIQOutput(form);
            corr.SetHighQualityIQ(true);
            const std::vector<short> a = OneFrame(plain, tx, x, 1), b = OneFrame(corr, tx, x, 1);
            const int iI = form == 1 ? 0 : 1;
            for (size_t i = 84; i < a.size() / 2; i += 101) ASSERT_EQ(b[2 * i + iI], a[2 * (i - 84) + iI]) << i;
            const bool swap = form == 2;
            const double pos = BandPower(b, rate, 1500, 10500, swap), img = BandPower(b, rate, -10500, -1500, swap);
            EXPECT_LT(10 * std::log10(img / pos), -50) << rate << " form " << form;
            EXPECT_NEAR(10 * std::log10(pos / BandPower(a, rate, 1500, 10500, swap)), 0, 0.2) << rate;
        }
        DataProbe real;
        real.SetWriteToFile("/dev/null");
        real.SetHighQualityIQ(true);
        DataProbe ref;
        ref.SetWriteToFile("/dev/null");
        EXPECT_EQ(OneFrame(real, tx, x), OneFrame(ref, tx, x));
    }
}
// The time and date entity of an SDC block: its length and body bits (length -1: none).
struct CTimeEntity {
    int iLen = -1;
    unsigned mjd = 0, hour = 0, minute = 0, reserved = 0, sense = 0, offset = 0;
};
CTimeEntity FindTimeEntity(CVector<unsigned char> &b) {
    CTimeEntity e;
    sdcparse::Entities(b, [&](int len, int type, CVector<unsigned char> &v) {
        if (type != 8) return false;
        e.iLen = len;
        e.mjd = v.ReadBits(17), e.hour = v.ReadBits(5), e.minute = v.ReadBits(6);
        if (len == 4) e.reserved = v.ReadBits(2), e.sense = v.ReadBits(1), e.offset = v.ReadBits(5);
        return true;
    });
    return e;
}

time_t gClock = 0;

// Days, hours and minutes from Python's datetime (days since 1858-11-17 of the local date).
TEST(ExtensionsDrmTxModules, SdcSendsTimeAndDateOncePerMinuteInEveryMode) {
    struct Case {
        int mode;
        const char *tz;
        time_t t;
        int len;
        unsigned mjd, hour, minute, sense, offset;
    };
    const Case cases[] = {
        {TM_UTC, "XST-5:30", 1798367820, 3, 61401, 10, 37, 0, 0},         // 2026-12-27 10:37 UTC
        {TM_LOCAL, "XST-5:30", 1798367820, 3, 61401, 16, 7, 0, 0},        // the local clock as it stands
        {TM_UTC_OFFS, "XST-5:30", 1798367820, 4, 61401, 10, 37, 0, 11},   // +5:30: 11 half hours
        {TM_UTC_OFFS, "YST+3", 1709251170, 4, 60369, 23, 59, 1, 6},       // 2024-02-29 23:59:30, -3:00
        {TM_LOCAL, "XST-5:30", 1709251170, 3, 60370, 5, 29, 0, 0},        // local 2024-03-01 05:29
        {TM_UTC_OFFS, "ZST-14:45", 1798367820, 4, 61401, 10, 37, 0, 30},  // (53100 + 900) / 1800
        {TM_UTC_OFFS, "WST-15:50", 1798367820, 3, 61401, 10, 37, 0, 0},   // 32 half hours: no offset
    };
    const char *old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    CDRMTxConfig cfg;
    cfg.iSDCScheme = 1;
    CDRMTransmitter tx(cfg);
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        tx.P.eTimeMode = c.mode;
        CSDCTransmit st;
        st.pNow = [] { return gClock; };
        gClock = c.t;
        CVector<unsigned char> b;
        st.BuildBlock(b, tx.P);
        const CTimeEntity e = FindTimeEntity(b);
        ASSERT_EQ(e.iLen, c.len) << c.tz << " mode " << c.mode;
        EXPECT_EQ(e.mjd, c.mjd);
        EXPECT_EQ(e.hour, c.hour);
        EXPECT_EQ(e.minute, c.minute);
        EXPECT_EQ(e.reserved, 0u);
        EXPECT_EQ(e.sense, c.sense);
        EXPECT_EQ(e.offset, c.offset);
        EXPECT_EQ(tx.P.bValidUTCOffsetAndSense, c.len == 4);
        EXPECT_EQ(tx.P.iUTCHour, int(c.hour));
        EXPECT_EQ(tx.P.iUTCMin, int(c.minute));
        EXPECT_TRUE(sdcparse::CrcHolds(b));
        // The same minute again: no entity; the next minute: one.
        gClock = c.t - c.t % 60 + 59;
        st.BuildBlock(b, tx.P);
        EXPECT_EQ(FindTimeEntity(b).iLen, -1);
        gClock = c.t - c.t % 60 + 60;
        st.BuildBlock(b, tx.P);
        EXPECT_EQ(FindTimeEntity(b).iLen, c.len);
    }
    for (int mode : {int(TM_OFF), 4, -1}) {  // off, and modes that do not exist, send nothing
        tx.P.eTimeMode = mode;
        CSDCTransmit st;
        CVector<unsigned char> b;
        st.BuildBlock(b, tx.P);
        EXPECT_EQ(FindTimeEntity(b).iLen, -1) << mode;
        EXPECT_TRUE(sdcparse::CrcHolds(b));
    }
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}
}  // namespace
