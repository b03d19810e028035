// The HTTP endpoints against the real server on the simulated board, with python3 clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Each test starts the real server on a simulated board, then passes its port and host to a Python
// script whose exit status is the verdict. Settings go in with admin_set before start(), and the
// server's output is printed when a script fails.
const char *kScene = R"({"noise_dbm": -125, "signals": [{"kind": "carrier", "freq_khz": 10000, "dbm": -50},
    {"kind": "carrier", "freq_khz": 12000, "dbm": -80}]})";

class RxAjaxProcess : public testutil::ServerTest {
  protected:
    RxAjaxProcess() : ServerTest("ajax", {{"/sim/scene.json", kScene}}) {}
    // args: the scenario's name, then its own arguments (the server's address goes between).
    int scenario(const std::string &args, std::string *out) {
        // Without a space find gives npos; min cuts it to the length, so the second substr yields
        // an empty string instead of throwing.
        size_t sp = std::min(args.find(' '), args.size());
        int rc = -1;
        *out = testutil::run_python("rx/py/ajax_http.py",
                                    std::to_string(port) + " " + args.substr(0, sp) + " " + host + args.substr(sp), 120, &rc);
        return rc;
    }
};

TEST_F(RxAjaxProcess, LocalOnlyEndpointsBehindAProxy) {
    admin_set("{\"web_trusted_proxies\": \"127.0.0.1\"}");  // the proxy in front
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("proxy", &out), 0) << out << server->output();
}

TEST_F(RxAjaxProcess, SmeterReadsTheCarrierWhileOthersAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    // These figures repeat the carriers in kScene and must change with them.
    EXPECT_EQ(scenario("smeter_pending 10000 -50 12000 -80", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxAjaxProcess, SnrRecordOfTheFirstMeasurement) {
    admin_set("{\"admin_password\": \"snr-pass-4\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    // The measurement is requested first so that the script has a record to read.
    EXPECT_TRUE(testutil::snr_measure_now(port, "snr-pass-4"));
    std::string out;
    EXPECT_EQ(scenario("snr", &out), 0) << out << server->output();
    std::cout << out;
}

}  // namespace
