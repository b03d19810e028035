// The DRM extension on the simulated board, through the real server: a listener's DRM audio
// comes from the child's audio ring (the AM chain on an AM signal), the child stops on a
// channel gone idle within the I/Q read time-out, and the reference recordings made into
// test files by scripts/drm_test_files.sh play into the channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class ExtensionsDrmProcess : public testutil::ServerTest {
  protected:
    ExtensionsDrmProcess() : ServerTest("drm_process") {}
    // The children read "Duzaz.ini" from the server's working directory: the root.
    void start_in_root() {
        char old[4096];
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(root.c_str()), 0);
        start();
        ASSERT_EQ(chdir(old), 0);
    }
    // The mode B tone recording on the scene at 7300 kHz, DRM on; false without the recording.
    bool tone_recording_on_scene() {
        const std::string wav = testutil::run(
            "ls ${SONDREL_REF_DIR:-/nonexistent}/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav " + testutil::source_dir() +
            "/../shared/ref/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav "
            "/work/shared/ref/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav 2>/dev/null | head -1");
        if (wav.empty()) return false;
        write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "file", "freq_khz": 7300, "dbm": -60, "path": ")" + wav.substr(0, wav.size() - 1) + R"("}]})");
        set_json("/root/config/sondrel.json", R"({"DRM": {"enable": true}})");
        return true;
    }
    std::string client(const std::string &args, int *rc) {
        std::string out = testutil::run_python("extensions/py/drm_ws.py", std::to_string(port) + " " + args, 180, rc);
        std::cout << out;
        return out;
    }
};

TEST_F(ExtensionsDrmProcess, AmSignalPlaysFromTheChildAndIdleChannelStops) {
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "am", "freq_khz": 9500, "dbm": -60, "tone_hz": 1000, "depth": 0.5}]})");
    write("/Duzaz.ini", "[Receiver]\nmode=1\n");
    set_json("/root/config/sondrel.json", R"({"DRM": {"enable": true}})");
    ASSERT_NO_FATAL_FAILURE(start_in_root());
    int rc = -1;
    const std::string out = client("audio 9500 1000", &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    // The sockets closed: nothing feeds the I/Q ring, and the run flag is down. The child
    // gives up its read after a second and closes its devices.
    EXPECT_TRUE(server->wait_output("play close", 4000)) << server->output();
    EXPECT_TRUE(server->running());
}

// A scene "file" signal plays a generated AM recording with AMSS (numpy): the listener hears
// its 1 kHz tone through the child, and the status names the service the AMSS carries.
TEST_F(ExtensionsDrmProcess, AmssIdentityOfAFileSignalReachesTheStatus) {
    int rc = -1;
    const std::string made = testutil::run("mkdir -p '" + root + "/sim' && /usr/bin/python3 " + testutil::source_dir() +
                                               "/tests/extensions/DRM/duzaz/py/amss_recording.py '" + root +
                                               "/sim/amss.wav' 40 0x5A17C3 9 0badcafe 13572468 fedc0123 2>&1",
                                           &rc);
    ASSERT_EQ(rc, 0) << made;
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "am", "freq_khz": 9500, "dbm": -60, "tone_hz": 1000, "depth": 0.5},
      {"kind": "file", "freq_khz": 9650, "dbm": -60, "path": "amss.wav"}]})");
    write("/Duzaz.ini", "[Receiver]\nmode=1\n");
    set_json("/root/config/sondrel.json", R"({"DRM": {"enable": true}})");
    ASSERT_NO_FATAL_FAILURE(start_in_root());
    const std::string out = client("audio 9650 1000 90 5A17C3", &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
}

