// The label commands against the real server on the simulated board, with a python3
// WebSocket client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

const char *kLabels = "{\"dx\":[\n"
                      "[7000.00, \"AM\", \"Alpha\", \"\"],\n"
                      "[9500.00, \"AM\", \"Bravo two\", \"notes\"],\n"
                      "[14100.00, \"CW\", \"Charlie\", \"\", {\"T2\":1}]\n"
                      "]}\n";

class RxDxProcess : public testutil::ServerTest {
  protected:
    RxDxProcess() : ServerTest("dx-process") {}
};

TEST_F(RxDxProcess, LabelCommandsOverTheSockets) {
    write("/root/config/dx.json", kLabels);
    std::string sum = testutil::run("printf '%s' '[7000.00, \"AM\", \"Alpha\", \"\"][9500.00, \"AM\", \"Bravo two\", "
                                    "\"notes\"][14100.00, \"CW\", \"Charlie\", \"\", {\"T2\":1}]' | sha256sum");
    ASSERT_NO_FATAL_FAILURE(start({}, "127.0.0.1", {"DX: 3 label entries"}));
    int rc = -1;
    std::string out = testutil::run_python(
        "rx/py/dx_ws.py", std::to_string(port) + " " + sum.substr(0, 8) + " " + std::to_string(strlen(kLabels)), 60, &rc);
    if (rc != 0) server->drain(500);  // the log up to now, for the message
    EXPECT_EQ(rc, 0) << out << server->output();
}

}  // namespace
