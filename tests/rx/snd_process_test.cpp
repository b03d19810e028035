// The audio stream against the real server on the simulated board, with a python3
// websockets client that decodes the frames itself.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Starts a real server process for each test and lets a Python client judge what it sends while
// the simulated board plays the scene defined here. The fixture builds a temporary root holding
// the scene; start() then edits the settings, launches the server and stores its port. scenario()
// passes that port to the client, so a test has to call start() first. A test passes when the
// client exits with 0, and on failure its output and the server's log are shown together.
const char *kScene = R"({"noise_dbm": -125, "signals": [
  {"kind": "am", "freq_khz": 9500, "dbm": -60, "tone_hz": 1000, "depth": 0.5},
  {"kind": "usb", "freq_khz": 14200, "dbm": -70, "tone_hz": 1200},
  {"kind": "lsb", "freq_khz": 7200, "dbm": -70, "tone_hz": 1500},
  {"kind": "nbfm", "freq_khz": 10300, "dbm": -45, "tone_hz": 1000, "dev_hz": 500},
  {"kind": "carrier", "freq_khz": 10000, "dbm": -40}]})";

class RxSndProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/sondrel-snd-XXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(testutil::prepare_sim_root(root), 0);
        std::ofstream(root + "/sim/scene.json") << kScene;
    }
    // Admin settings merged into admin.json, then the server started.
    void start(const std::string &admin_json = "{}") {
        // update() merges the top level only: a nested object given here replaces the old one
        // whole. The settings reach the shell inside single quotes, so admin_json must not contain
        // one.
        std::string py = "import json,sys; p=sys.argv[1]; d=json.load(open(p)); d.update(json.loads(sys.argv[2])); "
                         "json.dump(d, open(p,'w'))";
        testutil::run("/usr/bin/python3 -c \"" + py + "\" " + root + "/root/config/admin.json '" + admin_json + "'");
        server = std::make_unique<testutil::ServerProcess>(root);
        ASSERT_TRUE(server->wait_output("test_webserver_prio", 20000)) << server->output();
        port = server->port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        // The server object goes first, so that its root directory is not deleted under it.
        server.reset();
        testutil::run("rm -rf " + root);
    }
    int scenario(const std::string &name, std::string *out) {
        // A client that hangs is ended after 120 s and timeout then returns 124, so a hang fails
        // the test like any other non-zero result.
        int rc = -1;
        *out = testutil::run("timeout 120 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) + "/tests/rx/py/snd_ws.py " +
                                 std::to_string(port) + " " + name + " 2>&1",
                             &rc);
        return rc;
    }
    std::string root;
    int port = 0;
    std::unique_ptr<testutil::ServerProcess> server;
};

TEST_F(RxSndProcess, EveryModeDemodulatesItsSignal) {
    start();
    std::string out;
    EXPECT_EQ(scenario("modes", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxSndProcess, AdpcmIqFramesAndSmeter) {
    start("{\"GPS_tstamp\": false}");
    std::string out;
    EXPECT_EQ(scenario("adpcm", &out), 0) << out << server->output();
    std::cout << out;
}

TEST_F(RxSndProcess, NbfmSquelchFlag) {
    start();
    std::string out;
    EXPECT_EQ(scenario("squelch", &out), 0) << out << server->output();
}

TEST_F(RxSndProcess, KeepAlivesWithoutSetUpClose) {
    start();
    std::string out;
    EXPECT_EQ(scenario("timeouts", &out), 0) << out << server->output();
}

TEST_F(RxSndProcess, WaterfallLinesSpeedsZoomAndRange) {
    start();
    std::string out;
    EXPECT_EQ(scenario("waterfall", &out), 0) << out << server->output();
    std::cout << out;
}

}  // namespace
