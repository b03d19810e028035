// The HTTP endpoints against the real server on the simulated board, with python3 clients.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

const char *kScene = R"({"noise_dbm": -125, "signals": [{"kind": "carrier", "freq_khz": 10000, "dbm": -50},
    {"kind": "carrier", "freq_khz": 12000, "dbm": -80}]})";

class RxAjaxProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sondrel-ajax-XXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(testutil::prepare_sim_root(root), 0);
        std::ofstream(root + "/sim/scene.json") << kScene;
    }
    void start(const std::string &host = "127.0.0.1") {
        host_ = host;
        server = std::make_unique<testutil::ServerProcess>(root, std::vector<std::string>{}, host);
        ASSERT_TRUE(server->wait_output("test_webserver_prio", 20000)) << server->output();
        port = server->port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        server.reset();
        testutil::run("rm -rf " + root);
    }
    int scenario(const std::string &args, std::string *out) {
        int rc = -1;
        *out = testutil::run("timeout 120 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                 "/tests/rx/py/ajax_http.py " + std::to_string(port) + " " + args.substr(0, args.find(' ')) + " " + host_ + args.substr(args.find(' ') == std::string::npos ? args.size() : args.find(' ')) + " 2>&1",
                             &rc);
        return rc;
    }
    std::string root, host_;
    int port = 0;
    std::unique_ptr<testutil::ServerProcess> server;
};

TEST_F(RxAjaxProcess, LocalOnlyEndpointsBehindAProxy) {
    start();
    std::string out;
    EXPECT_EQ(scenario("proxy", &out), 0) << out << server->output();
}

TEST_F(RxAjaxProcess, SmeterReadsTheCarrierWhileOthersAreAnswered) {
    start();
    std::string out;
    EXPECT_EQ(scenario("smeter_pending 10000 -50 12000 -80", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxAjaxProcess, SnrRecordOfTheFirstMeasurement) {
    start();
    std::string out;
    EXPECT_EQ(scenario("snr", &out), 0) << out << server->output();
    std::cout << out;
}

}  // namespace
