// The real server process on the simulated board: its start-up binds the web port of
// the prepared root and serves the client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

TEST(WebFilesProcess, ServesThePreparedRoot) {
    char tmpl[] = "/tmp/sondrel-webproc-XXXXXX";
    std::string root = mkdtemp(tmpl);
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    std::string port = testutil::run(
        "python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"port\"])' " + root + "/root/config/admin.json");
    while (!port.empty() && port.back() == '\n') port.pop_back();
    ASSERT_FALSE(port.empty());

    testutil::ServerProcess server(root);
    std::string url = "http://127.0.0.1:" + port + "/";
    std::string body;
    bool up = testutil::wait_for(
        [&] {
            body = testutil::run("curl -s --max-time 2 " + url);
            return !body.empty();
        },
        20000);
    std::string status = testutil::run("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + url + "norva/admin");
    std::string listening = "webserver: listening on port " + port + "/" + port + " for HTTP connections";
    bool logged = server.wait_output(listening, 5000);
    std::string log = server.output();
    testutil::run("rm -rf " + root);
    ASSERT_TRUE(up) << log;
    EXPECT_NE(body.find("<script src=\"norva/norva.js\"></script>"), std::string::npos) << body;
    EXPECT_EQ(status, "200");
    EXPECT_TRUE(logged) << log;
}

}  // namespace
