// HTTP side of the web server layer: replies, chunking, limits, cache validation, ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

#include "init/globals.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

const s64 kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The array holds ten characters and a terminator, so sizeof(kBody) - 1 = 10 is the length
// wherever the body is announced or sent.
const char kBody[] = "0123456789";

// The handler counts here while the test thread reads, hence the atomics. cache_results goes up
// for each MG_CACHE_RESULT, cache_not_modified only when the layer has decided for 304.
std::atomic<int> cache_results, cache_not_modified;
// The connection that last asked for /reply64k or /ref64k, kept so that the test thread can query
// its send backlog.
std::atomic<web_conn *> last_mc;

int hello(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev != MG_REQUEST) return MG_FALSE;
    // query_string may be null when the target has no query, and %s must not be given a null
    // pointer.
    mg_printf_data(mc, "hello %s", mc->query_string ? mc->query_string : "");
    return MG_TRUE;
}

// Bytes sent from where they are: each piece names itself when released.
std::atomic<int> released;
std::mutex released_mu;
// Guarded by released_mu. The list is not cleared between tests, so tests that count by name need
// names no other test uses.
std::vector<std::string> released_names;
void release_piece(void *arg) {
    std::lock_guard<std::mutex> g(released_mu);
    released_names.push_back((const char *) arg);
    // Raised after the name is stored: a test that has seen released == 2 will find both names in
    // the list.
    released++;
}
int released_count(const std::string &name) {
    std::lock_guard<std::mutex> g(released_mu);
    return (int) std::count(released_names.begin(), released_names.end(), name);
}
// Built on first use and kept until the process ends, because mg_send_data_ref sends from this
// very memory. The letters step by 7 modulo 26 (a, h, o, v, c, ...), so bytes that are lost,
// repeated or swapped change the text.
const std::string &ref_big() {
    static std::string b = [] {
        std::string x(100000, '\0');
        for (size_t i = 0; i < x.size(); i++) x[i] = (char) ('a' + (i * 7) % 26);
        return x;
    }();
    return b;
}
const std::string &ref_huge() {
    static const std::string h(8 << 20, 'h');  // more than the sockets hold
    return h;
}

