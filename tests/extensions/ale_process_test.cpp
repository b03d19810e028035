// The ALE 2G decoder on a generated call that the simulated board plays as an upper
// sideband, through the real server and a python3 websockets client; and a server whose
// test recording is missing.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/extensions/ale_signals.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class ExtensionsAleProcess : public testutil::ServerTest {
  protected:
    ExtensionsAleProcess() : ServerTest("ale") {}
};

// The board has no "ALE.test.12k.au": the server starts, says so, and decodes the air.
TEST_F(ExtensionsAleProcess, GeneratedCallOnTheAirDecodesThroughTheServer) {
    std::string path;
    ASSERT_FALSE(aletest::generate({"TO:BBB TO:BBB TO:BBB TIS:AAA", "TO:AAA TIS:BBB", "TO:BBB TIS:AAA"},
                                   "--base 750 --gap 0.8 --lead 1 --tail 3", &path)
                     .empty());
    testutil::run("cp " + path + " " + root + "/sim/ale.wav");
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "file", "freq_khz": 7102, "dbm": -70, "path": "ale.wav", "mod": "usb"}]})");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(logged("ALE_2G: no test recording"));
    int rc = -1;
    std::string out = testutil::run_python("extensions/py/ale_ws.py", std::to_string(port) + " 7102", 120, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    std::cout << out;
    EXPECT_TRUE(server->running());
}

}  // namespace
