// The real server process on the simulated board: its start-up binds the web port of
// the prepared root and serves the client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/test_util.h"

namespace {

TEST(WebFilesProcess, ServesThePreparedRoot) {
    char tmpl[] = "/tmp/sondrel-webproc-XXXXXX";
    std::string root = mkdtemp(tmpl);
    int rc = -1;
    testutil::run("bash " SONDREL_SOURCE_DIR "/scripts/prepare_sim_root.sh " + root + " >/dev/null", &rc);
    ASSERT_EQ(rc, 0);
    std::string port = testutil::run(
        "python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"port\"])' " + root + "/root/config/admin.json");
    while (!port.empty() && port.back() == '\n') port.pop_back();
    ASSERT_FALSE(port.empty());

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SONDREL_ROOT", root.c_str(), 1);
        setenv("SONDREL_BOARD", "sim", 1);
        std::string log = root + "/sondrel.log";
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        execl(SONDREL_BINARY, SONDREL_BINARY, (char *) nullptr);
        _exit(127);
    }
    std::string url = "http://127.0.0.1:" + port + "/";
    std::string body;
    bool up = testutil::wait_for(
        [&] {
            body = testutil::run("curl -s --max-time 2 " + url);
            return !body.empty();
        },
        20000);
    std::string status = testutil::run("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + url + "norva/admin");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string log = testutil::run("cat " + root + "/sondrel.log");
    testutil::run("rm -rf " + root);
    ASSERT_TRUE(up) << log;
    EXPECT_NE(body.find("<script src=\"norva/norva.js\"></script>"), std::string::npos) << body;
    EXPECT_EQ(status, "200");
    EXPECT_NE(log.find("webserver: listening on port " + port + "/" + port + " for HTTP connections"), std::string::npos)
        << log;
}

}  // namespace
