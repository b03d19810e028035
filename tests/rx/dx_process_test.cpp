// The label commands against the real server on the simulated board, with a python3
// WebSocket client.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Runs the whole label path from outside: a three-entry dx.json goes into a throwaway server root,
// the server is started on it, and a Python client is given the port, a checksum prefix and the
// file's length to check against. The script's exit code is the verdict, and its output is shown
// with the server's log on failure.
const char *kLabels = "{\"dx\":[\n"
                      "[7000.00, \"AM\", \"Alpha\", \"\"],\n"
                      "[9500.00, \"AM\", \"Bravo two\", \"notes\"],\n"
                      "[14100.00, \"CW\", \"Charlie\", \"\", {\"T2\":1}]\n"
                      "]}\n";

TEST(RxDxProcess, LabelCommandsOverTheSockets) {
    std::string root = testutil::make_temp_dir("dx-process");
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    std::ofstream(root + "/root/config/dx.json") << kLabels;
    // The digest covers the three entries back to back, without the commas, newlines or outer
    // object of the file. printf '%s' adds no newline, which would change it.
    std::string sum = testutil::run("printf '%s' '[7000.00, \"AM\", \"Alpha\", \"\"][9500.00, \"AM\", \"Bravo two\", "
                                    "\"notes\"][14100.00, \"CW\", \"Charlie\", \"\", {\"T2\":1}]' | sha256sum");
    testutil::ServerProcess server(root);
    ASSERT_TRUE(server.wait_output("DX: 3 label entries", 20000)) << server.output();
    int port = server.port();
    ASSERT_GT(port, 0);
    int rc = -1;
    std::string out = testutil::run("timeout 60 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                        "/tests/rx/py/dx_ws.py " + std::to_string(port) + " " + sum.substr(0, 8) +
                                        " " + std::to_string(strlen(kLabels)) + " 2>&1",
                                    &rc);
    if (rc != 0) server.wait_output("\x01drain\x01", 500);  // the log up to now, for the message
    EXPECT_EQ(rc, 0) << out << server.output();
    testutil::run("rm -rf '" + root + "'");
}

}  // namespace
