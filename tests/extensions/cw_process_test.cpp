// The CW decoder on a keyed carrier of the simulated board, through the real server and a
// python3 websockets client on the listener's SND and EXT sockets.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class ExtensionsCwProcess : public testutil::ServerTest {
  protected:
    ExtensionsCwProcess() : ServerTest("cw") {}
    // Listens at khz for the text; the client's output is shown.
    void decode(const std::string &khz, const std::string &text) {
        ASSERT_NO_FATAL_FAILURE(start());
        int rc = -1;
        std::string out =
            testutil::run_python("extensions/py/cw_ws.py", std::to_string(port) + " " + khz + " '" + text + "'", 120, &rc);
        EXPECT_EQ(rc, 0) << out << server->output();
        std::cout << out;
    }
};

TEST_F(ExtensionsCwProcess, SimulatedCwSignalDecodesThroughTheServer) {
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "cw", "freq_khz": 7030, "dbm": -70, "wpm": 20, "text": "CQ DE DL1ABC K"}]})");
    decode("7030", "CQ DE DL1ABC K");
}

// An ebook2cw recording on the air: the scene plays it as the audio of an upper sideband
// whose carrier is 700 Hz below the tone's own frequency. It begins with a few seconds of
// silence, so that the listener, tuned by then, hears both calls of its first pass.
TEST_F(ExtensionsCwProcess, EbookRecordingOnTheAirDecodesThroughTheServer) {
    int rc = 0;
    testutil::run("command -v ebook2cw >/dev/null && command -v mpg123 >/dev/null && command -v sox >/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "ebook2cw, mpg123 or sox not installed";
    std::string cmd = "cd " + root + "/sim && echo 'CQ DE DL1ABC K CQ DE DL1ABC K' | HOME=" + root +
                      " ebook2cw -w 20 -f 700 -s 12000 -o rec >/dev/null 2>&1 && mpg123 -q -w text.wav rec0000.mp3 && "
                      "sox text.wav rec.wav pad 2.5 0";
    testutil::run(cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd;
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "file", "freq_khz": 7030, "dbm": -70, "path": "rec.wav", "mod": "usb"}]})");
    decode("7030.7", "CQ DE DL1ABC K");
}

}  // namespace