// A reference DRM recording as a scene file signal: the listener on that channel hears its
// programme (the 1 kHz tone) and the status carries the audio decoder's figures, the label
// and the text message.
TEST_F(ExtensionsDrmProcess, DrmRecordingPlaysItsProgramme) {
    int rc = 0;
    if (!tone_recording_on_scene()) GTEST_SKIP() << "no reference recordings here";
    ASSERT_NO_FATAL_FAILURE(start_in_root());
    const std::string out = client(
        "drm 7300 1000 40 'GR-DRM B 16 TONE' 'gr-drm test: mode B, SO 3 (10 kHz), MSC 16-QAM R=0.5, SDC 4-QAM, AAC 12 "
        "kHz, 1 kHz tone'",
        &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
}

// Two children: channel 0 decodes the recording and sends its MDI to a UDP port, channel 1
// takes that stream as its input ("[command.N]" is child N's own part of the settings).
TEST_F(ExtensionsDrmProcess, ChannelFedFromAnotherChannelsMdiPlaysItsProgramme) {
    int rc = 0;
    if (!tone_recording_on_scene()) GTEST_SKIP() << "no reference recordings here";
    const std::string port = std::to_string(testutil::free_port());
    write("/Duzaz.ini", "[command.0]\nrsiout=A:p127.0.0.1:" + port + "\n[command.1]\nrsiin=" + port + "\n");
    ASSERT_NO_FATAL_FAILURE(start_in_root());
    const std::string out = client("mdi 7300 1000 60 'GR-DRM B 16 TONE'", &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
}

TEST_F(ExtensionsDrmProcess, ReferenceRecordingPlaysAsTestFile) {
    int rc = 0;
    const std::string made = testutil::run("bash " + testutil::source_dir() + "/scripts/drm_test_files.sh '" + root +
                                               "/media/mmcblk0p1/config/samples' 12000 2>&1",
                                           &rc);
    if (rc == 3 || rc == 4) GTEST_SKIP() << made;  // no sox, or no reference recordings here
    ASSERT_EQ(rc, 0) << made;
    ASSERT_NE(made.find("drm_B_so3_16qam_p0_tone.iq12"), std::string::npos) << made;
    // 40 s of I/Q pairs at 12 kHz, 4 bytes each, with the recording's band kept (numpy).
    const std::string file = root + "/media/mmcblk0p1/config/samples/drm_B_so3_16qam_p0_tone.iq12";
    EXPECT_EQ(testutil::run("stat -c %s '" + file + "'", &rc), "1920000\n");
    // The same signal: the recording's and the file's power within +-4.5 kHz agree, and
    // the file's edge bands (above the 5 kHz of the signal) hold next to nothing.
    const std::string wav = testutil::run(
        "ls ${SONDREL_REF_DIR:-/nonexistent}/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav " + testutil::source_dir() +
        "/../shared/ref/drm/signals/drm_B_so3_16qam_p0_tone_iq.wav 2>/dev/null | head -1");
    const std::string py = R"(import sys, numpy as np
def psd(x, fs):
    x = x[:, 0] + 1j * x[:, 1]
    n = 4096
    seg = x[:len(x) // n * n].reshape(-1, n) * np.hanning(n)
    p = (np.abs(np.fft.fft(seg, axis=1)) ** 2).mean(axis=0) / fs
    return np.fft.fftfreq(n, 1 / fs), p
w = np.fromfile(sys.argv[1], dtype='<i2', offset=44).reshape(-1, 2).astype(float)
f = np.fromfile(sys.argv[2], dtype='>i2').reshape(-1, 2).astype(float)
fw, pw = psd(w, 48000)
ff, pf = psd(f, 12000)
inb = lambda fr, p: p[np.abs(fr) <= 4500].sum() * (fr[1] - fr[0])
edge = lambda fr, p: p[np.abs(fr) >= 5600].sum() * (fr[1] - fr[0])
print("%.3f %.1f" % (10 * np.log10(inb(ff, pf) / inb(fw, pw)), 10 * np.log10(edge(ff, pf) / inb(ff, pf))))
)";
    ASSERT_FALSE(wav.empty());
    const std::string got = testutil::run_python_text(root + "/psd.py", py, wav.substr(0, wav.size() - 1) + " " + file, 60, &rc);
    ASSERT_EQ(rc, 0) << got;
    double in_db = 99, edge_db = 0;
    ASSERT_EQ(sscanf(got.c_str(), "%lf %lf", &in_db, &edge_db), 2) << got;
    EXPECT_NEAR(in_db, 0.0, 0.3) << got;
    EXPECT_LT(edge_db, -30.0) << got;
    // Playback needs both files.
    set_json("/root/config/sondrel.json", R"({"DRM": {"enable": true, "test_file1": "drm_B_so3_16qam_p0_tone.iq12",
                                                "test_file2": "drm_D_so3_16qam_p0_tone.iq12"}})");
    ASSERT_NO_FATAL_FAILURE(start_in_root());
    EXPECT_TRUE(logged("DRM: size=1920000", 5000)) << server->output();
    const std::string out = client("test", &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
}

}  // namespace