// The reference routes test the event together with the path, because cache events arrive with the
// same uri and must fall through to the branches below. Authorization is granted first, for every
// path.
int handler(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev == MG_REQUEST && strcmp(mc->uri, "/ref") == 0) {
        // Copied and referenced pieces in one reply, in order.
        const std::string &big = ref_big();
        // The four pieces add up to 1 + 100000 + 1 + 4 = 100006 bytes. The sum has to match what
        // is sent, or the client would wait for more or take the surplus for the next reply.
        mg_send_header(mc, "Content-Length", std::to_string(1 + big.size() + 1 + 4).c_str());
        mg_send_data(mc, "A", 1);
        mg_send_data_ref(mc, big.data(), big.size(), release_piece, (void *) "big");
        mg_send_data(mc, "B", 1);
        mg_send_data_ref(mc, "tail", 4, release_piece, (void *) "tail");
        return MG_TRUE;
    }
    if (ev == MG_REQUEST && strcmp(mc->uri, "/refchunk") == 0) {
        mg_send_data_ref(mc, "xyz", 3, release_piece, (void *) "xyz");
        return MG_TRUE;
    }
    if (ev == MG_REQUEST && strcmp(mc->uri, "/refhuge") == 0) {
        const std::string &h = ref_huge();
        mg_send_header(mc, "Content-Length", std::to_string(h.size()).c_str());
        mg_send_data_ref(mc, h.data(), h.size(), release_piece, (void *) "huge");
        return MG_TRUE;
    }
    if (ev == MG_REQUEST && strcmp(mc->uri, "/ref64k") == 0) {
        // Static because the layer still reads these bytes after the handler has returned, until
        // it calls release_piece.
        static const std::string big(65536, 'r');
        last_mc = mc;
        mg_send_header(mc, "Content-Length", "65536");
        mg_send_data_ref(mc, big.data(), big.size(), release_piece, (void *) "64k");
        return MG_TRUE;
    }
    bool file = strcmp(mc->uri, "/file.txt") == 0;
    // Returning MG_TRUE with size and time filled in makes the path cacheable; comparing them with
    // the request's headers is left to the layer. Any other path returns MG_FALSE and gets no
    // validation.
    if (ev == MG_CACHE_INFO) {
        if (!file) return MG_FALSE;
        mc->cache_size = sizeof(kBody) - 1;
        mc->cache_mtime = kMtime;
        return MG_TRUE;
    }
    if (ev == MG_CACHE_RESULT) {
        cache_results++;
        if (mc->is_not_modified) cache_not_modified++;
        return MG_TRUE;
    }
    if (ev != MG_REQUEST) return MG_FALSE;
    if (strcmp(mc->uri, "/hello") == 0) {
        mg_send_header(mc, "Content-Type", "text/plain");
        mg_printf_data(mc, "hello %s", mc->query_string ? mc->query_string : "");
        return MG_TRUE;
    }
    if (strcmp(mc->uri, "/len") == 0) {
        mg_send_header(mc, "Content-Length", "5");
        mg_send_data(mc, "fixed", 5);
        return MG_TRUE;
    }
    if (strcmp(mc->uri, "/empty403") == 0) {
        mg_send_status(mc, 403);
        mg_send_data(mc, "", 0);
        return MG_TRUE;
    }
    if (strcmp(mc->uri, "/post") == 0) {
        char v[64];
        int n = mg_get_var(mc, "name", v, sizeof(v));
        mg_printf_data(mc, "%d:%s:%d", n, v, (int) mc->content_len);
        return MG_TRUE;
    }
    // The same reply size as /ref64k but through mg_send_data, so the two backlog tests differ
    // only in how the body is queued.
    if (strcmp(mc->uri, "/reply64k") == 0) {
        static const std::string big(65536, 'r');
        last_mc = mc;
        mg_send_header(mc, "Content-Length", "65536");
        mg_send_data(mc, big.data(), (int) big.size());
        return MG_TRUE;
    }
    if (file) {
        const char *mime = mg_get_mime_type(mc->uri, "text/plain");
        // Size and time must be the ones given for MG_CACHE_INFO. The Etag sent here is built from
        // them, and a client returning it would otherwise never match.
        mg_send_file_headers(mc, 200, kMtime, sizeof(kBody) - 1, mime, (int) strlen(mime));
        mg_send_data(mc, kBody, sizeof(kBody) - 1);
        return MG_TRUE;
    }
    return MG_FALSE;
}

// Each test has its own server on a loopback port picked at run time. Limits go in before start(),
// and every path to the server, through url(), raw() or tcp_connect(), uses the one stored port.
class MgHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        port = s.listen_local();
        ASSERT_GT(port, 0);
        mg_limits lim;
        // The layer gets the address of the global, not its value, so a test can switch tracing on
        // while the server runs.
        lim.trace = &ctrace;
        mg_set_limits(s.srv(), lim);
        s.start();
    }
    // Other bounds for one test.
    void limits(mg_limits lim) {
        // The server is stopped while its limits change. The whole set is replaced, so a field the
        // test leaves alone takes the default of mg_limits. The port is not asked for again: the
        // listener has to survive stop().
        s.stop();
        lim.trace = &ctrace;
        mg_set_limits(s.srv(), lim);
        s.start();
    }
    std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Reads until the server closes. The request should therefore ask for the close, use HTTP/1.0
    // or be one the server refuses; on a connection that is kept alive the read would last until
    // its time limit.
    std::string raw(const std::string &req) {
        int fd = tcp_connect(port);
        send_all(fd, req);
        std::string r = read_all(fd, 3000);
        close(fd);
        return r;
    }
    Server s{handler};
    int port = 0;
};

}  // namespace

