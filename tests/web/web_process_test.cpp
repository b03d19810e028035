// The real server process on the simulated board: its start-up binds the web port of
// the prepared root and serves the client.
#include <gtest/gtest.h>

#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

TEST(WebProcess, ServesThePreparedRoot) {
    testutil::TempRoot root;
    ASSERT_EQ(testutil::prepare_sim_root(root.dir()), 0);
    testutil::ServerProcess server(root.dir());
    int port = server.port();
    ASSERT_NE(port, 0) << server.output();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string body;
    bool up = testutil::wait_for(
        [&] {
            body = testutil::run("curl -s --max-time 2 " + url);
            return !body.empty();
        },
        20000);
    ASSERT_TRUE(up) << server.output();
    std::string status = testutil::run("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + url + "norva/admin");
    EXPECT_NE(body.find("<script src=\"norva/norva.js\"></script>"), std::string::npos) << body;
    EXPECT_EQ(status, "200");
    EXPECT_NE(server.output().find("webserver: listening on port 0/0 for HTTP connections"), std::string::npos)
        << server.output();
}

}  // namespace
