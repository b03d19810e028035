// The real server's HTTP endpoints on the simulated board against clients that use up
// what the server shares among them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

class RxAjaxHostileProcess : public testutil::ServerTest {
  protected:
    RxAjaxHostileProcess() : ServerTest("ajax-hostile") {}
};

// Monitor connections up to the task table's limit for clients, then S-meter readings by
// the hundred at once: each would be a task, and running out of tasks ends the process;
// they are answered busy and the server goes on.
TEST_F(RxAjaxHostileProcess, SmeterFloodAtTheTaskLimitIsAnsweredBusy) {
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = 0;
    std::string out = testutil::run_python("rx/py/hostile_ws.py", std::to_string(port) + " smeter_flood 4 100", 120, &rc);
    size_t at = out.find("monitors ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atoi(out.c_str() + at + 9), 20) << out;
    EXPECT_NE(out.find("400 x s-meter: all channels busy"), std::string::npos) << out;
    EXPECT_TRUE(server->running());
    EXPECT_FALSE(logged("no tasks available", 100)) << server->output();
}
