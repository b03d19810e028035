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

}  // namespace
