// The real server on the simulated board while one address holds hundreds of connections
// that never complete: a listener from another address still gets the page and its audio.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

class WebLockoutProcessTimed : public testutil::ServerTest {
  protected:
    WebLockoutProcessTimed() : ServerTest("lockout") {}
};

// 600 slow requests and 256 silent WebSockets from 127.0.0.2, each reopened when the
// server closes it. Before, they filled the 256 places and the listener was shut out.
// The goals (the page under 1 s, audio under 2 s) are timed: this test runs in the serial pass.
TEST_F(WebLockoutProcessTimed, ListenerHeardUnderSlowAndSilentFlood) {
    ASSERT_NO_FATAL_FAILURE(start());
    int rc = 0;
    std::string out = testutil::run_python("web/py/lockout.py", std::to_string(port) + " 600 256 6 2.0", 90, &rc);
    EXPECT_EQ(rc, 0) << out;
    size_t at = out.find("LOCKOUT page");
    ASSERT_NE(at, std::string::npos) << out;
    printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
    EXPECT_TRUE(server->running());
}
