// Starting the web server: settings and their saved defaults, a busy port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "init/cfg.h"
#include "net/net.h"
#include "pkgs/mg/mg.h"
#include "tests/test_util.h"
#include "tests/web/web_test_util.h"
#include "web/web.h"

namespace {

// Each case runs in its own process: the server object and its listeners live for the
// life of a process.
TEST(WebStart, DefaultsAreSaved) {
    EXPECT_EXIT(
        {
            setenv("SONDREL_WEB_HOST", "127.0.0.1", 1);
            testutil::TempRoot root;
            root.write("/root/config/sondrel.json", "{}");
            root.write("/root/config/admin.json", "{\"port\": 0}");
            web_test_cfg_load(cfg);
            web_test_cfg_load(adm);
            webserver_test_reset();
            webserver_start(0);
            std::string saved = root.read("/root/config/admin.json");
            std::string bound = mg_get_option(webserver, "listening_port");
            bool ok = net.port == 0 && net.port_ext == 0 && net.port_http_local == 100 && !net.use_ssl &&
                      saved.find("\"port_http_local\"") != std::string::npos &&
                      saved.find("\"port_ext\"") != std::string::npos && bound.rfind("127.0.0.1:", 0) == 0 &&
                      atoi(bound.c_str() + 10) > 0;
            if (!ok) fprintf(stderr, "bound %s, saved %s\n", bound.c_str(), saved.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WebStart, BusyPortEndsTheProcess) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel picks a free port and getsockname below has to
    // tell which one.
    ASSERT_EQ(bind(fd, (sockaddr *) &a, sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *) &a, &len);
    int port = ntohs(a.sin_port);
    // gtest matches the pattern against stderr only, so dup2 sends stdout there as well. The
    // pattern takes any digits as the port, since the number changes from run to run.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            setenv("SONDREL_WEB_HOST", "127.0.0.1", 1);
            testutil::TempRoot root;
            root.write("/root/config/sondrel.json", "{}");
            root.write("/root/config/admin.json", "{\"port\": " + std::to_string(port) + "}");
            web_test_cfg_load(cfg);
            web_test_cfg_load(adm);
            webserver_test_reset();
            webserver_start(0);
        },
        testing::ExitedWithCode(255), "cannot bind to port .*network port\\(s\\) 127\\.0\\.0\\.1:[0-9]+ in use");
    // Closed only now, since the port has to stay taken while the child tries to bind it.
    close(fd);
}

}  // namespace
