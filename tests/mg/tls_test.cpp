// TLS listeners of the web server layer, with a certificate made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

// Atomic because the handler counts on the polling thread while the test reads from its own.
std::atomic<int> requests, ssl_requests;

// Built on the first call and kept for the life of the process, so a reply that refers to these
// bytes without copying can still read them during later polls. Since i * 13 % 26 is 0 or 13, the
// text alternates between A and N.
const std::string &pieces() {
    static std::string p = [] {
        std::string x(200000, '\0');
        for (size_t i = 0; i < x.size(); i++) x[i] = (char) ('A' + (i * 13) % 26);
        return x;
    }();
    return p;
}

int tls_handler(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev != MG_REQUEST) return MG_FALSE;
    if (mc->is_websocket) {  // echo
        // The low four bits hold the opcode. A close frame is not echoed as data.
        if ((mc->wsbits & 0x0f) == WEBSOCKET_OPCODE_CONNECTION_CLOSE) return MG_TRUE;
        mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, mc->content, mc->content_len);
        return MG_TRUE;
    }
    // Reached only by plain requests; WebSocket messages have returned above and are not counted.
    requests++;
    if (mc->is_ssl) ssl_requests++;
    if (strcmp(mc->uri, "/pieces") == 0) {  // copied and referenced body bytes
        const std::string &p = pieces();
        // A referenced block between two copied single bytes: the reply is right only if the layer
        // keeps the order across both ways of sending.
        mg_send_data(mc, "<", 1);
        mg_send_data_ref(mc, p.data(), p.size(), nullptr, nullptr);
        mg_send_data(mc, ">", 1);
        return MG_TRUE;
    }
    mg_printf_data(mc, "hello %s", mc->query_string ? mc->query_string : "");
    return MG_TRUE;
}

// The certificate files are made once for the whole suite, while each test gets its own server and
// freshly picked ports. A test calls listen before start, then uses tls_port and plain_port.
class MgTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = new testutil::TempRoot();
        std::string d = root->dir();
        int rc = 0;
        // cert.pem joins the certificate and its private key in one file. c.pem stays behind with
        // the certificate alone, which the bad certificate test uses as a file lacking its key.
        testutil::run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                      "-subj /CN=localhost >/dev/null 2>&1 && cat c.pem k.pem > cert.pem",
                      &rc);
        ASSERT_EQ(rc, 0);
        root->write("/bad.pem", "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    void SetUp() override {
        // The counters are global and would otherwise carry over from the previous test.
        requests = ssl_requests = 0;
    }
    // Binds a TLS port (and a plain one) on loopback with ports the system picks.
    void listen(bool with_plain) {
        // The TLS entry comes first, and ports() keeps the order of the list, so p[0] is the TLS
        // port.
        std::string list = "ssl://127.0.0.1:0:" + root->path("/cert.pem") + (with_plain ? ",127.0.0.1:0" : "");
        ASSERT_EQ(s.listen(list), nullptr);
        std::vector<int> p = s.ports();
        ASSERT_EQ(p.size(), with_plain ? 2u : 1u);
        tls_port = p[0];
        if (with_plain) plain_port = p[1];
    }
    std::string raw(int port, const std::string &req) {
        int fd = tcp_connect(port);
        send_all(fd, req);
        // Returns when the server closes the connection, or after 3 seconds with whatever has come
        // in.
        std::string r = read_all(fd, 3000);
        close(fd);
        return r;
    }
    static testutil::TempRoot *root;
    Server s{tls_handler};
    int tls_port = 0, plain_port = 0;
};
testutil::TempRoot *MgTls::root;

}  // namespace

