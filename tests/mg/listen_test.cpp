// The listening list: its parser alone, and binding it (log lines, busy ports).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkgs/mg/mg_listen.h"
#include "tests/mg/mg_fixture.h"

using namespace mgtest;

// Each row holds a list with a single entry, so the parser must return one element even for input
// it refuses. For a refused row only ssl and ok are compared; the loop moves on before host, port,
// cert and shown, so those columns carry no expectation there.
TEST(MgListen, ParsesEntries) {
    struct row_t {
        const char *list;
        bool ssl, ok;
        const char *host;
        int port;
        const char *cert, *shown;
    } rows[] = {
        {"[::]:8073", false, true, "::", 8073, "", "[::]:8073"},
        {"127.0.0.1:8073", false, true, "127.0.0.1", 8073, "", "127.0.0.1:8073"},
        {"8073", false, true, "", 8073, "", "8073"},
        {" ssl://[::]:8073:/root/config/cert.pem ", true, true, "::", 8073, "/root/config/cert.pem", "[::]:8073"},
        {"ssl://8073:c.pem", true, true, "", 8073, "c.pem", "8073"},
        {"[::]:65536", false, false, "::", 0, "", "[::]:65536"},
        {"[::]:99999999999", false, false, "::", 0, "", "[::]:99999999999"},
        {"[::]:", false, false, "::", 0, "", "[::]:"},
        {"[::8073", false, false, "", 0, "", "[::8073"},
        {"host", false, false, "", 0, "", "host"},
        {"[::]:80x", false, false, "::", 80, "", "[::]:80x"},
    };
    for (const row_t &r : rows) {
        std::vector<mg_listen_entry> v = mg_listen_parse(r.list);
        ASSERT_EQ(v.size(), 1u) << r.list;
        EXPECT_EQ(v[0].ssl, r.ssl) << r.list;
        EXPECT_EQ(v[0].ok, r.ok) << r.list;
        if (!r.ok) continue;
        EXPECT_EQ(v[0].host, r.host) << r.list;
        EXPECT_EQ(v[0].port, r.port) << r.list;
        EXPECT_EQ(v[0].cert, r.cert) << r.list;
        EXPECT_EQ(v[0].shown, r.shown) << r.list;
    }
    // Blank pieces between commas produce no entry. This list splits into five pieces, of which
    // the second is a space and the fourth is empty, so ports 1, 2 and 3 end up at indexes 0, 1
    // and 2.
    std::vector<mg_listen_entry> v = mg_listen_parse("[::]:1, ,ssl://[::]:2:c.pem,,3");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].port, 2);
    EXPECT_EQ(v[2].port, 3);
    EXPECT_TRUE(mg_listen_parse("").empty());
    EXPECT_TRUE(mg_listen_parse(nullptr).empty());
}

TEST(MgListen, OptionsAndBusyPort) {
    Server a, b;
    EXPECT_STREQ(mg_set_option(a.srv(), "no_such", "1"), "No such option");
    EXPECT_STREQ(mg_get_option(a.srv(), "enable_directory_listing"), "yes");
    log_mark();
    int port = a.listen_local();
    ASSERT_GT(port, 0);
    std::string entry = "127.0.0.1:" + std::to_string(port);
    // The log line names the entry as it was asked for, with port 0, while the option read back
    // below holds the port the system picked.
    EXPECT_EQ(log_count("webserver: OK, port 127.0.0.1:0"), 1);
    EXPECT_STREQ(mg_get_option(a.srv(), "listening_port"), entry.c_str());
    EXPECT_STREQ(b.listen(entry), "Cannot bind to port");
    EXPECT_EQ(log_count("webserver: cannot bind to port " + entry), 1);
    // Entries before the busy one stay bound.
    Server c;
    EXPECT_STREQ(c.listen("127.0.0.1:0," + entry), "Cannot bind to port");
    std::vector<int> bound = c.ports();
    ASSERT_EQ(bound.size(), 1u);
    // No polling thread runs for this server. The kernel completes the handshake for a listening
    // socket by itself, so a successful connect is enough to show that the first entry is still
    // bound.
    int fd = tcp_connect(bound[0]);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}
