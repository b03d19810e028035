// CAT output of the real server on the simulated board, into a socat pseudo-terminal pair.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Checks two outputs of a running server through Python client scripts: the CAT line sent when a
// listener tunes, and the traffic figures. For CAT, a forked socat joins two pseudo-terminals; the
// server is configured to write to one and the script reads the other. The fixture keeps the
// child's pid so that teardown ends it even when an assertion leaves the test early.
class RxStatsProcess : public testutil::ServerTest {
  protected:
    RxStatsProcess() : ServerTest("stats") {}
    void TearDown() override {
        server.reset();
        // The test for a positive pid matters: kill() with -1 would signal every process the user
        // may signal.
        if (socat > 0) {
            kill(socat, SIGTERM);
            waitpid(socat, nullptr, 0);
        }
        ServerTest::TearDown();
    }
    pid_t socat = -1;  // the pseudo-terminal pair, when started
};

TEST_F(RxStatsProcess, CatLineWhenAListenerTunes) {
    if (testutil::run("command -v socat").empty()) GTEST_SKIP() << "socat is not installed";
    testutil::run("mkdir -p " + root + "/dev");
    socat = fork();
    if (socat == 0) {
        std::string a = "pty,raw,echo=0,link=" + root + "/dev/ttyCAT0", b = "pty,raw,echo=0,link=" + root + "/cat_peer";
        execlp("socat", "socat", a.c_str(), b.c_str(), (char *) nullptr);
        // Reached only when execlp() fails; _exit() keeps the child from running the test
        // program's exit handlers.
        _exit(127);
    }
    ASSERT_TRUE(testutil::wait_for([&] { return exists("/cat_peer") && exists("/dev/ttyCAT0"); }, 5000));
    set_json("/root/config/sondrel.json", "{\"CAT_baud\": 1, \"CAT_port\": \"/dev/ttyCAT0\"}");
    ASSERT_NO_FATAL_FAILURE(start({}, "127.0.0.1", {}));
    EXPECT_TRUE(server->wait_output("CAT /dev/ttyCAT0 115200 baud", 10000)) << server->output();
    int rc = -1;
    std::string out =
        testutil::run_python("rx/py/stats_cat.py", std::to_string(port) + " " + root + "/cat_peer 7200", 60, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    // 7200 kHz is sent as 7200000 Hz padded to eleven digits. The script prints a Python bytes
    // value, so the first \n is two visible characters.
    EXPECT_EQ(out, "b'FA00007200000;\\n'\n");
}

TEST_F(RxStatsProcess, TrafficOfAListenersStreams) {
    ASSERT_NO_FATAL_FAILURE(start({}, "127.0.0.1", {}));
    int rc = -1;
    std::string out = testutil::run_python("rx/py/stats_ws.py", std::to_string(port), 60, &rc);
    EXPECT_EQ(rc, 0) << out << server->output();
    std::cout << out;
}

}  // namespace
