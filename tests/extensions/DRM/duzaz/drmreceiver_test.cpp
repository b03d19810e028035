// Receiver controller: settings applied and stored, acquisition supervision and its watchdogs,
// mode requests, and the AM and FM chains from an I/Q source to the sound output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "extensions/DRM/duzaz/util/CRC.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "tests/extensions/DRM/duzaz/sdc_parse.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"
#include "tests/test_util.h"

namespace {

TEST(ExtensionsDrmReceiver, SettingsRatesAndDefaults) {
    const struct {
        int aud, sig, up;
        int want_aud, want_sig, want_up;
    } rates[] = {{44110, 50000, 1, 44100, 48000, 1}, {44113, 30000, 1, 44125, 24000, 1},
                 {5000, 72000, 1, 8000, 96000, 1},   {500000, 200000, 2, 192000, 384000, 2},
                 {12000, 24000, 3, 12000, 48000, 2}};
    for (const auto &c : rates) {
        CSettings S;
        S.WriteInt("Receiver", "samplerateaud", c.aud);
        S.WriteInt("Receiver", "sampleratesig", c.sig);
        S.WriteInt("Receiver", "sigupratio", c.up);
        CDRMReceiver rx(&S);
        rx.ApplySettings();
        const CParameter &P = *rx.GetParameters();
        EXPECT_EQ(P.iAudSampleRate, c.want_aud) << c.aud;
        EXPECT_EQ(P.iSigSampleRate, c.want_sig) << c.sig;
        EXPECT_EQ(P.iSigUpscaleRatio, c.want_up) << c.up;
        EXPECT_EQ(P.iNewAudSampleRate + P.iNewSigSampleRate + P.iNewSigUpscaleRatio, 0);
        EXPECT_EQ(P.CellMappingTable.symbolLength, 1280 * c.want_sig / 48000);
    }
    CSettings S;
    S.WriteString("Receiver", "serialnumber", "ab");
    S.WriteString("Receiver", "datafilesdirectory", "rec");
    S.WriteFloat("GPS", "latitude", 51.5f);
    S.WriteFloat("Logfile", "longitude", -0.25f);
    CDRMReceiver rx(&S);
    rx.ApplySettings();
    const CParameter &P = *rx.GetParameters();
    EXPECT_EQ(P.sReceiverID, "vovoCL0202ab____");
    EXPECT_EQ(S.ReadString("Receiver", "datafilesdirectory"), "rec/");
    EXPECT_EQ(P.rSMeterBandwidth, 0.0f);  // the settings' default, not the record's
    EXPECT_EQ(P.rDefMeasurementBandwidth, 0.0f);
    EXPECT_EQ(P.rIFCentreFreq, 12000.0f);
    EXPECT_TRUE(P.bAutoMeasurementBandwidth);
    EXPECT_EQ(P.gps_data.iMask, (uint32_t) CGPSRecord::MASK_LATLON);
    EXPECT_NEAR(P.gps_data.dLongitude, -0.25, 1e-6);
    EXPECT_EQ(P.gps_host, "localhost");
    EXPECT_EQ(rx.ReceiveData.eInChanSelection, CReceiveData::CS_MIX_CHAN);
    CSettings far;
    far.WriteFloat("GPS", "latitude", 91.0f);
    far.WriteFloat("GPS", "longitude", 0.0f);
    CDRMReceiver rx2(&far);
    rx2.ApplySettings();
    EXPECT_EQ(rx2.GetParameters()->gps_data.iMask, 0u);
    CDRMReceiver none;  // no store: nothing applied
    none.ApplySettings();
    EXPECT_EQ(none.GetParameters()->rSMeterBandwidth, 10000.0f);
}

TEST(ExtensionsDrmReceiver, ChildCommandLine) {
    const std::string dir = testutil::make_temp_dir("drm_rx_settings");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);  // no Duzaz.ini here
    CSettings S;
    S.LoadAll(drm_child_argc, drm_child_argv);
    S.WriteInt("Receiver", "samplerateaud", 12000);
    ASSERT_EQ(chdir(old), 0);
    CDRMReceiver rx(&S);
    rx.ApplySettings();
    const CParameter &P = *rx.GetParameters();
    EXPECT_EQ(P.iSigSampleRate, 24000);
    EXPECT_EQ(P.iAudSampleRate, 12000);
    EXPECT_EQ(rx.ReceiveData.eInChanSelection, CReceiveData::CS_IQ_POS_SPLIT);
    EXPECT_EQ(P.CellMappingTable.symbolLength, 640);
}