TEST_F(MgTls, HttpsWithCurlAndSClient) {
    listen(true);
    s.start();
    // -k is needed because the certificate is self-signed.
    std::string out = testutil::run("curl -k -s --max-time 5 'https://127.0.0.1:" + std::to_string(tls_port) + "/a?k'");
    EXPECT_EQ(out, "hello k");
    // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. The outer
    // timeout bounds s_client should the connection stay open.
    out = testutil::run("printf 'GET /a?s HTTP/1.0\\r\\n\\r\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                        std::to_string(tls_port) + " -quiet 2>/dev/null");
    EXPECT_NE(out.find("hello s"), std::string::npos) << out;
    EXPECT_EQ(ssl_requests.load(), 2);
    // The plain port beside it is plain.
    EXPECT_EQ(testutil::run("curl -s --max-time 5 'http://127.0.0.1:" + std::to_string(plain_port) + "/a?p'"), "hello p");
    // Still 2 after the third request, which shows that is_ssl was not set on the plain port.
    EXPECT_EQ(ssl_requests.load(), 2);
    // The list reads back with the real ports and without the certificate path.
    EXPECT_STREQ(mg_get_option(s.srv(), "listening_port"),
                 ("ssl://127.0.0.1:" + std::to_string(tls_port) + ",127.0.0.1:" + std::to_string(plain_port)).c_str());
}

TEST_F(MgTls, BodyPiecesSentWithoutCopyOverTls) {
    listen(false);
    s.start();
    std::string out =
        testutil::run("curl -k -s --max-time 5 'https://127.0.0.1:" + std::to_string(tls_port) + "/pieces'");
    // Compared inside EXPECT_TRUE so that a failure prints only the size, expected to be 200002,
    // and not both long strings.
    EXPECT_TRUE(out == "<" + pieces() + ">") << out.size();
}

TEST_F(MgTls, WebSocketOverTls) {
    listen(false);
    s.start();
    // The client masks its frame and the handler echoes it. 40000 bytes is above 125 and below
    // 65536, so the 16-bit length form is used. Python refuses CERT_NONE while host name checking
    // is on, so check_hostname must be switched off first.
    std::string py = "import asyncio, ssl, websockets\n"
                     "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                     "ctx.check_hostname = False\n"
                     "ctx.verify_mode = ssl.CERT_NONE\n"
                     "async def main():\n"
                     "    async with websockets.connect('wss://127.0.0.1:" + std::to_string(tls_port) + "/1/SND', ssl=ctx) as ws:\n"
                     "        await ws.send(b'y' * 40000)\n"
                     "        print(len(await ws.recv()))\n"
                     "asyncio.run(asyncio.wait_for(main(), 10))\n";
    root->write("/w.py", py);
    int rc = 0;
    // Joining stderr to the output puts a Python traceback into the failure message.
    std::string out = testutil::run("/usr/bin/python3 " + root->path("/w.py") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "40000\n");
}

TEST_F(MgTls, PlainHttpOnTlsPortRedirects) {
    listen(false);
    s.start();
    log_mark();
    // The name only travels in the Host header; the connection itself goes to loopback, so nothing
    // is looked up.
    std::string host = "example.org:" + std::to_string(tls_port);
    std::string r = raw(tls_port, "GET /x/y%20z HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.rfind("HTTP/1.1 307 Temporary Redirect\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nLocation: https://" + host + "/x/y%20z\r\n"), std::string::npos) << r;
    EXPECT_EQ(log_count("webserver: HTTP => HTTPS/SSL redirect <https://" + host + "/x/y%20z>"), 1);
    // curl sees the same and the connection ends.
    std::string loc = testutil::run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 5 "
                                    "http://127.0.0.1:" + std::to_string(tls_port) + "/p/q");
    EXPECT_EQ(loc, "307 https://127.0.0.1:" + std::to_string(tls_port) + "/p/q");

    // Line breaks cannot be smuggled into the answer through the URI or the host.
    r = raw(tls_port, "GET /a%0d%0aSet-Cookie:%20x HTTP/1.1\r\nHost: h\r\n\r\n");
    // The escapes must come back exactly as sent. Decoded, %0d%0a would end the Location line and
    // start a Set-Cookie header.
    EXPECT_NE(r.find("\r\nLocation: https://h/a%0d%0aSet-Cookie:%20x\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\nSet-Cookie"), std::string::npos) << r;
    // A space, a control byte, no Host at all, and a bare newline that starts another line: none
    // of these gives a host fit for a Location, so each must get a 400 without one.
    for (std::string bad : {"Host: a b\r\n", "Host: h\x01x\r\n", "", "Host: h\nLocation: evil\r\n"}) {
        r = raw(tls_port, "GET /a HTTP/1.1\r\n" + bad + "\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << bad << " -> " << r;
        EXPECT_EQ(r.find("Location"), std::string::npos) << bad;
    }
    EXPECT_EQ(requests.load(), 0);  // the handler never sees these
}

// Three ways to fail: a file with PEM markers but no certificate inside, a missing file, and a
// certificate without its key. Each time listen still answers null, the TLS entry is logged and
// left out, and the plain entry after it is bound and serves requests.
TEST_F(MgTls, BadCertificateSkipsOnlyThatPort) {
    for (std::string cert : {root->path("/bad.pem"), root->path("/missing.pem"), root->path("/c.pem")}) {
        Server t{tls_handler};
        // Marked anew in each round, so the counts of 1 below do not include lines from the
        // previous certificate.
        log_mark();
        std::string list = "ssl://127.0.0.1:0:" + cert + ",127.0.0.1:0";
        EXPECT_EQ(t.listen(list), nullptr) << cert;
        EXPECT_EQ(log_count("webserver: SSL cert validation failure, port 127.0.0.1:0"), 1) << cert;
        EXPECT_EQ(log_count("webserver: => check content of the cert.pem cert file"), 1) << cert;
        EXPECT_EQ(log_count("webserver: OK, port 127.0.0.1:0"), 1) << cert;
        std::vector<int> bound = t.ports();  // the TLS entry is not bound
        ASSERT_EQ(bound.size(), 1u) << cert;
        t.start();
        EXPECT_EQ(testutil::run("curl -s --max-time 5 'http://127.0.0.1:" + std::to_string(bound[0]) + "/a?ok'"), "hello ok");
    }
}
