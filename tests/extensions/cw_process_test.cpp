// The CW decoder on a keyed carrier of the simulated board, through the real server and a
// python3 websockets client on the listener's SND and EXT sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

TEST(ExtensionsCwProcess, SimulatedCwSignalDecodesThroughTheServer) {
    char tmpl[] = "/tmp/sondrel-cw-XXXXXX";
    std::string root = mkdtemp(tmpl);
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    std::ofstream(root + "/sim/scene.json") << R"({"noise_dbm": -125, "signals": [
      {"kind": "cw", "freq_khz": 7030, "dbm": -70, "wpm": 20, "text": "CQ DE DL1ABC K"}]})";
    {
        testutil::ServerProcess server(root);
        ASSERT_TRUE(server.wait_output("test_webserver_prio", 20000)) << server.output();
        int rc = -1;
        std::string out = testutil::run("timeout 90 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                            "/tests/extensions/py/cw_ws.py " + std::to_string(server.port()) +
                                            " 7030 'CQ DE DL1ABC K' 2>&1",
                                        &rc);
        EXPECT_EQ(rc, 0) << out << server.output();
        std::cout << out;
    }
    testutil::run("rm -rf " + root);
}

}  // namespace
