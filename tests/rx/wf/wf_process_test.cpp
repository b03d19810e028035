// The waterfall against the real server on the simulated board, read by a python3
// websockets client: a carrier's level and skirt at every zoom, and a retune.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// On the max-zoom bin grid, so that it falls on an FFT bin at every zoom; the noise far
// below anything measured.
constexpr const char *kCarrierKhz = "15360", *kCarrierDbm = "-50";
const char *kScene = R"({"noise_dbm": -200, "signals": [{"kind": "carrier", "freq_khz": 15360, "dbm": -50}]})";

class RxWfProcess : public testutil::ServerTest {
  protected:
    RxWfProcess() : ServerTest("wf", {{"/sim/scene.json", kScene}}) {}
    int scenario(const std::string &name, std::string *out) {
        int rc = -1;
        *out = testutil::run_python("rx/py/wf_ws.py",
                                    std::to_string(port) + " " + name + " " + kCarrierKhz + " " + kCarrierDbm, 120, &rc);
        return rc;
    }
};

TEST_F(RxWfProcess, CarrierReadsItsLevelWithoutSkirtsAtEveryZoom) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("levels_and_skirts", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxWfProcess, RetuneLeavesNothingOfTheOldFrequency) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("retune", &out), 0) << out << server->output();
    std::cout << out;
}

}  // namespace
