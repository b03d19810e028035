// The audio stream against the real server on the simulated board, with a python3
// websockets client that decodes the frames itself.
#include <gtest/gtest.h>

#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Starts a server on a scene of five signals and runs one named scenario of the python client
// against its port, taking the client's exit code as the verdict. The fixture's constructor hands
// the scene over as a file, so all tests share it. Each test must call start() before scenario().
const char *kScene = R"({"noise_dbm": -125, "signals": [
  {"kind": "am", "freq_khz": 9500, "dbm": -60, "tone_hz": 1000, "depth": 0.5},
  {"kind": "usb", "freq_khz": 14200, "dbm": -70, "tone_hz": 1200},
  {"kind": "lsb", "freq_khz": 7200, "dbm": -70, "tone_hz": 1500},
  {"kind": "nbfm", "freq_khz": 10300, "dbm": -45, "tone_hz": 1000, "dev_hz": 500},
  {"kind": "carrier", "freq_khz": 10000, "dbm": -40}]})";

class RxSndProcess : public testutil::ServerTest {
  protected:
    RxSndProcess() : ServerTest("snd", {{"/sim/scene.json", kScene}}) {}
    int scenario(const std::string &name, std::string *out) {
        // Starts as a failure, so a run that never sets it cannot pass as 0.
        int rc = -1;
        *out = testutil::run_python("rx/py/snd_ws.py", std::to_string(port) + " " + name, 120, &rc);
        return rc;
    }
};

TEST_F(RxSndProcess, EveryModeDemodulatesItsSignal) {
    // A fatal failure inside start() only returns from start(); the macro ends the test too, so no
    // client runs against a server that did not come up.
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    // The comparison runs before the message is built, so out is already filled when it is
    // printed.
    EXPECT_EQ(scenario("modes", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxSndProcess, TimeStampsAdvanceAndNarrowPassbandsReadTheLevel) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("stamps", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxSndProcess, AdpcmIqFramesAndSmeter) {
    // Made before start(), so the setting is in place when the server comes up.
    admin_set("{\"GPS_tstamp\": false}");
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("adpcm", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxSndProcess, NbfmSquelchFlag) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("squelch", &out), 0) << out << server->output();
}

TEST_F(RxSndProcess, KeepAlivesWithoutSetUpClose) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("timeouts", &out), 0) << out << server->output();
}

TEST_F(RxSndProcess, WaterfallLinesSpeedsZoomAndRange) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("waterfall", &out), 0) << out << server->output();
    std::cout << out;
}

}  // namespace
