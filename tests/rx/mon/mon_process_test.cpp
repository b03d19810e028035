// The monitor stream of the real server on the simulated board, with python3 websockets
// clients: camping on the one busy channel and the waiting queue.
#include <gtest/gtest.h>

#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class RxMonProcess : public testutil::ServerTest {
  protected:
    RxMonProcess() : ServerTest("mon") {}
};

TEST_F(RxMonProcess, CampersAndQueueOnABusyChannel) {
    write("/sim/fpga.json", "{\"rx_chans\": 1, \"wf_chans\": 1}\n");
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = -1;
    std::string out = testutil::run_python("rx/py/mon_ws.py", std::to_string(port), 90, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    EXPECT_NE(out.find("fails: 0"), std::string::npos) << out;
}

}  // namespace
