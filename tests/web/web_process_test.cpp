// The real server process on the simulated board: its start-up binds the web port of
// the prepared root and serves the client.
#include <gtest/gtest.h>

#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class WebProcess : public testutil::ServerTest {
  protected:
    WebProcess() : ServerTest("root") {}
};

TEST_F(WebProcess, ServesThePreparedRoot) {
    ASSERT_NO_FATAL_FAILURE(start({}, "127.0.0.1", {}));
    std::string body;
    bool up = testutil::wait_for(
        [&] {
            body = get("/", 2);
            return !body.empty();
        },
        20000);
    ASSERT_TRUE(up) << server->output();
    std::string status = testutil::http_status(url("/norva/admin"), 2);
    EXPECT_NE(body.find("<script src=\"norva/norva.js\"></script>"), std::string::npos) << body;
    EXPECT_EQ(status, "200");
    EXPECT_NE(server->output().find("webserver: listening on port 0/0 for HTTP connections"), std::string::npos)
        << server->output();
}

}  // namespace