// I/Q at the device's rate: a carrier at the tuned frequency, amplitude-modulated by a tone.
class AmSource : public CSoundInInterface {
  public:
    int GetSampleRate() const override { return 24000; }
    bool Init(int iRate, int, bool) override {
        rate = iRate;
        return true;
    }
    bool Read(CVector<short> &d) override {
        for (int i = 0; i + 1 < d.Size(); i += 2, n++) {
            const double t = double(n) / rate;
            d[i] = short(8000.0 * (1.0 + depth * std::cos(2 * M_PI * tone * t)));
            d[i + 1] = 0;
        }
        reads++;
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "am"; }
    int rate = 0, reads = 0;
    long n = 0;
    double tone = 1000, depth = 0.5;
};

class Capture : public CSoundOutInterface {
  public:
    bool Init(int iRate, int iSize, bool) override {
        rate = iRate, size = iSize;
        return true;
    }
    bool Write(CVector<short> &d) override {
        for (int i = 0; i < d.Size(); i++) out.push_back(d[i]);
        return false;
    }
    void Close() override { closes++; }
    std::string GetVersion() const override { return "capture"; }
    int rate = 0, size = 0, closes = 0;
    std::vector<short> out;
};

struct Rig {
    CSettings S;
    AmSource in;
    Capture out;
    CDRMReceiver rx{&S};
    explicit Rig(int mode, int aud = 12000, const std::string &wav = "") {
        if (!wav.empty()) S.WriteString("command", "writewav", wav);
        S.WriteInt("Receiver", "sampleratesig", 24000);
        S.WriteInt("Receiver", "samplerateaud", aud);
        S.WriteInt("Receiver", "inchansel", CReceiveData::CS_IQ_POS_SPLIT);
        S.WriteInt("Receiver", "mode", mode);
        rx.SetSoundInput(&in);
        rx.SetSoundOutput(&out);
        rx.ApplySettings();
        rx.InitReceiverMode();
        rx.RestartAcquisition();
    }
};

TEST(ExtensionsDrmReceiver, AmChainPlaysTheToneAtTheAudioRate) {
    for (int aud : {12000, 24000}) {
        Rig r(RM_AM, aud);
        // With a distribution output the re-encoder makes one super frame per audio frame.
        r.rx.bDistOutputActive = true;
        r.rx.GetParameters()->SetStreamLength(0, 0, 400);
        EXPECT_EQ(r.rx.GetReceiverMode(), RM_AM);
        EXPECT_TRUE(r.rx.UtilizeSDCData.bAMMode);
        for (int i = 0; i < 600; i++) r.rx.Run();  // 600 half symbols: 8 s
        ASSERT_EQ(r.out.rate, aud);
        ASSERT_EQ(r.out.size, 2 * int(0.4f * float(aud)));
        const int frames = int(r.out.out.size()) / r.out.size;
        EXPECT_GE(frames, 18) << aud;
        EXPECT_EQ(r.rx.iAMSuperFrames, frames) << aud;
        EXPECT_EQ(r.rx.GetParameters()->OutputStatus.GetStatus(), RX_OK);
        // The last second, left channel (both carry the same audio), by numpy.
        std::vector<double> x;
        const int N = aud, from = int(r.out.out.size()) / 2 - N;
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(r.out.out[2 * (from + i)], r.out.out[2 * (from + i) + 1]);
            x.push_back(r.out.out[2 * (from + i)]), x.push_back(0);
        }
        const drmref::Row db = drmref::flat("tone_levels", {{double(aud)}, x, {1000, 2000, 3000, 1500, 0}});
        // The AM gain control holds the carrier's level: at depth 0.5 the tone is a cosine near
        // 8192 (4096 on one side), within the control's settling.
        EXPECT_NEAR(db[0], 20 * std::log10(4096.0), 3.0) << aud;
        for (int k = 1; k < 5; k++) EXPECT_LT(db[k], db[0] - 30) << aud << " at " << k;
    }
}

