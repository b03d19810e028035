// The FT8 extension in the real server, driven through a listener's SND and EXT sockets with
// the panel's commands (a python3 websockets client): a scene recording met at a slot
// boundary, and the receiver's test recording played from the next slot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/extensions/ft8_util.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

const char *kWant = "'CQ K1ABC FN42' 'CQ DL1ABC JO62' 'W9XYZ K1ABC -11' 'CQ OK2XYZ JN79' 'G4ABC VK2DEF QF56'";

class ExtensionsFt8Process : public testutil::ServerTest {
  protected:
    ExtensionsFt8Process() : ServerTest("ft8") {}
    void SetUp() override {
        if (!ft8test::have("ft8sim")) GTEST_SKIP() << "wsjtx's ft8sim not installed";
        ServerTest::SetUp();
    }
    void TearDown() override {
        unsetenv("SONDREL_FT8_UTC");
        ServerTest::TearDown();
    }
    void make(const std::string &out, bool wav) {
        int rc = 0;
        testutil::run("mkdir -p \"$(dirname " + out + ")\" && /usr/bin/python3 " + testutil::source_dir() +
                          "/tools/make_ft8_test.py " + out + (wav ? " --wav" : ""),
                      &rc);
        ASSERT_EQ(rc, 0) << out;
    }
};

TEST_F(ExtensionsFt8Process, SceneRecordingDecodesFromTheSlotBoundary) {
    ASSERT_NO_FATAL_FAILURE(make(root + "/sim/ft8.wav", true));
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "file", "freq_khz": 14074, "dbm": -75, "path": "ft8.wav", "mod": "usb"}]})");
    // The recording's first sample, when the board starts, is a slot's first.
    setenv("SONDREL_FT8_UTC", "1798804800", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = -1;
    // A restless client first: starts, switches and closes in quick turns leave a working decoder.
    std::string out =
        testutil::run_python("extensions/py/ft8_ws.py", "--churn 30 " + std::to_string(port) + " 14074 " + kWant, 290, &rc);
    server->drain(200);
    EXPECT_EQ(rc, 0) << out << server->output();
    EXPECT_TRUE(server->running());
    std::cout << out;
    // DT reads what the recording's stations sent (0.0, 0.1, 0.0, 0.2, 0.0 s).
    const std::pair<const char *, double> sent[] = {
        {"CQ K1ABC FN42", 0.0}, {"CQ DL1ABC JO62", 0.1}, {"W9XYZ K1ABC -11", 0.0}, {"CQ OK2XYZ JN79", 0.2}};
    double sum = 0;
    int n = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, 6, "line: ") || l.find(" FT8 decoded") != std::string::npos) continue;
        std::string plain = std::regex_replace(l, std::regex("<[^>]*>|\x1b\\[[0-9;]*m"), "");
        for (auto &[msg, dt] : sent) {
            std::istringstream f(plain.substr(6));
            std::string utc, snr;
            double got;
            if (plain.find(msg) == std::string::npos || !(f >> utc >> snr >> got)) continue;
            EXPECT_NEAR(got, dt, 0.25) << l;
            sum += got - dt, n++;
        }
    }
    ASSERT_GE(n, 4) << out;
    // The slot clock is read when a block reaches the decoder, a few tens of ms late at times
    // (and more on a machine loaded past its cores, where the mean is only reported).
    std::string busy = testutil::busy_machine();
    if (!busy.empty() && std::abs(sum / n) > 0.15)
        printf("%s\nmean DT error %.2f s\n", busy.c_str(), sum / n);
    else
        EXPECT_NEAR(sum / n, 0.0, 0.15) << out;
}

TEST_F(ExtensionsFt8Process, TestRecordingPlaysFromTheNextSlot) {
    ASSERT_NO_FATAL_FAILURE(make(root + "/media/mmcblk0p1/config/samples/FT8.test.au", false));
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": []})");
    // The next slot begins 4 s after the start, when the client has asked for the recording
    // (a later request waits one slot more).
    setenv("SONDREL_FT8_UTC", "1798804796", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(server->wait_output("FT8: off=32 size=360032"));
    int rc = -1;
    std::string out = testutil::run_python("extensions/py/ft8_ws.py", "--test " + std::to_string(port) + " 14074 " + kWant, 240, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    std::cout << out;
}

}  // namespace