TEST_F(MgHttp, ChunkedReplyAndUnhandled404) {
    // curl removes the chunk framing before it prints, so the body directly follows the blank
    // line. The chunk sizes themselves are checked by the tests that read the socket.
    std::string out = testutil::run("curl -s -i --max-time 5 '" + url("/hello?x=1") + "'");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nhello x=1"), std::string::npos) << out;
    out = testutil::run("curl -s -i --max-time 5 " + url("/nope"));
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // 404 comes from the layer, after the handler returned MG_FALSE.
    EXPECT_EQ(out.rfind("HTTP/1.1 404", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos) << out;
}

TEST_F(MgHttp, Http10GetsCloseDelimitedReply) {
    std::string r = raw("GET /hello?a HTTP/1.0\r\n\r\n");  // read_all returns at close
    EXPECT_EQ(r.find("Transfer-Encoding"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    // The reply must end with the seven body bytes; a chunked one would end with its empty last
    // chunk instead.
    EXPECT_EQ(r.substr(r.size() - 7), "hello a") << r;
    // curl's HTTP/1.0 mode reads it the same way.
    EXPECT_EQ(testutil::run("curl -s -0 --max-time 5 '" + url("/hello?b") + "'"), "hello b");
}

TEST_F(MgHttp, KeepAlivePipelinedRequests) {
    int fd = tcp_connect(port);
    // Both requests go out in one call, so the second can already be waiting in the server's
    // buffer while the first is answered.
    send_all(fd, "GET /len HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?2 HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first reply has a fixed length, so the first empty chunk in the stream ends the second
    // reply and shows that both are in.
    std::string r = read_until(fd, "0\r\n\r\n");
    close(fd);
    EXPECT_NE(r.find("Content-Length: 5\r\n\r\nfixed"), std::string::npos) << r;
    EXPECT_NE(r.find("7\r\nhello 2\r\n0\r\n\r\n"), std::string::npos) << r;
}

TEST_F(MgHttp, HeadHasNoBody) {
    int fd = tcp_connect(port);
    // The GET behind the HEAD marks where the first reply ends: any body bytes sent for the HEAD
    // would stand before the second status line.
    send_all(fd, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /len HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = read_until(fd, "fixed");
    close(fd);
    // The search starts at 1 to step over the status line at position 0.
    size_t second = r.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << r;
    std::string first = r.substr(0, second);
    EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n") << first;
    EXPECT_EQ(first.find("hello"), std::string::npos) << first;
    // Even the empty last chunk must be absent, since a client would read it as the start of the
    // next reply.
    EXPECT_EQ(first.find("\r\n0\r\n"), std::string::npos) << first;
}

TEST_F(MgHttp, RefusalWithEmptyBody) {
    std::string out = testutil::run("curl -s -i --max-time 5 " + url("/empty403"));
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << out;
}

TEST_F(MgHttp, PostBodyAndFormVariable) {
    std::string out = testutil::run("curl -s --max-time 5 --data 'a=1&name=J%20D+x' " + url("/post"));
    // Both %20 and + decode to a space, so the value "J D x" has 5 characters, while content_len
    // counts the 16 bytes as they were sent.
    EXPECT_EQ(out, "5:J D x:16");
}

TEST_F(MgHttp, VersionAndSizeLimits) {
    EXPECT_EQ(raw("GET / HTTP/2.0\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 505", 0), 0u);
    // A known major version is not enough: 1.2 is refused just as 2.0 is.
    EXPECT_EQ(raw("GET / HTTP/1.2\r\n\r\n").rfind("HTTP/1.1 505", 0), 0u);
    // 16385 header bytes and no end of the request.
    std::string big = "GET / HTTP/1.1\r\nX-Pad: " + std::string(16385 - 23, 'a');
    // The request line with its line end takes 16 bytes and "X-Pad: " takes 7, hence the 23 above.
    // The total is one byte more than 16 KiB.
    ASSERT_EQ(big.size(), 16385u);
    int fd = tcp_connect(port);
    send_all(fd, big);
    std::string r = read_all(fd, 3000);
    close(fd);
    EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r.substr(0, 80);
    // A body above the cap is refused from its announced length.
    r = raw("POST /post HTTP/1.1\r\nContent-Length: 17000000\r\n\r\nabc");
    EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r.substr(0, 80);
    // Just below the limit the request still completes.
    std::string ok = "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(16000, 'a') + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(raw(ok).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(MgHttp, FileHeadersAndCacheValidation) {
    std::string out = testutil::run("curl -s -i --max-time 5 " + url("/file.txt"));
    EXPECT_NE(out.find("Date: "), std::string::npos) << out;
    EXPECT_NE(out.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"), std::string::npos) << out;
    char etag[64];
    // The tag is the time in hex, a dot and the size in decimal, all in quotes: "6553f100.10" for
    // this file.
    snprintf(etag, sizeof(etag), "\"%lx.%d\"", (unsigned long) kMtime, (int) sizeof(kBody) - 1);
    EXPECT_NE(out.find(std::string("Etag: ") + etag + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/plain\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Length: 10\r\n\r\n0123456789"), std::string::npos) << out;

    // A 304 needs a matching tag or, when no If-None-Match is sent, a date not before kMtime:
    // 22:13:20 is enough, 22:13:19 is not. A date that cannot be read gets the full reply.
    struct {
        std::string header;
        int status;
    } cases[] = {
        {std::string("If-None-Match: ") + etag, 304},
        {"If-None-Match: \"1.2\"", 200},
        // If-None-Match wins over a satisfied If-Modified-Since.
        {std::string("If-None-Match: \"x\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"), 200},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT", 304},  // at the time
        {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT", 304},  // after
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT", 200},  // before
        {"If-Modified-Since: 14/Nov/2023 22:13:20", 304},
        {"If-Modified-Since: 14 Nov 2023 22:13:20", 304},
        {"If-Modified-Since: 14-Nov-2023 22:13:20", 304},
        {"If-Modified-Since: Thu, 01 Jan 1970 23:59:59 GMT", 200},  // before 1971: time 0
        {"If-Modified-Since: Tue, 14 Foo 2023 22:13:20 GMT", 200},
        {"If-Modified-Since: garbage", 200},
    };
    for (auto &c : cases) {
        // Cleared for each row, so that the counts checked below belong to this one request.
        cache_results = cache_not_modified = 0;
        std::string r = raw("GET /file.txt HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.header;
        if (c.status == 304) {
            EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n") << "no body: " << r;
            EXPECT_EQ(r.find("Content-Length: 10"), std::string::npos);
        }
        EXPECT_EQ(cache_results.load(), 1) << c.header;
        EXPECT_EQ(cache_not_modified.load(), c.status == 304 ? 1 : 0) << c.header;
    }
    // A request the handler does not mark cacheable never gets 304.
    cache_results = 0;
    // The tag is the right one for /file.txt, but the handler answers MG_CACHE_INFO for /hello
    // with MG_FALSE. The layer then ignores the header and sends no MG_CACHE_RESULT.
    std::string r = raw(std::string("GET /hello HTTP/1.1\r\nIf-None-Match: ") + etag + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(cache_results.load(), 0);
}

TEST_F(MgHttp, CacheTraceLines) {
    log_mark();
    ctrace = 4;
    raw("GET /file.txt HTTP/1.1\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\nConnection: close\r\n\r\n");
    // ctrace is shared by the whole process, so it goes back to 0 before the checks, and later
    // tests run without trace lines.
    ctrace = 0;
    EXPECT_EQ(log_count("MG_CACHE_INFO    not_mod_since=T"), 1);
    EXPECT_EQ(log_count("MG_CACHE_INFO    is_not_modified = T (304_use_cache)"), 1);
}

TEST_F(MgHttp, OutgoingUdpSendsAtOnceAndTcpConnects) {
    // UDP peer on loopback.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one, and getsockname() reads
    // it back for the URL below.
    ASSERT_EQ(bind(u, (sockaddr *) &a, sizeof(a)), 0);
    socklen_t al = sizeof(a);
    getsockname(u, (sockaddr *) &a, &al);
    // Static, so that the lambda can use them without a capture. They outlive the test for the
    // same reason and have to be reset before the server starts.
    static std::atomic<int> connects, recvs;
    static std::string received;
    connects = recvs = 0;
    received.clear();
    Server out([](web_conn *mc, mg_event ev) {
        if (ev == MG_CONNECT && mc->status_code == 0) connects++;
        if (ev == MG_RECV) {
            received.append(mc->content, mc->content_len);
            // The reply may come in several events, so the search runs over all that has been
            // gathered and not over the newest piece.
            if (received.find("hello t") != std::string::npos) recvs++;
            return (int) mc->content_len;
        }
        return (int) MG_FALSE;
    });
    out.start();
    web_conn *mc = mg_connect(out.srv(), ("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mg_write(mc, "spot", 4), 4u);  // from this thread, not the poll's
    // Zero-filled, so the four received bytes are already terminated for the string comparison.
    char buf[16] = {};
    timeval tv = {3, 0};
    // If the datagram were lost, recv() would fail after three seconds and not hang the test.
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(recv(u, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "spot");
    close(u);
    // Names under .invalid are reserved and never resolve, so this failure comes from the name
    // lookup and is reported at once as null.
    EXPECT_EQ(mg_connect(out.srv(), "udp://no-such-host.invalid:1"), nullptr);

    // TCP: connect event, then what the peer sends arrives as MG_RECV.
    Server peer(hello);
    int peer_port = peer.listen_local();
    ASSERT_GT(peer_port, 0);
    peer.start();
    mc = mg_connect(out.srv(), ("tcp://127.0.0.1:" + std::to_string(peer_port)).c_str());
    ASSERT_NE(mc, nullptr);
    // Written without waiting for the connect event. HTTP/1.0 makes the peer send the body
    // unchunked and close after it.
    mg_printf(mc, "GET /hello?t HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(testutil::wait_for([] { return connects.load() == 1; }));
    EXPECT_TRUE(testutil::wait_for([] { return recvs.load() > 0; }));
    // received has no lock of its own; stopping the server first ends the handler's writes, so the
    // string can be read here.
    out.stop();
    EXPECT_NE(received.find("hello t"), std::string::npos) << received;
}


TEST_F(MgHttp, RequestLineAndTargetRules) {
    // The rows also fix the order of the checks: a bare LF gives 400 even with version 2.0, which
    // alone gives 505, and the 10240-byte method gives 501 since it is still below the header
    // limit. An absolute target is cut down to its path and query, and its scheme may be in
    // capitals.
    struct {
        const char *what;
        std::string req;
        const char *status;
    } rows[] = {
        {"NUL decoded from the path", "GET /index.html%00.json HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
        {"lower-case method", "get /hello HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501"},
        {"10 KB method", std::string(10240, 'G') + " /hello HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501"},
        {"bare LF", "GET /hello HTTP/1.1\nHost: h\n\n", "HTTP/1.1 400"},
        {"bare LF, other version", "GET /hello HTTP/2.0\nHost: h\n\n", "HTTP/1.1 400"},
        {"version 2.0", "GET /hello HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505"},
        {"absolute form", "GET http://example.org/hello?abs HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200"},
        {"absolute form, query only", "GET HTTP://example.org?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404"},
    };
    for (auto &r : rows) {
        std::string got = raw(r.req);
        EXPECT_EQ(got.rfind(r.status, 0), 0u) << r.what << " -> " << got.substr(0, 60);
    }
    // Row 6, counted from 0, is the absolute form. The body shows that the handler saw the path
    // /hello and the query abs, not the whole target.
    EXPECT_NE(raw(rows[6].req).find("hello abs"), std::string::npos);
}

TEST_F(MgHttp, LineLimitHoldsAfterTheHeaders) {
    const std::string head = "POST /post HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each tail grows a different line of a chunked body: the extension after a chunk size, the
    // size itself, and a trailer. The header limit no longer applies at that point, so without a
    // bound of its own the line would be buffered for as long as it grew.
    for (std::string tail : {"5;" + std::string(40000, 'e'), std::string(40000, '1'),
                             "3\r\nabc\r\n0\r\nX-T: " + std::string(40000, 't')}) {
        int fd = tcp_connect(port);
        send_all(fd, head + tail);  // no line end ever comes
        std::string r = read_all(fd, 3000);
        close(fd);
        EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << tail.substr(0, 12) << " -> " << r.substr(0, 40);
    }
    // A proper chunked body still arrives whole.
    std::string r = raw("POST /post HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4;ext=1\r\nname\r\n3\r\n=ab\r\n0\r\nX-T: 1\r\n\r\n");
    // The chunks of 4 and 3 bytes join to "name=ab": a value of 2 characters in a body of 7 bytes.
    // Extension and trailer leave no trace in it.
    EXPECT_NE(r.find("2:ab:7"), std::string::npos) << r;
}

TEST_F(MgHttp, BodyBoundsPerEndpointAndInTotal) {
    mg_limits lim;
    lim.body_max = 1000;
    // Room for one upload of 100000 bytes but not for two, which is what the stalled pair below
    // depends on.
    lim.body_total = 150000;
    // A result of 0 means that the path has no bound of its own and body_max applies: 1000 bytes
    // for /post, against 100000 for /upload.
    lim.body_limit = [](const web_conn *mc) -> size_t { return strcmp(mc->uri, "/upload") == 0 ? 100000 : 0; };
    limits(lim);
    auto post = [](const char *path, size_t n) {
        return std::string("POST ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
               std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
    };
    EXPECT_EQ(raw(post("/post", 1000)).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(raw(post("/post", 1001)).rfind("HTTP/1.1 413", 0), 0u);
    EXPECT_EQ(raw(post("/upload", 100000)).rfind("HTTP/1.1 404", 0), 0u);  // accepted, then unhandled
    EXPECT_EQ(raw(post("/upload", 100001)).rfind("HTTP/1.1 413", 0), 0u);
    // Chunked bodies are counted as they come.
    std::string chunked = "POST /post HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 190 is hexadecimal for 400. Two chunks stay within the 1000 bytes and the third brings the
    // body to 1200, with no length announced beforehand.
    for (int i = 0; i < 3; i++) chunked += "190\r\n" + std::string(400, 'c') + "\r\n";
    EXPECT_EQ(raw(chunked + "0\r\n\r\n").rfind("HTTP/1.1 413", 0), 0u);
    // Two stalled uploads: the one that comes second finds no room among all bodies.
    int a = tcp_connect(port), b = tcp_connect(port);
    std::string p = post("/upload", 100000);
    // The last 10000 bytes are held back, so the upload stays incomplete and keeps its claim on
    // 100000 of the 150000 bytes. The remaining 50000 are enough for the small post below, but not
    // for b.
    send_all(a, p.substr(0, p.size() - 10000));
    ASSERT_NE(p.find("\r\n\r\n"), std::string::npos);
    // b's headers come once a's are surely in: its announced length has been counted.
    EXPECT_EQ(raw(post("/post", 10)).rfind("HTTP/1.1 200", 0), 0u);
    send_all(b, p.substr(0, p.size() - 10000));
    // The first upload holds its announced room; the second is refused at once.
    std::string rb = read_all(b, 3000);
    EXPECT_EQ(rb.rfind("HTTP/1.1 503", 0), 0u) << rb.substr(0, 40);
    // The rest completes the first upload, which shows that refusing b did not disturb it. The 404
    // only says that the handler has no /upload.
    send_all(a, p.substr(p.size() - 10000));
    EXPECT_EQ(read_until(a, "\r\n\r\n", 3000).rfind("HTTP/1.1 404", 0), 0u);
    close(a);
    close(b);
}

TEST_F(MgHttp, DeadlineClosesIncompleteAndIdleConnections) {
    mg_limits lim;
    lim.deadline_ms = 300;
    limits(lim);
    auto t0 = std::chrono::steady_clock::now();
    // Three ways to be late: a request line cut in the middle, nothing sent at all, and an
    // answered request with no other after it.
    int slow = tcp_connect(port), silent = tcp_connect(port), idle = tcp_connect(port);
    send_all(slow, "GET /hello HT");
    send_all(idle, "GET /hello?i HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(read_all(slow, 3000), "");
    EXPECT_EQ(read_all(silent, 3000), "");
    EXPECT_NE(read_all(idle, 3000).find("hello i"), std::string::npos);  // answered, then closed when idle
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Well above the 300 ms deadline to allow for a slow machine, yet below the 3000 ms each read
    // may take: a read that ended by its own time limit would fail here.
    EXPECT_LT(s, 2.5);
    for (int fd : {slow, silent, idle}) close(fd);
    // A client that takes its time between requests but keeps within the deadline stays.
    int fd = tcp_connect(port);
    for (int i = 0; i < 3; i++) {
        send_all(fd, "GET /hello?k HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_NE(read_until(fd, "hello k", 2000).find("hello k"), std::string::npos) << i;
    }
    close(fd);
}

TEST_F(MgHttp, ConnectionCapClosesTheSurplus) {
    mg_limits lim;
    lim.max_conns = 3;
    limits(lim);
    log_mark();
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(tcp_connect(port));
        // Each held connection completes a request. An unfinished one could be closed to make
        // room, and then the extra client would be let in.
        send_all(held.back(), "GET /hello?" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_NE(read_until(held.back(), "hello", 2000).find("hello"), std::string::npos);
    }
    int extra = tcp_connect(port);
    send_all(extra, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(read_all(extra, 2000), "");
    close(extra);
    EXPECT_GE(log_count("connections open, closing a new one"), 1);
    close(held.back());
    held.pop_back();
    // Once one has gone, a new client is served.
    EXPECT_TRUE(testutil::wait_for([&] {
        // Tried again until it succeeds, because the server notices the closed connection only
        // when it next polls that socket.
        std::string r = raw("GET /hello?n HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        return r.find("hello n") != std::string::npos;
    }, 3000));
    for (int fd : held) close(fd);
}

// True when the peer closes fd within ms (nothing but the close arrives).
bool closed_within(int fd, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        // Waiting 50 ms at a time lets the loop look at the clock; a time-out or an interrupted
        // poll simply goes round again.
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        // The first readable event decides: 0 from recv() is the peer's close, while a data byte
        // or an error yields false.
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    return false;
}

// Connections that have not completed their first request cost their client nothing to
// hold: at the connection cap, or past an address's share of them, the oldest such one
// makes room, while finished connections and other addresses keep theirs.
TEST_F(MgHttp, UnfinishedConnectionsGiveWayAtTheCaps) {
    struct {
        const char *what;
        int max_conns, per_ip;
        const char *slow_ip, *new_ip;
    } rows[] = {
        {"connection cap", 4, 0, "127.0.0.2", "127.0.0.1"},
        {"share of one address", 256, 2, "127.0.0.2", "127.0.0.2"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        mg_limits lim;
        lim.max_conns = r.max_conns;
        lim.unfinished_per_ip = r.per_ip;
        limits(lim);
        // The oldest connection of all, yet its first request is complete: age alone must not pick
        // it for closing.
        int done = tcp_connect(port);
        send_all(done, "GET /hello?k HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_NE(read_until(done, "hello k", 2000).find("hello k"), std::string::npos);
        // The slow ones, then another address's unfinished connection.
        std::vector<int> slow;
        for (int i = 0; i < 2; i++) {
            slow.push_back(tcp_connect_from(port, r.slow_ip));
            // With no blank line the request stays unfinished, but it needs only the final line
            // ends to be completed below.
            send_all(slow.back(), "GET /hello HTTP/1.1\r\nHost: never");
        }
        int other = tcp_connect_from(port, "127.0.0.3");
        send_all(other, "GET /hello?o HTTP/1.1\r\n");
        int fresh = tcp_connect_from(port, r.new_ip);
        send_all(fresh, "GET /hello?n HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_NE(read_all(fresh, 3000).find("hello n"), std::string::npos);
        EXPECT_TRUE(closed_within(slow[0], 2000)) << "the oldest unfinished one gave way";
        // This ends the header line and the headers, so the younger slow connection gets its
        // answer: only one had to go.
        send_all(slow[1], "\r\n\r\n");
        EXPECT_NE(read_until(slow[1], "hello", 2000).find("hello"), std::string::npos);
        send_all(done, "GET /hello?again HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_NE(read_until(done, "hello again", 2000).find("hello again"), std::string::npos);
        // Checked only for the share: pressure from one address must not cost another address its
        // unfinished connection.
        if (r.per_ip) {
            send_all(other, "Host: h\r\n\r\n");
            EXPECT_NE(read_until(other, "hello o", 2000).find("hello o"), std::string::npos);
        }
        for (int fd : {done, other, slow[0], slow[1], fresh}) close(fd);
    }
}

TEST_F(MgHttp, PipelinedRequestsOfANonReaderWait) {
    const int n = 400;  // 25 MiB of replies
    std::string reqs;
    for (int i = 0; i < n; i++) reqs += "GET /reply64k HTTP/1.1\r\nHost: h\r\n\r\n";
    int fd = tcp_connect(port);
    // The 400 requests are only 35 bytes each, 14000 in all, so the socket buffers can take them
    // even though the server stops reading.
    send_all(fd, reqs);
    ASSERT_TRUE(testutil::wait_for([] { return last_mc.load() != nullptr; }));
    // Reading has stopped near the bound: the backlog never holds more than a few replies.
    size_t peak = 0;
    for (int i = 0; i < 50; i++) {
        peak = std::max(peak, mg_send_backlog(last_mc.load()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reading pauses at 256 KiB, and the request that crosses this mark may still add one whole
    // reply of 65536 bytes and some 200 bytes of headers: 262144 + 65736 = 327880.
    EXPECT_LE(peak, (size_t) (256 << 10) + (65536 + 200));
    // Nothing is lost once the client reads.
    std::string all = read_n(fd, (size_t) n * 65536, 10000);
    size_t replies = 0;
    // The bodies consist of the letter r alone, so the status text can match only at the start of
    // a reply.
    for (size_t p = 0; (p = all.find("HTTP/1.1 200", p)) != std::string::npos; p++) replies++;
    EXPECT_EQ(replies, (size_t) n);
    close(fd);
    // Left set, it would end the wait in the other backlog test at once, with a pointer to a
    // connection that is gone.
    last_mc = nullptr;
}

// Body bytes sent from where they are arrive in order among copied ones, and each piece
// is released once, after it was written, or at once when there is nothing to send.
TEST_F(MgHttp, BodyPiecesSentWithoutCopy) {
    released = 0;
    std::string out = testutil::run("curl -s --max-time 5 " + url("/ref"));
    // EXPECT_TRUE and the size keep 100 kB of text out of a failure message.
    EXPECT_TRUE(out == "A" + ref_big() + "Btail") << out.size();
    // Two releases, not four: "A" and "B" were copied and have nothing to give back.
    ASSERT_TRUE(testutil::wait_for([] { return released == 2; }));
    EXPECT_EQ(released_count("big"), 1);
    EXPECT_EQ(released_count("tail"), 1);
    // Chunked when no length was given.
    std::string r = raw("GET /refchunk HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"), std::string::npos) << r;
    // A HEAD request sends nothing and gives the pieces back at once.
    int fd = tcp_connect(port);
    send_all(fd, "HEAD /ref HTTP/1.1\r\nHost: x\r\n\r\nGET /len HTTP/1.1\r\nHost: x\r\n\r\n");
    r = read_until(fd, "fixed");
    close(fd);
    EXPECT_EQ(r.find("Btail"), std::string::npos) << r.substr(0, 200);
    EXPECT_NE(r.find("Content-Length: 5\r\n\r\nfixed"), std::string::npos);
    // Two pieces from the first GET, one from /refchunk and two from the HEAD make five.
    ASSERT_TRUE(testutil::wait_for([] { return released == 5; }));
    EXPECT_EQ(released_count("big"), 2);
    EXPECT_EQ(released_count("xyz"), 1);
}

// A client that goes away in the middle of a piece: the piece is still released once.
TEST_F(MgHttp, BodyPieceReleasedWhenTheClientLeaves) {
    released = 0;
    int fd = tcp_connect(port);
    send_all(fd, "GET /refhuge HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only 100000 of the 8388608 bytes are read, so the close below finds the piece partly
    // written.
    std::string head = read_n(fd, 100000);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
    close(fd);
    ASSERT_TRUE(testutil::wait_for([] { return released_count("huge") == 1; }));
    // Gives a second release time to show up, which the check right after the first one could
    // miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released_count("huge"), 1);
}

// Pieces count in the backlog: a client that leaves such replies unread is not read from
// either, and gets every reply once it reads.
TEST_F(MgHttp, PipelinedPiecesOfANonReaderWait) {
    const int n = 200;
    std::string reqs;
    for (int i = 0; i < n; i++) reqs += "GET /ref64k HTTP/1.1\r\nHost: h\r\n\r\n";
    int fd = tcp_connect(port);
    send_all(fd, reqs);
    ASSERT_TRUE(testutil::wait_for([] { return last_mc.load() != nullptr; }));
    size_t peak = 0;
    for (int i = 0; i < 50; i++) {
        peak = std::max(peak, mg_send_backlog(last_mc.load()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A backlog of 0 would satisfy the upper bound too, so this makes sure that referenced bytes
    // are counted at all.
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, (size_t) (256 << 10) + (65536 + 200));
    std::string all = read_n(fd, (size_t) n * 65536, 10000);
    size_t replies = 0;
    for (size_t p = 0; (p = all.find("HTTP/1.1 200", p)) != std::string::npos; p++) replies++;
    EXPECT_EQ(replies, (size_t) n);
    close(fd);
    last_mc = nullptr;
}

TEST_F(MgHttp, WakeupEndsAWaitingPoll) {
    // The fixture's server must be at rest, because this test calls mg_poll_server() itself and
    // the same server must not be polled from two threads.
    s.stop();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mg_wakeup(s.srv());
    });
    auto t0 = std::chrono::steady_clock::now();
    mg_poll_server(s.srv(), 5000);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    t.join();
    EXPECT_LT(ms, 4500);  // not the poll's own end
    // The other thread may begin its 50 ms sleep before t0 is taken, so a little less than 50 is
    // accepted.
    EXPECT_GE(ms, 40);
}
