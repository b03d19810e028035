// Starting the web server: settings and their saved defaults, a busy port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "init/cfg.h"
#include "net/net.h"
#include "tests/test_util.h"
#include "tests/web/web_test_util.h"
#include "web/web.h"

namespace {

// Each case runs in its own process: the server object and its listeners live for the
// life of a process.
TEST(WebFilesStart, DefaultsAreSaved) {
    EXPECT_EXIT(
        {
            testutil::TempRoot root;
            int port = testutil::free_port();
            root.write("/root/config/sondrel.json", "{}");
            root.write("/root/config/admin.json", "{\"port\": " + std::to_string(port) + "}");
            web_test_cfg_load(cfg);
            web_test_cfg_load(adm);
            webserver_test_reset();
            webserver_start(0);
            std::string saved = root.read("/root/config/admin.json");
            bool ok = net.port == port && net.port_ext == port && net.port_http_local == port + 100 &&
                      !net.use_ssl && saved.find("\"port_http_local\"") != std::string::npos &&
                      saved.find("\"port_ext\"") != std::string::npos;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WebFilesStart, BusyPortEndsTheProcess) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, (sockaddr *) &a, sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *) &a, &len);
    int port = ntohs(a.sin6_port);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            testutil::TempRoot root;
            root.write("/root/config/sondrel.json", "{}");
            root.write("/root/config/admin.json", "{\"port\": " + std::to_string(port) + "}");
            web_test_cfg_load(cfg);
            web_test_cfg_load(adm);
            webserver_test_reset();
            webserver_start(0);
        },
        testing::ExitedWithCode(255), "cannot bind to port .*network port\\(s\\) \\[::\\]:[0-9]+ in use");
    close(fd);
}

}  // namespace
