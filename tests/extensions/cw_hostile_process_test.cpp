// The real server's CW decoder on the simulated board against clients that use up the
// task table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

class ExtensionsCwHostileProcess : public testutil::ServerTest {
  protected:
    ExtensionsCwHostileProcess() : ServerTest("cw-hostile") {}
};

// Listeners on every channel with an extension connection each, monitors up to the task
// table's limit for clients, then the CW decoder started on every channel: a decoder's task
// would take a slot kept for the server (running out of tasks ends the process); the
// server goes on.
TEST_F(ExtensionsCwHostileProcess, DecoderStartAtTheTaskLimitLeavesTheServerRunning) {
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = 0;
    std::string out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " cw_flood 8 3", 120, &rc);
    size_t at = out.find("monitors ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atoi(out.c_str() + at + 9), 20) << out;
    EXPECT_TRUE(logged("CW rx", 5000));
    EXPECT_TRUE(server->running());
    EXPECT_FALSE(logged("no tasks available", 100)) << server->output();
}
