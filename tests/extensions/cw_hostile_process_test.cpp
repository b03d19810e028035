// The real server's CW decoder on the simulated board against clients that use up the
// task table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

// Listeners on every channel with an extension connection each, monitors up to the task
// table's limit for clients, then the CW decoder started on every channel: a decoder's task
// would take a slot kept for the server (running out of tasks ends the process); the
// server goes on.
TEST(ExtensionsCwHostileProcess, DecoderStartAtTheTaskLimitLeavesTheServerRunning) {
    std::string root = testutil::make_temp_dir("cw-hostile");
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    {
        testutil::ServerProcess server(root);
        int port = server.port();
        ASSERT_NE(port, 0) << server.output();
        ASSERT_TRUE(server.wait_output("test_webserver_prio", 20000)) << server.output();
        std::string out = testutil::run("timeout 120 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                        "/tests/rx/py/hostile_ws.py " + std::to_string(port) + " cw_flood 8 3 2>&1");
        size_t at = out.find("monitors ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GT(atoi(out.c_str() + at + 9), 20) << out;
        EXPECT_TRUE(server.wait_output("CW rx", 5000));
        EXPECT_TRUE(server.running());
        EXPECT_FALSE(server.wait_output("no tasks available", 100)) << server.output();
    }
    testutil::run("rm -rf '" + root + "'");
}
