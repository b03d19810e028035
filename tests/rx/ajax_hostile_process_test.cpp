// The real server's HTTP endpoints on the simulated board against clients that use up
// what the server shares among them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

// Monitor connections up to the task table's limit for clients, then S-meter readings by
// the hundred at once: each would be a task, and running out of tasks ends the process;
// they are answered busy and the server goes on.
TEST(RxAjaxHostileProcess, SmeterFloodAtTheTaskLimitIsAnsweredBusy) {
    std::string root = testutil::make_temp_dir("ajax-hostile");
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    {
        testutil::ServerProcess server(root);
        int port = server.port();
        ASSERT_NE(port, 0) << server.output();
        ASSERT_TRUE(server.wait_output("test_webserver_prio", 20000)) << server.output();
        std::string out = testutil::run("timeout 120 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                        "/tests/rx/py/hostile_ws.py " + std::to_string(port) + " smeter_flood 4 100 2>&1");
        size_t at = out.find("monitors ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GT(atoi(out.c_str() + at + 9), 20) << out;
        EXPECT_NE(out.find("400 x s-meter: all channels busy"), std::string::npos) << out;
        EXPECT_TRUE(server.running());
        EXPECT_FALSE(server.wait_output("no tasks available", 100)) << server.output();
    }
    testutil::run("rm -rf '" + root + "'");
}
