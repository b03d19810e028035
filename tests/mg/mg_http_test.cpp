// HTTP side of the web server layer: replies, chunking, limits, cache validation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

// Granting MG_AUTH lets the request go on to MG_REQUEST. Any path other than /hello returns
// MG_FALSE, which the test below expects to come out as a 404.
int hello(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev != MG_REQUEST) return MG_FALSE;
    if (strcmp(mc->uri, "/hello") == 0) {
        mg_send_header(mc, "Content-Type", "text/plain");
        mg_printf_data(mc, "hello %s", mc->query_string ? mc->query_string : "");
        return MG_TRUE;
    }
    return MG_FALSE;
}

}  // namespace

TEST(MgHttp, ChunkedReplyAndUnhandled404) {
    Server s(hello);
    int port = testutil::free_port();
    ASSERT_EQ(s.listen("[::]:" + std::to_string(port)), nullptr);
    s.start();
    std::string out = testutil::run("curl -s -i --max-time 5 'http://127.0.0.1:" + std::to_string(port) + "/hello?x=1'");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    // curl removes the chunk framing from the body but, with -i, still prints the headers. The
    // text therefore follows the blank line directly, with no chunk size in between.
    EXPECT_NE(out.find("\r\n\r\nhello x=1"), std::string::npos) << out;
    out = testutil::run("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/nope");
    EXPECT_EQ(out, "404");
}
