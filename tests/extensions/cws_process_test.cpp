// The CW skimmer on three keyed carriers of the simulated board, through the real server and
// a python3 websockets client on the listener's SND and EXT sockets.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class ExtensionsCwsProcess : public testutil::ServerTest {
  protected:
    ExtensionsCwsProcess() : ServerTest("cws") {}
};

TEST_F(ExtensionsCwsProcess, ThreeCarriersDecodeOnTheirLanes) {
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "cw", "freq_khz": 7030.6, "dbm": -70, "wpm": 15, "text": "CQ DE DL1ABC K"},
      {"kind": "cw", "freq_khz": 7030.9, "dbm": -75, "wpm": 18, "text": "VVV DE OK2XYZ"},
      {"kind": "cw", "freq_khz": 7031.4, "dbm": -72, "wpm": 22, "text": "QRZ DE G4ABC"}]})");
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = -1;
    std::string out = testutil::run_python("extensions/py/cws_ws.py",
                                           std::to_string(port) + " 7030 '600:CQ DE DL1ABC K' '900:VVV DE OK2XYZ' "
                                                                  "'1400:QRZ DE G4ABC'",
                                           150, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    std::cout << out;
}

// The receiver's test recording (ebook2cw, as a Sun audio file) in place of the channel's
// audio: its text on its lane, the progress bar rising, and the end reported.
TEST_F(ExtensionsCwsProcess, TestRecordingPlaysThroughTheLanes) {
    int rc = 0;
    testutil::run("command -v ebook2cw >/dev/null && command -v mpg123 >/dev/null && command -v sox >/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "ebook2cw, mpg123 or sox not installed";
    std::string dir = root + "/media/mmcblk0p1/config/samples";
    // Two calls: the first is on its lanes long before the second ends.
    std::string cmd = "mkdir -p " + dir + " && cd " + dir + " && echo 'TEST DE OK2XYZ TEST DE OK2XYZ' | HOME=" +
                      root + " ebook2cw -w 18 -f 800 -s 12000 -o t >/dev/null 2>&1 && mpg123 -q -w t.wav t0000.mp3 && " +
                      "sox t.wav -t au -e signed -b 16 CW.test.au && rm t.wav t0000.mp3";
    testutil::run(cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd;
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": []})");
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out = testutil::run_python("extensions/py/cws_ws.py", "--test " + std::to_string(port) + " 7030 '800:DE OK2XYZ'", 150, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    std::cout << out;
}

}  // namespace
