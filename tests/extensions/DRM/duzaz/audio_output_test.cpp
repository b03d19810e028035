// The decoded-audio output: channel selection, mute, the sound output's status, WAV
// recording (read back by soxi) and the I/Q recorder's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/output/WriteData.h"
#include "extensions/DRM/duzaz/output/WriteIQFile.h"
#include "extensions/DRM/duzaz/util/Buffer.h"

namespace {
struct Sink : CSoundOutInterface {
    bool Init(int, int, bool) override { return true; }
    bool Write(CVector<short> &d) override {
        last.assign(d.begin(), d.end());
        writes++;
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "test"; }
    std::vector<short> last;
    int writes = 0;
};

std::string TempDir() {
    // mkdtemp writes the unique suffix into the string itself, so this must be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/drm_audio_out_XXXXXX";
    return mkdtemp(t) ? t : "/tmp";
}

std::vector<unsigned char> Slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
unsigned U32(const std::vector<unsigned char> &b, size_t at) {
    // Little-endian, as WAV headers are. The top byte turns unsigned before its shift, since 0x80
    // or more shifted by 24 does not fit an int. Nothing checks the length, so callers assert the
    // size first.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | unsigned(b[at + 3]) << 24;
}
// Returns standard output with its newlines, hence the "12000\n" in the soxi checks. It is empty
// when the command prints nothing or popen fails.
std::string Shell(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

struct OutRig {
    OutRig() {
        P.iAudSampleRate = 12000;
        w.SetSoundDevice(&sink);
        w.SetInitFlag();
        in.Init(4 * 9600);
    }
    // One 0.4 s block of the pair (l, r).
    void Block(short l, short r) {
        CVectorEx<short> &v = *in.GetWriteBuffer();
        // Interleaved stereo: 0.4 s at 12000 Hz is 4800 pairs, so 9600 shorts.
        for (int i = 0; i < 9600; i += 2) v[i] = l, v[i + 1] = r;
        in.Put(9600);
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(w.WriteData(P, in));
    }
    CParameter P;
    // Declared before the writer, which is given its address, so that it is destroyed after it.
    Sink sink;
    CWriteData w;
    CCyclicBuffer<short> in;
};

TEST(ExtensionsDrmAudioOutput, SelectionMuteAndStatus) {
    struct Case {
        int sel;
        short l, r, wantL, wantR;
    };
    // Selections 3 and 4 mix both channels into one side, scaled by 1/sqrt(2): (1000 + 3000) /
    // 1.4142 = 2828.4, kept as 2828. Two full-scale inputs give about 46340, which must clip to
    // 32767 and not wrap; the negative limit is -32767.
    const Case cases[] = {
        {0, 1000, -2000, 1000, -2000}, {1, 1000, -2000, 1000, 0},   {2, 1000, -2000, 0, -2000},
        {3, 32767, 32767, 32767, 0},   {4, -32768, -32768, 0, -32767}, {3, 1000, 3000, 2828, 0},
        // A selection no one knows plays both channels, never the last block again.
        {7, 1000, -2000, 1000, -2000}, {-1, 5, 6, 5, 6},
    };
    OutRig rig;
    rig.Block(111, 222);
    for (const Case &c : cases) {
        rig.w.eOutChanSel = c.sel;
        rig.Block(c.l, c.r);
        ASSERT_EQ(rig.sink.last.size(), 9600u);
        // The first left and the last right sample are compared, so both ends of the block must be
        // filled.
        EXPECT_EQ(rig.sink.last[0], c.wantL) << "selection " << c.sel;
        EXPECT_EQ(rig.sink.last[9599], c.wantR) << "selection " << c.sel;
    }
    EXPECT_EQ(rig.P.OutputStatus.GetStatus(), RX_OK);
    // The selection is still -1 from the last case, which plays both channels, so the zeros below
    // come from the mute alone.
    rig.w.bMuteAudio = true;
    rig.Block(300, 400);
    EXPECT_EQ(rig.sink.last[0], 0);
    EXPECT_EQ(rig.sink.last[1], 0);
}

TEST(ExtensionsDrmAudioOutput, WavRecordingReadsRightAtEveryBlock) {
    const std::string dir = TempDir(), path = dir + "/decoded.wav";
    OutRig rig;
    rig.Block(0, 0);  // sets the rate
    ASSERT_TRUE(rig.w.StartWaveRecording(path));
    EXPECT_TRUE(rig.w.StartWaveRecording(dir + "/second.wav")) << "a running recording keeps its file";
    struct stat st;
    EXPECT_NE(stat((dir + "/second.wav").c_str(), &st), 0);
    auto b = Slurp(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(U32(b, 24), 12000u);
    // Bytes per second: 12000 frames of two 16-bit samples, 12000 * 4.
    EXPECT_EQ(U32(b, 28), 48000u);
    rig.w.bMuteAudio = true;  // the file takes the audio before mute
    rig.Block(1234, -1234);
    b = Slurp(path);
    // 44 header bytes plus 9600 samples of 2 bytes. The RIFF size at 4 leaves out the first 8
    // bytes (19236), and the data size at 40 counts samples only (19200).
    ASSERT_EQ(b.size(), 19244u);
    EXPECT_EQ(U32(b, 4), 19236u);
    EXPECT_EQ(U32(b, 40), 19200u);
    EXPECT_EQ(b[44] | b[45] << 8, 1234);
    rig.Block(0, 0);  // silence is not recorded
    EXPECT_EQ(Slurp(path).size(), 19244u);
    // The header is right while the recording runs, as soxi reads it.
    if (!Shell("command -v soxi").empty()) {
        EXPECT_EQ(Shell("soxi -r " + path), "12000\n");
        EXPECT_EQ(Shell("soxi -c " + path), "2\n");
        EXPECT_EQ(Shell("soxi -s " + path), "4800\n");
        EXPECT_EQ(Shell("soxi -b " + path), "16\n");
    }
    rig.w.StopWaveRecording();
    EXPECT_EQ(Slurp(path).size(), 19244u);
    // A file that cannot be made: recording on, nothing written, no fault.
    EXPECT_FALSE(rig.w.StartWaveRecording(dir + "/no/such/dir/x.wav"));
    rig.Block(5, 5);
    rig.w.StopWaveRecording();
    Shell("rm -rf " + dir);
}

TEST(ExtensionsDrmAudioOutput, IqRecordingFilesAndTheirNames) {
    const std::string dir = TempDir();
    CParameter P;
    P.iSigSampleRate = 48000;
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    P.sDataFilesDirectory = dir + "/";
    P.iFrequency = 6095;
    const time_t t = 1797498900;  // 2026-12-17 09:15:00 UTC
    EXPECT_EQ(CWriteIQFile::FileName(P, t), dir + "/" + P.sReceiverID + "_2026-12-17_09-15-00_06095000.iq48");
    CWriteIQFile iq;
    // A fixed clock makes the file names predictable. Both files below then carry the same time
    // and differ only in the frequency.
    iq.pNow = [](time_t *) -> time_t { return 1797498900; };
    iq.SetInitFlag();
    const int n = P.CellMappingTable.symbolLength;
    ASSERT_GT(n, 0);
    CSingleBuffer<float> in;
    in.Init(n);
    long long t0 = 0;
    auto feed = [&](float f) {
        CVectorEx<float> &v = *in.GetWriteBuffer();
        // t0 runs on from call to call, so the tone has no phase jump at block edges while f stays
        // the same.
        for (int i = 0; i < n; i++, t0++) v[i] = 8000.0f * float(std::cos(2 * M_PI * f * double(t0) / 48000.0));
        in.Put(n);
        CSingleBuffer<float> out;
        iq.ProcessData(P, in, out);
    };
    // Started and stopped before a block: no file.
    iq.StartRecording(P);
    iq.StopRecording();
    feed(12000);
    // StartRecording alone must not create a file; one appears only once a block arrives.
    EXPECT_EQ(Shell("ls " + dir), "");
    iq.StartRecording(P);
    for (int k = 0; k < 40; k++) feed(12000 + 1000);
    // Retuning during a recording must open a new file at the next block, named after the new
    // frequency in Hz.
    P.iFrequency = 7325;
    feed(13000);
    iq.StopRecording();
    feed(13000);
    const std::string files = Shell("ls " + dir);
    EXPECT_NE(files.find("_06095000.iq48"), std::string::npos) << files;
    EXPECT_NE(files.find("_07325000.iq48"), std::string::npos) << files;
    // A tone a kilohertz above the quarter rate comes out at +1 kHz: I/Q pairs of 16 bits.
    const auto b = Slurp(dir + "/" + P.sReceiverID + "_2026-12-17_09-15-00_06095000.iq48");
    // One I/Q pair of two shorts, 4 bytes, per input sample. Exactly 40 blocks also shows that the
    // block after the retune did not land here.
    ASSERT_EQ(b.size(), size_t(40 * n * 4));
    double re = 0, im = 0;
    const int from = 20 * n;
    for (int i = from; i < 40 * n; i++) {
        const short I = short(b[4 * i] | b[4 * i + 1] << 8), Q = short(b[4 * i + 2] | b[4 * i + 3] << 8);
        const double ph = -2 * M_PI * 1000.0 * i / 48000.0;
        re += I * std::cos(ph) - Q * std::sin(ph);
        im += I * std::sin(ph) + Q * std::cos(ph);
    }
    EXPECT_GT(std::hypot(re, im) / (20 * n), 2000.0);
    Shell("rm -rf " + dir);
}
}  // namespace
