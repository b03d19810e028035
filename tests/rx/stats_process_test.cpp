// CAT output of the real server on the simulated board, into a socat pseudo-terminal pair.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

TEST(RxStatsProcess, CatLineWhenAListenerTunes) {
    if (testutil::run("command -v socat").empty()) GTEST_SKIP() << "socat is not installed";
    char tmpl[] = "/tmp/sondrel-cat-XXXXXX";
    std::string root = mkdtemp(tmpl);
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    testutil::run("mkdir -p " + root + "/dev");
    pid_t socat = fork();
    if (socat == 0) {
        std::string a = "pty,raw,echo=0,link=" + root + "/dev/ttyCAT0", b = "pty,raw,echo=0,link=" + root + "/cat_peer";
        execlp("socat", "socat", a.c_str(), b.c_str(), (char *) nullptr);
        _exit(127);
    }
    ASSERT_TRUE(testutil::wait_for([&] { return access((root + "/cat_peer").c_str(), F_OK) == 0 &&
                                                access((root + "/dev/ttyCAT0").c_str(), F_OK) == 0; }, 5000));
    std::string py = "import json,sys; p=sys.argv[1]; d=json.load(open(p)); d['CAT_baud']=1; "
                     "d['CAT_port']='/dev/ttyCAT0'; json.dump(d, open(p,'w'))";
    testutil::run("/usr/bin/python3 -c \"" + py + "\" " + root + "/root/config/sondrel.json");
    {
        testutil::ServerProcess server(root);
        int port = server.port();
        ASSERT_GT(port, 0) << server.output();
        EXPECT_TRUE(server.wait_output("CAT /dev/ttyCAT0 115200 baud", 10000)) << server.output();
        int rc = -1;
        std::string out = testutil::run("timeout 60 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                            "/tests/rx/py/stats_cat.py " + std::to_string(port) + " " + root +
                                            "/cat_peer 7200 2>&1",
                                        &rc);
        EXPECT_EQ(rc, 0) << out << server.output();
        EXPECT_EQ(out, "b'FA00007200000;\\n'\n");
    }
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    testutil::run("rm -rf " + root);
}

TEST(RxStatsProcess, TrafficOfAListenersStreams) {
    char tmpl[] = "/tmp/sondrel-traffic-XXXXXX";
    std::string root = mkdtemp(tmpl);
    ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    {
        testutil::ServerProcess server(root);
        int port = server.port();
        ASSERT_GT(port, 0) << server.output();
        int rc = -1;
        std::string out = testutil::run("timeout 60 /usr/bin/python3 " + std::string(SONDREL_SOURCE_DIR) +
                                            "/tests/rx/py/stats_ws.py " + std::to_string(port) + " 2>&1",
                                        &rc);
        EXPECT_EQ(rc, 0) << out << server.output();
        std::cout << out;
    }
    testutil::run("rm -rf " + root);
}

}  // namespace