// Two-channel 16-bit I/Q from a 48 kHz WAV file, looped; at 24 kHz every second frame (the
// recording is narrower than 12 kHz).
class WavSource : public CSoundInInterface {
  public:
    WavSource(const std::string &path, int iRate) : rate(iRate) {
        std::ifstream f(path, std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (raw.size() > 44) iq.assign(reinterpret_cast<const int16_t *>(raw.data() + 44),
                                       reinterpret_cast<const int16_t *>(raw.data() + raw.size()));
    }
    int GetSampleRate() const override { return rate; }
    bool Init(int, int, bool) override { return true; }
    bool Read(CVector<short> &d) override {
        const size_t frames = iq.size() / 2, step = size_t(48000 / rate);
        for (int i = 0; i + 1 < d.Size(); i += 2, n++) {
            const size_t f = frames ? size_t(n) * step % frames : 0;
            d[i] = frames ? iq[2 * f] : 0;
            d[i + 1] = frames ? iq[2 * f + 1] : 0;
        }
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "wav"; }
    int rate;
    std::vector<int16_t> iq;
    long n = 0;  // frames read
};

// The run step's AMSS chain: the AM split copy through the phase demodulator, the input
// resampling, the bit extractor and the decoder gives the recording's identity, and each
// complete group set reaches the SDC utilisation; the init-all request restarts the decoder.
TEST(ExtensionsDrmReceiver, AmChainDecodesAmss) {
    const std::string path = testutil::run_tmp_dir() + "/rx_amss.wav";
    int rc = -1;
    const std::string log = testutil::run("/usr/bin/python3 " + testutil::source_dir() +
                                              "/tests/extensions/DRM/duzaz/py/amss_recording.py " + path +
                                              " 20 0x5A17C3 9 0badcafe 13572468 fedc0123",
                                          &rc);
    ASSERT_EQ(rc, 0) << log;
    // 48 kHz as the AMSS standard counts its bits, 24 kHz as the child runs.
    for (int fs : {48000, 24000}) {
        CSettings S;
        WavSource in(path, fs);
        ASSERT_FALSE(in.iq.empty());
        Capture out;
        S.WriteInt("Receiver", "sampleratesig", fs);
        S.WriteInt("Receiver", "samplerateaud", 12000);
        S.WriteInt("Receiver", "inchansel", CReceiveData::CS_IQ_POS_SPLIT);
        S.WriteInt("Receiver", "mode", RM_AM);
        CDRMReceiver rx(&S);
        rx.SetSoundInput(&in);
        rx.SetSoundOutput(&out);
        rx.ApplySettings();
        rx.InitReceiverMode();
        rx.RestartAcquisition();
        const CParameter &P = *rx.GetParameters();
        ASSERT_EQ(P.iSigSampleRate, fs);
        // 18 s of signal.
        while (in.n < 18L * fs) rx.Run();
        EXPECT_EQ(rx.AMSSDecode.GetSyncState(), 2) << fs;
        EXPECT_EQ(P.Service[0].iServiceID, 0x5A17C3u) << fs;
        EXPECT_EQ(P.Service[0].iLanguage, 9) << fs;
        EXPECT_EQ(rx.AMSSDecode.GetNumGroups(), 3) << fs;
        EXPECT_GT(rx.iAMSSGroupSets, 0) << fs;
        EXPECT_EQ(P.iNumSDCBitsPerSFrame, 96) << fs;
        EXPECT_GT(out.out.size(), 0u) << fs;

        rx.RequestInitAll();
        rx.Run();
        EXPECT_EQ(rx.AMSSDecode.GetSyncState(), 0) << fs;
    }
}

TEST(ExtensionsDrmReceiver, FmChainCopiesTheSignalAndDrmWritesNoAudio) {
    Rig fm(RM_FM, 24000);
    for (int i = 0; i < 200; i++) fm.rx.Run();
    EXPECT_EQ(fm.rx.iAudioStreamID, 0);
    EXPECT_GT(fm.out.out.size(), 0u);
    Rig drm(RM_DRM, 24000);
    for (int i = 0; i < 200; i++) drm.rx.Run();
    EXPECT_EQ(drm.rx.iAudioStreamID, 5);
    EXPECT_TRUE(drm.out.out.empty());
    EXPECT_FALSE(drm.rx.UtilizeSDCData.bAMMode);
}

// The decoding step: the transmitter's FAC, SDC and (symbol-interleaved) MSC cells, left in
// the cell buffers as the cell demapping will leave them, come out of the FAC, SDC and MSC
// decoders as the bits that were sent; the record's setters mark the modules they concern.
// I/Q from our transmitter at the device's rate, carrier 0 at 0 Hz, looped.
class DrmSource : public CSoundInInterface {
  public:
    explicit DrmSource(const CDRMTxConfig &c) : samples(CDRMTransmitter(c).Render(6)) {}
    int GetSampleRate() const override { return 24000; }
    bool Init(int, int, bool) override { return true; }
    bool Read(CVector<short> &d) override {
        for (int i = 0; i < d.Size(); i++, pos++) d[i] = samples[pos % samples.size()];
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "drm"; }
    std::vector<int16_t> samples;
    size_t pos = 0;
};

// The DRM step runs the whole road on the channel's I/Q: synchronised, FAC and SDC good,
// the label known, MSC multiplex frames handed on, the status figures filled.
TEST(ExtensionsDrmReceiver, DrmStepReceivesTheSignal) {
    CDRMTxConfig c;
    c.iSampleRate = 24000, c.bIQ = true, c.iInterleaverDepth = 1, c.sLabel = "CHAIN TEST";
    DrmSource in(c);
    Rig r(RM_DRM, 12000);
    r.rx.SetSoundInput(&in);
    r.rx.RestartAcquisition();
    const int restarts = r.rx.iAcquRestartCount;
    CParameter &P = *r.rx.GetParameters();
    for (int i = 0; i < 1400 && r.rx.iMSCFrames < 6; i++) r.rx.Run();
    EXPECT_EQ(P.eAcquiState, 1);
    EXPECT_EQ(P.TimeSyncStatus.GetStatus(), RX_OK);
    EXPECT_EQ(P.FrameSyncStatus.GetStatus(), RX_OK);
    EXPECT_EQ(P.FACStatus.GetStatus(), RX_OK);
    EXPECT_EQ(P.SDCStatus.GetStatus(), RX_OK);
    // The transmitter's payload is no audio: the audio decoder reports every frame bad.
    EXPECT_NE(P.AudioStatus.GetStatus(), NOT_PRESENT);
    EXPECT_EQ(P.eRobustnessMode, c.iMode);
    EXPECT_EQ(P.Service[0].strLabel, "CHAIN TEST");
    EXPECT_GE(r.rx.iMSCFrames, 6);
    EXPECT_EQ(P.iNumDecodedBitsMSC, CDRMTransmitter(c).P.iNumDecodedBitsMSC);
    EXPECT_EQ(r.rx.Road.iFACBadAfterFirst, 0);
    EXPECT_GT(r.rx.Road.rMER, 30.0f);
    EXPECT_NEAR(r.rx.Road.rCarrierHz, 6000.0, 0.5);
    EXPECT_EQ(r.rx.iAcquRestartCount, restarts);
}

// With an output named in the settings, every decoded frame goes out as one MDI packet: its
// FAC block (CRC right), the SDC block with a super frame's first frame, and the streams as the
// decoders got them; status packets before the receiver is synchronised.
TEST(ExtensionsDrmReceiver, DistributionOutputCarriesEachFrame) {
    const std::string dir = testutil::make_temp_dir("drm_rx_mdi");
    CDRMTxConfig c;
    c.iSampleRate = 24000, c.bIQ = true, c.iInterleaverDepth = 1, c.sLabel = "MDI TEST";
    DrmSource in(c);
    CSettings S;
    S.WriteString("command", "rsiout", "A:" + dir + "/out.rsA.ff");
    S.WriteInt("Receiver", "sampleratesig", 24000);
    S.WriteInt("Receiver", "samplerateaud", 12000);
    S.WriteInt("Receiver", "inchansel", CReceiveData::CS_IQ_POS_SPLIT);
    S.WriteInt("Receiver", "mode", RM_DRM);
    Capture out;
    CDRMReceiver rx(&S);
    rx.SetSoundInput(&in);
    rx.SetSoundOutput(&out);
    rx.ApplySettings();
    rx.InitReceiverMode();
    rx.RestartAcquisition();
    ASSERT_TRUE(rx.DownstreamDI.GetOutEnabled());
    for (int i = 0; i < 1400 && rx.iMSCFrames < 6; i++) rx.Run();
    ASSERT_GE(rx.iMSCFrames, 6);
    CPacketSourceFile src;
    ASSERT_TRUE(src.SetOrigin(dir + "/out.rsA"));
    CTagPacketDecoderMDI dec;
    CParameter Q;
    dec.SetParameter(&Q);
    std::vector<uint8_t> pkt;
    int frames = 0, status = 0, sdc = 0;
    CBitVector last0;
    while (src.ReadPacket(pkt)) {
        CBitVector v;
        v.Init(int(pkt.size()) * 8);
        for (uint8_t b : pkt) v.WriteBits(b, 8);
        ASSERT_EQ(dec.DecodeAFPacket(v), 0);
        if (!dec.TagItemDecoderFAC.Ready()) {
            status++;
            continue;
        }
        frames++;
        CBitVector &f = dec.TagItemDecoderFAC.vecbidata;
        CCRC crc;
        crc.Reset(8);
        f.ResetBitPosition();
        for (int i = 0; i < 8; i++) crc.AddByte(static_cast<uint8_t>(f.ReadBits(8)));
        EXPECT_TRUE(crc.CheckCRC(f.ReadBits(8))) << "frame " << frames;
        sdc += dec.TagItemDecoderSDC.Ready();
        ASSERT_TRUE(dec.TagItemDecoderStr[0].Ready());
        last0 = dec.TagItemDecoderStr[0].vecbidata;
    }
    EXPECT_EQ(frames, int(rx.iMSCFrames));
    EXPECT_GT(status, 0);
    EXPECT_GE(sdc, 1);
    // The last frame's stream 0 is what the audio decoder was handed.
    const int n = 8 * rx.GetParameters()->GetStreamLength(0);
    ASSERT_EQ(last0.Size(), n);
    const CVectorEx<unsigned char> &s0 = *rx.MSCDecBuf[0].GetWriteBuffer();
    int diff = 0;
    for (int i = 0; i < n; i++) diff += last0[i] != s0[i];
    EXPECT_EQ(diff, 0);
}

// "mlciter" is the MSC decoder's iteration count, and goes back to the settings.
TEST(ExtensionsDrmReceiver, MlcIterationsReachTheMscDecoder) {
    for (int n : {0, 1, 3}) {
        CSettings S;
        S.WriteInt("Receiver", "mlciter", n);
        CDRMReceiver rx(&S);
        rx.ApplySettings();
        EXPECT_EQ(rx.MSCMLCDecoder.iInitNumIterations, n);
        EXPECT_TRUE(rx.MSCMLCDecoder.GetInitFlag());
        EXPECT_EQ(rx.FACMLCDecoder.iInitNumIterations, 1);
        EXPECT_EQ(rx.SDCMLCDecoder.iInitNumIterations, 1);
        CSettings out;
        rx.pSettings = &out;
        rx.StoreSettings();
        EXPECT_EQ(out.ReadInt("Receiver", "mlciter", -1), n);
    }
}

TEST(ExtensionsDrmReceiver, NoFacRestartsAfter451Symbols) {
    Rig r(RM_DRM, 12000);
    const int before = r.rx.iAcquRestartCount;
    // Two reads of half a symbol make one time-synchronised symbol.
    for (int i = 0; i < 2 * 450; i++) r.rx.Run();
    EXPECT_EQ(r.rx.iAcquRestartCount, before);
    EXPECT_EQ(r.rx.iAcquRestartCounter, 450);
    r.rx.Run(), r.rx.Run();
    EXPECT_EQ(r.rx.iAcquRestartCount, before + 1);
    EXPECT_EQ(r.rx.iAcquRestartCounter, 0);
    EXPECT_TRUE(r.rx.TimeSync.bAcquisition && r.rx.TimeSync.bAcquisition2);
}

TEST(ExtensionsDrmReceiver, FacSupervisionTracksAndRestarts) {
    // FAC results in order ('g' good, 'b' CRC error) and what the controller shows after them.
    const struct {
        const char *facs;
        int acqui_state, restarts, failed;
        bool tracking, delayed;
    } cases[] = {
        {"", 0, 0, 0, false, false},
        {"g", 0, 0, 0, true, false},
        {"gg", 1, 0, 0, true, false},
        {"ggg", 1, 0, 0, true, false},
        {"gggg", 1, 0, 0, true, true},  // count-down 2 -> 0, then the delayed-tracking switch
        {"gggggg", 1, 0, 0, true, true},
        {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0, 0, 41, false, false},  // never synchronised
        {"ggbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1, 0, 30, true, false},
        {"ggbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0, 1, 0, false, false},  // the 31st failure restarts
        {"ggbbbbbbbbbbbbbbbbbbbbgbbbbbbbbbbbbbbbbbbbbbbbbb", 1, 0, 25, true, false},  // one good resets the count
    };
    for (const auto &c : cases) {
        Rig r(RM_DRM, 12000);
        const int before = r.rx.iAcquRestartCount;
        for (const char *f = c.facs; *f; f++) {
            r.rx.UtilizeFACData.bCRCOk = *f == 'g';
            r.rx.SuperviseAcquisition();
        }
        EXPECT_EQ(r.rx.GetParameters()->eAcquiState, c.acqui_state) << c.facs;
        EXPECT_EQ(r.rx.iAcquRestartCount - before, c.restarts) << c.facs;
        EXPECT_EQ(r.rx.iAcquDetecCnt, c.failed) << c.facs;
        EXPECT_EQ(r.rx.ChannelEstimation.bTracking, c.tracking) << c.facs;
        EXPECT_EQ(r.rx.SyncUsingPil.bTracking, c.tracking) << c.facs;
        EXPECT_EQ(r.rx.ChannelEstimation.bDelayedTracking, c.delayed) << c.facs;
        EXPECT_EQ(r.rx.TimeSync.bAcquisition, !c.delayed) << c.facs;
    }
}

TEST(ExtensionsDrmReceiver, ModeRequestsWaitForTheNextStart) {
    Rig r(RM_DRM, 12000);
    EXPECT_EQ(r.rx.eNewReceiverMode, RM_NONE);
    r.rx.SetReceiverMode(RM_DRM);  // current, nothing pending: nothing stored
    EXPECT_EQ(r.rx.eNewReceiverMode, RM_NONE);
    r.rx.SetReceiverMode(RM_AM);
    EXPECT_EQ(r.rx.GetReceiverMode(), RM_DRM);
    r.rx.Run();
    EXPECT_EQ(r.rx.GetReceiverMode(), RM_DRM);
    r.rx.SetReceiverMode(RM_DRM);  // the current mode again while AM is pending: DRM pending
    EXPECT_EQ(r.rx.eNewReceiverMode, RM_DRM);
    r.rx.SetReceiverMode(RM_FM);
    r.rx.InitReceiverMode();
    EXPECT_EQ(r.rx.GetReceiverMode(), RM_FM);
    EXPECT_EQ(r.rx.GetParameters()->eReceiverMode, RM_FM);
    EXPECT_EQ(r.rx.eNewReceiverMode, RM_NONE);
    // In AM the services are reset on a frequency change.
    Rig am(RM_AM, 12000);
    CParameter &P = *am.rx.GetParameters();
    P.Service[0].iServiceID = 1234;
    am.rx.SetFrequency(9500);
    EXPECT_EQ(P.iFrequency, 9500);
    EXPECT_NE(P.Service[0].iServiceID, 1234u);
}

TEST(ExtensionsDrmReceiver, StoreSettingsWritesWhatApplyRead) {
    CSettings S;
    const struct {
        const char *section, *key;
        int value;
    } rows[] = {{"Receiver", "mode", 1},           {"Receiver", "samplerateaud", 12000},
                {"Receiver", "sampleratesig", 24000}, {"Receiver", "freqint", 1},
                {"Receiver", "timeint", 2},        {"Receiver", "timesync", 1},
                {"Receiver", "inchansel", 8},      {"Receiver", "outchansel", 3},
                {"Receiver", "muteaudio", 1},      {"Receiver", "reverb", 0},
                {"Receiver", "filter", 1},         {"Receiver", "modmetric", 1},
                {"Receiver", "mlciter", 3},        {"Receiver", "frequency", 7325},
                {"AM Demodulation", "agc", 2},     {"AM Demodulation", "noisered", 1},
                {"AM Demodulation", "enablepll", 1}, {"AM Demodulation", "demodulation", 2},
                {"AM Demodulation", "filterbwam", 9000}, {"AM Demodulation", "filterbwusb", 2700},
                {"AM Demodulation", "filterbwlsb", 2400}, {"AM Demodulation", "filterbwcw", 500},
                {"AM Demodulation", "filterbwfm", 12000}, {"FrontEnd", "ifcentrefrequency", 6000}};
    for (const auto &r : rows) S.WriteInt(r.section, r.key, r.value);
    CDRMReceiver rx(&S);
    rx.ApplySettings();
    EXPECT_EQ(rx.AMDemodulation.GetFilterBandwidth(), 2700);  // USB's width for type 2
    rx.InitReceiverMode();
    CSettings T;
    rx.pSettings = &T;
    rx.StoreSettings();
    for (const auto &r : rows) EXPECT_EQ(T.ReadInt(r.section, r.key, -12345), r.value) << r.section << "/" << r.key;
    EXPECT_EQ(T.ReadString("Receiver", "datafilesdirectory", ""), rx.GetParameters()->GetDataDirectory());
    EXPECT_EQ(T.ReadString("command", "fileio", "none"), "none");  // never written
}

TEST(ExtensionsDrmReceiver, DistributionOutputsPairWithControlOrigins) {
    const std::string o1 = std::to_string(testutil::free_port()), o2 = std::to_string(testutil::free_port()),
                      o3 = std::to_string(testutil::free_port()), dir = testutil::make_temp_dir("drm_rx_di");
    const struct {
        std::string rsiout, rciin;
        std::vector<std::string> want;  // destination|profile|origin? per subscriber, after the recorder
    } cases[] = {
        {"", "", {}},
        {"M:127.0.0.1:9998 S:" + dir + "/out.rsA", "127.0.0.1:" + o1 + " 127.0.0.1:" + o2 + " " + o3,
         {"127.0.0.1:9998|M|origin", "| |origin"}},  // a recording takes no control input: refused
        {"A:" + dir + "/x.rsi", "", {dir + "/x.rsi|A|"}},
        {"B", "", {"| |"}},  // a word without a destination adds one without, nothing more
        {"", "  " + o3 + "  ", {"| |origin"}},
    };
    for (const auto &c : cases) {
        CSettings S;
        S.WriteString("command", "rsiout", c.rsiout);
        S.WriteString("command", "rciin", c.rciin);
        S.WriteString("command", "rciout", "127.0.0.1:7000");
        S.WriteInt("command", "recordiq", 1);
        S.WriteString("command", "rsirecordtype", "raw");
        S.WriteString("Receiver", "datafilesdirectory", dir);
        CDRMReceiver rx(&S);
        rx.ApplySettings();
        std::vector<std::string> got;
        for (size_t i = 1; i < rx.DownstreamDI.NumSubscribers(); i++) {
            CRSISubscriber *d = rx.DownstreamDI.Subscriber(i);
            std::string dest, origin;
            d->GetDestination(dest);
            if (dest == "0.0.0.0:0") dest.clear();  // a socket without a destination
            const char p = d->GetProfile();
            got.push_back(dest + "|" + std::string(1, p ? p : ' ') + "|" + (d->GetOrigin(origin) ? "origin" : ""));
        }
        EXPECT_EQ(got, c.want) << c.rsiout << " / " << c.rciin;
        std::string control;
        EXPECT_TRUE(rx.UpstreamDI.GetDestination(control));
        EXPECT_EQ(control, "127.0.0.1:7000");
        EXPECT_TRUE(rx.WriteIQFile.bRecord);
        EXPECT_TRUE(rx.DownstreamDI.Recording());  // a recording without a profile takes A
        std::string rec;
        rx.DownstreamDI.Subscriber(0)->GetDestination(rec);
        EXPECT_NE(rec.find(".rsA"), std::string::npos) << rec;
    }
}

// The decoded audio recorded into a WAV file as sox reads it: rate, channels, samples.
TEST(ExtensionsDrmReceiver, WaveRecordingHoldsTheAudio) {
    const std::string dir = testutil::make_temp_dir("drm_rx_wav");
    Rig r(RM_AM, 12000, dir + "/rec.wav");
    for (int i = 0; i < 200; i++) r.rx.Run();
    r.rx.Stop();
    const std::vector<short> &out = r.out.out;
    ASSERT_FALSE(out.empty());
    int rc = 0;
    testutil::run("command -v soxi >/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "sox not installed";
    const std::string f = "'" + dir + "/rec.wav'";
    const std::string info = testutil::run("soxi -r " + f + "; soxi -c " + f + "; soxi -s " + f, &rc);
    EXPECT_EQ(info, "12000\n2\n" + std::to_string(out.size() / 2) + "\n");
    const std::string head = testutil::run(
        "sox " + f + " -t raw -e signed -b 16 -L - | od -An -td2 -w4 -v | head -40000 | tail -1 | awk '{printf \"%s %s\", $1, $2}'",
        &rc);
    const size_t k = std::min<size_t>(40000, out.size() / 2) - 1;
    EXPECT_EQ(head, std::to_string(out[2 * k]) + " " + std::to_string(out[2 * k + 1]));
}

}  // namespace
