// The monitor stream of the real server on the simulated board, with python3 websockets
// clients: camping on the one busy channel and the waiting queue.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

TEST(RxMonProcess, CampersAndQueueOnABusyChannel) {
    std::string root = testutil::make_temp_dir("mon");
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    std::ofstream(root + "/sim/fpga.json") << "{\"rx_chans\": 1, \"wf_chans\": 1}\n";
    testutil::ServerProcess server(root);
    ASSERT_TRUE(server.wait_output("test_webserver_prio", 20000)) << server.output();
    int port = server.port();
    ASSERT_GT(port, 0);
    int rc = -1;
    std::string out = testutil::run("timeout 90 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                        "/tests/rx/py/mon_ws.py " + std::to_string(port) + " 2>&1",
                                    &rc);
    EXPECT_EQ(rc, 0) << out << server.output();
    EXPECT_NE(out.find("fails: 0"), std::string::npos) << out;
}

}  // namespace
