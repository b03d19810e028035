// The request handler and the web_server task against a real listener on loopback,
// driven by curl and by raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "init/globals.h"
#include "net/ndesc.h"
#include "net/net.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/rx_util.h"
#include "support/board.h"
#include "support/log.h"
#include "support/timer.h"
#include "tests/test_util.h"
#include "tests/web/web_test_util.h"
#include "web/edata.h"
#include "web/web.h"

namespace {

// One server for the whole binary: its task runs for the life of the process.
struct server_t {
    std::string root;
    int port = 0;
};

std::atomic<int> channels_held{0};
int fake_conn_count(int, int, conn_t *) { return channels_held.load(); }

// A stand-in connection table of one record, made on a WebSocket's first frame.
std::mutex fake_mutex;
conn_t fake;
// Set: the next look-up of another WebSocket queues "LATE" on the record's queue, as a
// stream task would while the web task is busy with the connections after its own.
std::atomic<bool> queue_late{false};
// Set: a WebSocket's record waits, as one whose channel is being preempted (counted).
std::atomic<bool> answer_pending{false};
std::atomic<int> pending_answers{0};
conn_t *fake_record(int mode, web_conn *mc, int) {
    std::lock_guard<std::mutex> g(fake_mutex);
    if (mode == 0 && !fake.valid && answer_pending) {
        pending_answers++;
        return &rx_conn_pending;
    }
    if (mode == 1 && fake.valid && fake.mc != mc && queue_late.exchange(false)) nbuf_enqueue(&fake.s2c, "LATE", 4);
    if (mode == 0 && !fake.valid) {
        fake.valid = 1;
        fake.mc = mc;
        ndesc_init(&fake.s2c, mc);
        ndesc_init(&fake.c2s, mc);
    }
    if (!fake.valid || fake.mc != mc) return nullptr;
    if (mode == 2) {
        fake.valid = 0;
        fake.mc = nullptr;
        return nullptr;
    }
    return &fake;
}

server_t &server() {
    static server_t s;
    static std::once_flag once;
    std::call_once(once, [] {
        s.root = testutil::make_temp_dir("webroute");
        s.port = 0;  // the system picks it; read back below
        setenv("SONDREL_WEB_HOST", "127.0.0.1", 1);
        board_set_root(s.root.c_str(), true);
        testutil::run("mkdir -p " + s.root + "/root/config " + s.root + "/tmp/norva.data");
        FILE *f = fopen((s.root + "/root/config/admin.json").c_str(), "w");
        fprintf(f, "{\"port\": %d, \"url_redirect\": \"\"}\n", s.port);
        fclose(f);
        f = fopen((s.root + "/root/config/sondrel.json").c_str(), "w");
        fprintf(f, "{\"index_html_params\": {\"HTML_HEAD\": \"<title>T</title>\"}}\n");
        fclose(f);
        web_test_cfg_load(cfg);
        web_test_cfg_load(adm);
        rx_chans = 8;
        version_maj = 1;
        version_min = 2;
        webserver_test_reset();
        web_conn_record = fake_record;
        webserver_start(0);
        std::string bound = mg_get_option(webserver, "listening_port");
        s.port = atoi(bound.substr(bound.rfind(':') + 1).c_str());
        webserver_start(1);
    });
    board_set_root(s.root.c_str(), true);
    return s;
}

void write_file(const std::string &abs, const std::string &content) {
    FILE *f = fopen((server().root + abs).c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    if (abs == "/root/config/admin.json") web_test_cfg_load(adm);
    if (abs == "/root/config/sondrel.json") web_test_cfg_load(cfg);
}

struct reply_t {
    int status = 0;
    std::string head, body;
    std::string header(const std::string &name) const {
        std::string h = "\n" + name + ": ";
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(), ::tolower);
            return s;
        };
        std::string lh = lower(head);
        size_t p = lh.find(lower(h));
        if (p == std::string::npos) return "";
        p += h.size();
        return head.substr(p, head.find('\r', p) - p);
    }
};

// curl with the reply's head and body kept apart.
reply_t curl(const std::string &path, const std::string &args = "") {
    std::string hdr = server().root + "/curl.head";
    std::string cmd = "curl -s --max-time 5 --path-as-is -D " + hdr + " " + args + " 'http://127.0.0.1:" +
                      std::to_string(server().port) + path + "'";
    reply_t r;
    r.body = testutil::run(cmd);
    FILE *f = fopen(hdr.c_str(), "r");
    if (f) {
        char buf[8192];
        size_t n = fread(buf, 1, sizeof(buf), f);
        fclose(f);
        r.head.assign(buf, n);
        unlink(hdr.c_str());
    }
    sscanf(r.head.c_str(), "HTTP/%*s %d", &r.status);
    return r;
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *) &a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, `until` appears, or the time runs out.
std::string read_some(int fd, int timeout_ms, const std::string &until = "") {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, n);
        if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
}

std::string raw_request(const std::string &bytes, int timeout_ms = 3000) {
    int fd = tcp_connect(server().port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += n;
    }
    std::string r = read_some(fd, timeout_ms);
    close(fd);
    return r;
}

class WebRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        server();
        channels_held = 0;
        down = false;
        nocache = 0;
        write_file("/root/config/admin.json",
                   "{\"port\": " + std::to_string(server().port) + ", \"url_redirect\": \"\"}\n");
        // Caching is read from the configuration on an HTML page with a query.
        ASSERT_EQ(curl("/?cache").status, 200);
    }
    void TearDown() override { board_set_root("/", false); }
};

// A client file as the tree holds it (the server embeds it unchanged).
static std::string client_file(const char *name) {
    std::ifstream f(testutil::source_dir() + "/web/client/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(WebRoute, EmbeddedFileHeaders) {
    reply_t r = curl("/rxui/rxui.css");
    ASSERT_EQ(r.status, 200);
    for (const char *h : {"Date", "Last-Modified", "Etag", "Content-Type"}) EXPECT_NE(r.header(h), "") << h;
    EXPECT_EQ(r.header("Content-Type").rfind("text/css", 0), 0u);
    EXPECT_EQ(r.header("Cache-Control"), "max-age=0, must-revalidate");
    EXPECT_EQ(r.header("Server"), "Brindo_Mongoose/1.2");
    EXPECT_EQ(r.body, client_file("rxui/rxui.css"));

    reply_t png = curl("/rxui/favicon.ico");
    EXPECT_EQ(png.header("Cache-Control"), "max-age=31536000");
    // With caching off the one-year lifetime and the validators go.
    nocache = 1;
    png = curl("/rxui/favicon.ico");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.header("Cache-Control"), "");
    EXPECT_EQ(png.header("Etag"), "");
    EXPECT_NE(png.header("Content-Type"), "");
}

TEST_F(WebRoute, ValidatorsGive304WithoutBody) {
    reply_t r = curl("/norva/norva.css");
    ASSERT_EQ(r.status, 200);
    std::string etag = r.header("Etag"), lm = r.header("Last-Modified");
    ASSERT_NE(etag, "");
    struct {
        std::string header;
        int status;
    } cases[] = {
        {"If-None-Match: " + etag, 304},
        {"If-None-Match: \"1.2\"", 200},
        {"If-Modified-Since: " + lm, 304},  // at the time
        {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 304},  // after it
        {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 200},
    };
    for (auto &c : cases) {
        reply_t v = curl("/norva/norva.css", "-H '" + c.header + "'");
        EXPECT_EQ(v.status, c.status) << c.header;
        if (c.status == 304) {
            EXPECT_EQ(v.body, "") << c.header;
        }
    }
}

TEST_F(WebRoute, LayerLimits) {
    std::string r = raw_request("GET / HTTP/2.0\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 505", 0), 0u) << r;
    std::string big = "GET / HTTP/1.1\r\nX-Long: " + std::string(16385, 'a');
    r = raw_request(big);
    EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r.substr(0, 100);
}

TEST_F(WebRoute, PathCleanUp) {
    write_file("/tmp/norva.data/fax.png", "PNG!");
    const std::string norva_css = client_file("norva/norva.css"), rxui_css = client_file("rxui/rxui.css");
    struct {
        const char *path;
        int status;
        const char *body;  // null: no check
    } cases[] = {
        {"//norva//./norva.css", 200, norva_css.c_str()},
        {"/./rxui/./rxui.css", 200, rxui_css.c_str()},
        // ".." segments are dropped, never climbed.
        {"/rxui/../rxui.css", 200, rxui_css.c_str()},
        {"/..//rxui/.././../robots.txt", 200, "User-agent: *\nDisallow: /\n"},
        {"/norva/../rxui/rxui.css", 404, ""},
        {"/../../etc/passwd", 404, ""},
        {"/norva.data/../../../etc/passwd", 404, ""},
        {"/norva.data/./fax.png", 200, "PNG!"},
        {"/norva.data//fax.png", 200, "PNG!"},
    };
    for (auto &c : cases) {
        reply_t r = curl(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
    }
}

// A data file rewritten between requests is served as it is now, even when its size
// stays the same within the same second.
TEST_F(WebRoute, DiskFileServedAsItIsNow) {
    for (const char *content : {"one", "seven!!", "SEVEN!!", "7"}) {
        write_file("/tmp/norva.data/now.txt", content);
        for (int i = 0; i < 2; i++) {
            reply_t r = curl("/norva.data/now.txt");
            ASSERT_EQ(r.status, 200) << content;
            EXPECT_EQ(r.body, content);
            EXPECT_EQ(r.header("Content-Length"), std::to_string(strlen(content)));
        }
    }
    unlink((server().root + "/tmp/norva.data/now.txt").c_str());
    EXPECT_EQ(curl("/norva.data/now.txt").status, 404);
}

TEST_F(WebRoute, IndexAndLookUpFallbacks) {
    for (const char *p : {"/", "/index", "/index.html", "/index.htm", "/?f=1"}) {
        reply_t r = curl(p);
        EXPECT_EQ(r.status, 200) << p;
        EXPECT_NE(r.body.find("<title>T</title>"), std::string::npos) << p;       // template expanded
        EXPECT_NE(r.body.find("<script src=\"audio.js\"></script>"), std::string::npos) << p;
        // An expanded page is never validated: its tag gets no 304.
        std::string etag = r.header("Etag");
        EXPECT_EQ(curl(p, "-H 'If-None-Match: " + etag + "'").status, 200) << p;
    }
    EXPECT_EQ(curl("/rxui.js").status, 200);       // as rxui/rxui.js
    EXPECT_EQ(curl("/norva_ui.js").status, 200);   // through the norva/ prefix
    EXPECT_EQ(curl("/admin").status, 200);         // norva/admin.html
    EXPECT_EQ(curl("/nothing-here.js").status, 404);
}

TEST_F(WebRoute, ScriptVersionLineCountedInLength) {
    reply_t r = curl("/norva/norva.js", "-H 'Accept-Encoding: identity'");
    ASSERT_EQ(r.status, 200);
    std::string line = "  ;;\nnorva_check_js_version.push({ VERSION_MAJ:1, VERSION_MIN:2, file:'norva/norva.js' });\n";
    std::string data = client_file("norva/norva.js");
    EXPECT_EQ(r.body, data + line);
    std::string cl = r.header("Content-Length");
    ASSERT_NE(cl, "");
    EXPECT_EQ(std::stoul(cl), data.size() + line.size());
    // The validator's size covers the line too: the tag is "time.size".
    std::string etag = r.header("Etag");
    EXPECT_NE(etag.find("." + std::to_string(data.size() + line.size()) + "\""), std::string::npos) << etag;
    // Found through the fallback, the line names the path found.
    EXPECT_NE(curl("/rxui.js").body.find("file:'rxui/rxui.js'"), std::string::npos);
}

TEST_F(WebRoute, RedirectsWhenAllChannelsHeld) {
    struct {
        const char *setting, *path, *location;
    } cases[] = {
        {"http://example.test:8074", "/", "http://example.test:8074"},
        {"http://example.test:8074", "/?f=1", "http://example.test:8074/?f=1"},
        {"http://example.test/", "/?f=1", "http://example.test/?f=1"},
        {"http://example.test/", "/index.html", "http://example.test/"},
    };
    channels_held = 8;
    web_conn_count = fake_conn_count;
    for (auto &c : cases) {
        write_file("/root/config/admin.json", "{\"port\": " + std::to_string(server().port) +
                                                  ", \"url_redirect\": \"" + c.setting + "\"}\n");
        reply_t r = curl(c.path);
        EXPECT_EQ(r.status, 307) << c.path;
        EXPECT_EQ(r.header("Location"), c.location) << c.path;
    }
    // A camp request is served; so is every other file.
    EXPECT_EQ(curl("/?camp").status, 200);
    EXPECT_EQ(curl("/?f=1&camp").status, 200);
    EXPECT_EQ(curl("/rxui/rxui.css").status, 200);
    // Marked down: redirected even with channels free; no setting: the page after all.
    channels_held = 0;
    down = true;
    EXPECT_EQ(curl("/").status, 307);
    write_file("/root/config/admin.json", "{\"port\": " + std::to_string(server().port) + "}\n");
    EXPECT_EQ(curl("/").status, 200);
    down = false;
    web_conn_count = rx_conn_count;
}

TEST_F(WebRoute, RefusalsAndConfigurationFiles) {
    write_file("/root/config/cert.pem", "SECRET-CERT");
    write_file("/root/config/frpc.toml", "SECRET-TUNNEL");
    write_file("/root/config/opt.debug", "");
    write_file("/root/config/photo.upload", "JPEG");
    testutil::run("mkdir -p " + server().root + "/root/config/.well-known/acme-challenge");
    write_file("/root/config/.well-known/acme-challenge/tok-1", "CHALLENGE");
    struct {
        const char *path;
        int status;  // 0: anything but 2xx, and no content
    } cases[] = {
        {"/config/admin.json", 0},     {"/norva.config/sondrel.json", 0}, {"/x.ini", 0},
        {"/norva/frpc.conf", 0},       {"/config/cert.pem", 0},           {"/norva.config/frpc.toml", 0},
        {"/config/opt.debug", 0},      {"/norva.config/cert.pem", 0},     {"/config/../config/cert.pem", 0},
        {"/config/photo.upload", 200}, {"/norva.config/photo.upload", 200},
        // A challenge on the main port, not port 80: refused.
        {"/.well-known/acme-challenge/tok-1", 403},
    };
    for (auto &c : cases) {
        reply_t r = curl(c.path);
        if (c.status) {
            EXPECT_EQ(r.status, c.status) << c.path;
        } else {
            EXPECT_TRUE(r.status >= 400) << c.path << " " << r.status;
            EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.path;
            EXPECT_EQ(r.body.find("{"), std::string::npos) << c.path;
        }
        if (c.status == 403) {
            EXPECT_EQ(r.body, "") << c.path;
        }
    }
}

TEST_F(WebRoute, ForwardedAddressOnlyFromProxies) {
    // The request comes from loopback, a configured proxy: its forwarding header is believed.
    web_trusted_proxies_set("127.0.0.1");
    struct {
        const char *header, *want;
    } cases[] = {
        {"X-Forwarded-For: 203.0.113.9, 10.0.0.1", "203.0.113.9"},
        {"X-Real-IP: 198.51.100.7", "198.51.100.7"},
        {"X-Real-IP: 127.0.0.1", "127.0.0.1"},
        {"", "127.0.0.1"},
    };
    for (auto &c : cases) {
        web_conn mc{};
        snprintf(mc.remote_ip, sizeof(mc.remote_ip), "::ffff:127.0.0.1");
        std::string h = c.header;
        if (!h.empty()) {
            size_t colon = h.find(':');
            static std::string name, value;
            name = h.substr(0, colon);
            value = h.substr(colon + 2);
            mc.num_headers = 1;
            mc.http_headers[0].name = name.c_str();
            mc.http_headers[0].value = value.c_str();
        }
        char dst[64];
        web_forwarded_ip("test", &mc, dst);
        EXPECT_STREQ(dst, c.want) << c.header;
        // From a public peer the header is ignored.
        snprintf(mc.remote_ip, sizeof(mc.remote_ip), "::ffff:203.0.113.50");
        web_forwarded_ip("test", &mc, dst);
        EXPECT_STREQ(dst, "203.0.113.50") << c.header;
        // Unless that peer is a configured proxy.
        web_trusted_proxies_set("192.0.2.1, 203.0.113.50");
        web_forwarded_ip("test", &mc, dst);
        EXPECT_STREQ(dst, h.empty() || strstr(c.want, "127.") ? "203.0.113.50" : c.want) << c.header;
        web_trusted_proxies_set("127.0.0.1");
    }
    web_trusted_proxies_set("");
}

// Any local program can relay to the server: a loopback peer's forwarding header counts
// only while loopback is a configured proxy or the built-in tunnel runs.
TEST_F(WebRoute, LoopbackPeerIsNoProxyOfItsOwn) {
    web_conn mc{};
    static const char name[] = "X-Real-IP", value[] = "198.51.100.7";
    mc.num_headers = 1;
    mc.http_headers[0].name = name;
    mc.http_headers[0].value = value;
    char dst[64];
    struct {
        const char *peer, *proxies;
        bool tunnel;
        const char *want;
    } rows[] = {
        {"::ffff:127.0.0.1", "", false, "127.0.0.1"},
        {"::1", "", false, "::1"},
        {"::ffff:127.0.0.1", "", true, "198.51.100.7"},
        {"::ffff:127.0.0.1", "127.0.0.1", false, "198.51.100.7"},
        {"::ffff:192.0.2.1", "", true, "192.0.2.1"},  // the tunnel speaks only over loopback
    };
    for (auto &r : rows) {
        snprintf(mc.remote_ip, sizeof(mc.remote_ip), "%s", r.peer);
        web_trusted_proxies_set(r.proxies);
        web_tunnel_trusted(r.tunnel);
        web_forwarded_ip("test", &mc, dst);
        EXPECT_STREQ(dst, r.want) << r.peer << " proxies=" << r.proxies << " tunnel=" << r.tunnel;
    }
    web_trusted_proxies_set("");
    web_tunnel_trusted(false);
}

// A second listener on another port, polled by the test, with the same handler.
struct side_listener_t {
    mg_server *srv = nullptr;
    std::atomic<bool> stop{false};
    std::thread poller;
    int port = 0;
    bool listen(int want) {
        srv = mg_create_server(nullptr, [](web_conn *mc, mg_event ev) { return web_event(mc, ev); });
        if (mg_set_option(srv, "listening_port", ("127.0.0.1:" + std::to_string(want)).c_str())) return false;
        std::string bound = mg_get_option(srv, "listening_port");
        port = atoi(bound.substr(bound.rfind(':') + 1).c_str());
        poller = std::thread([this] {
            while (!stop) mg_poll_server(srv, 5);
        });
        return true;
    }
    ~side_listener_t() {
        stop = true;
        if (poller.joinable()) poller.join();
        if (srv) mg_destroy_server(&srv);
    }
};

reply_t curl_port(int port, const std::string &path) {
    reply_t r;
    std::string out = testutil::run("curl -s --max-time 5 -i 'http://127.0.0.1:" + std::to_string(port) + path + "'");
    size_t e = out.find("\r\n\r\n");
    r.head = out.substr(0, e == std::string::npos ? out.size() : e + 2);
    r.body = e == std::string::npos ? "" : out.substr(e + 4);
    sscanf(r.head.c_str(), "HTTP/%*s %d", &r.status);
    return r;
}

TEST_F(WebRoute, LocalOnlyPortRefusesOthers) {
    // 127.0.0.1 is loopback, not a private address: the local-only port refuses it.
    side_listener_t local;
    ASSERT_TRUE(local.listen(0));
    int saved = net.port_http_local;
    net.port_http_local = local.port;  // the local-only port is whichever the system gave
    reply_t r = curl_port(local.port, "/");
    net.port_http_local = saved;
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
}

TEST_F(WebRoute, Port80OnlyForChallenges) {
    side_listener_t acme;
    if (!acme.listen(80)) GTEST_SKIP() << "cannot listen on port 80 (needs root, or it is taken)";
    testutil::run("mkdir -p " + server().root + "/root/config/.well-known/acme-challenge");
    write_file("/root/config/.well-known/acme-challenge/tok-2", "CHALLENGE-2");
    for (const char *p : {"/", "/index.html", "/rxui/rxui.css"}) {
        reply_t r = curl_port(80, p);
        EXPECT_EQ(r.status, 403) << p;
        EXPECT_EQ(r.body, "") << p;
    }
    reply_t r = curl_port(80, "/.well-known/acme-challenge/tok-2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "CHALLENGE-2");
    EXPECT_GE(curl_port(80, "/.well-known/acme-challenge/..%2fcert.pem").status, 400);
}

// A minimal WebSocket client: handshake, masked frames out, frames in.
struct ws_client_t {
    int fd = -1;
    std::string pending;
    bool open(int port) {
        fd = tcp_connect(port);
        if (fd < 0) return false;
        std::string req =
            "GET /12345/SND HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (write(fd, req.data(), req.size()) != (ssize_t) req.size()) return false;
        std::string r = read_some(fd, 3000, "\r\n\r\n");
        size_t e = r.find("\r\n\r\n");
        if (r.rfind("HTTP/1.1 101", 0) != 0 || e == std::string::npos) return false;
        pending = r.substr(e + 4);
        return true;
    }
    void send(int opcode, const std::string &payload) {
        std::string f;
        f += (char) (0x80 | opcode);
        const unsigned char mask[4] = {1, 2, 3, 4};
        if (payload.size() < 126) {
            f += (char) (0x80 | payload.size());
        } else {
            f += (char) (0x80 | 126);
            f += (char) (payload.size() >> 8);
            f += (char) (payload.size() & 0xff);
        }
        f.append((const char *) mask, 4);
        for (size_t i = 0; i < payload.size(); i++) f += (char) (payload[i] ^ mask[i % 4]);
        ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t) f.size());
    }
    // One frame: opcode and payload; false on timeout or close.
    bool recv(int *opcode, std::string *payload, int timeout_ms = 2000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (pending.size() >= 2) {
                size_t len = (unsigned char) pending[1] & 0x7f, hdr = 2;
                if (len == 126 && pending.size() >= 4) {
                    len = ((unsigned char) pending[2] << 8) | (unsigned char) pending[3];
                    hdr = 4;
                } else if (len == 127 && pending.size() >= 10) {
                    len = 0;
                    for (int i = 2; i < 10; i++) len = (len << 8) | (unsigned char) pending[i];
                    hdr = 10;
                }
                if (!(len >= 126 && hdr == 2) && pending.size() >= hdr + len) {
                    *opcode = pending[0] & 0x0f;
                    *payload = pending.substr(hdr, len);
                    pending.erase(0, hdr + len);
                    return true;
                }
            }
            int left = (int) std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) return false;
            pending.append(buf, n);
        }
    }
    ~ws_client_t() {
        if (fd >= 0) close(fd);
    }
};

// Waits until the previous test's socket has closed its record, then opens a WebSocket
// and makes the record with a first frame.
void open_with_record(ws_client_t &ws) {
    ASSERT_TRUE(testutil::wait_for([] {
        std::lock_guard<std::mutex> g(fake_mutex);
        return !fake.valid;
    }));
    ASSERT_TRUE(ws.open(server().port));
    ws.send(1, "SET auth t=norva p=");
    ASSERT_TRUE(testutil::wait_for([] {
        std::lock_guard<std::mutex> g(fake_mutex);
        return fake.valid && fake.c2s.count == 1;
    }));
    nbuf_t *nb = nbuf_dequeue(&fake.c2s);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(std::string(nb->buf, nb->len), "SET auth t=norva p=");
    conn_queue_done(&fake, nb);
}

TEST_F(WebRoute, WebSocketFramesReachTheQueues) {
    ws_client_t ws;
    open_with_record(ws);
    // Queued frames go out as binary frames, oldest first.
    for (int i = 0; i < 50; i++) {
        std::string p = "F" + std::to_string(1000 + i);
        nbuf_enqueue(&fake.s2c, p.data(), (int) p.size());
    }
    for (int i = 0; i < 50; i++) {
        int op;
        std::string got;
        ASSERT_TRUE(ws.recv(&op, &got)) << i;
        EXPECT_EQ(op, 2);
        EXPECT_EQ(got, "F" + std::to_string(1000 + i));
    }
    // An empty frame is ignored; a close is answered; "exit" closes the socket.
    ws.send(1, "");
    ws.send(8, std::string("\x03\xe8", 2));
    int op;
    std::string got;
    ASSERT_TRUE(ws.recv(&op, &got));
    EXPECT_EQ(op, 8);
    EXPECT_EQ(got, std::string("\x03\xe8", 2));
    EXPECT_EQ(fake.c2s.count, 0);
}

TEST_F(WebRoute, StreamWaitingForItsChannelLeavesThePagesServed) {
    ASSERT_TRUE(testutil::wait_for([] {
        std::lock_guard<std::mutex> g(fake_mutex);
        return !fake.valid;
    }));
    pending_answers = 0;
    answer_pending = true;
    ws_client_t ws;
    ASSERT_TRUE(ws.open(server().port));
    ws.send(1, "SET auth t=norva p=");
    ASSERT_TRUE(testutil::wait_for([] { return pending_answers.load() == 1; }));
    EXPECT_EQ(curl("/").status, 200);
    // The socket stayed open: once the record is made its frames arrive.
    answer_pending = false;
    ws.send(1, "SET keepalive");
    ASSERT_TRUE(testutil::wait_for([] {
        std::lock_guard<std::mutex> g(fake_mutex);
        return fake.valid && fake.c2s.count == 1;
    }));
    nbuf_t *nb = nbuf_dequeue(&fake.c2s);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(std::string(nb->buf, nb->len), "SET keepalive");
    conn_queue_done(&fake, nb);
}

// The timed half: each frame queued by another task leaves within 20 ms at p99 (the task
// waits for it rather than sleeping; bench/web_ws_bench.cpp gives the figures).
struct WebRouteTimed : WebRoute {};  // run alone, after the rest
TEST_F(WebRouteTimed, QueuedFramesLeaveAtOnce) {
    ws_client_t ws;
    open_with_record(ws);
    const int n = 200;
    std::vector<double> lat;
    for (int i = 0; i < n; i++) {
        char payload[32];
        u64 t0 = timer_us64();
        int len = snprintf(payload, sizeof(payload), "F%04d %llu", i, (unsigned long long) t0);
        nbuf_enqueue(&fake.s2c, payload, len);
        int op;
        std::string got;
        ASSERT_TRUE(ws.recv(&op, &got)) << i;
        lat.push_back((timer_us64() - t0) / 1000.0);
        EXPECT_EQ(got.substr(0, 5), std::string(payload, 5));
        usleep((i * 7919) % 3000);  // spread the frames over the poll period
    }
    std::sort(lat.begin(), lat.end());
    double p99 = lat[(size_t) (n * 0.99) - 1];
    EXPECT_LT(p99, 20.0) << "p99 " << p99 << " ms";
}

// A frame queued after the task has passed its connection, while it is busy with the
// others', leaves in the next round: its wake-up, taken by the poll that writes the
// others' frames, must not leave the task waiting out its whole period.
TEST_F(WebRoute, FrameQueuedBehindTheWriterLeavesAtOnce) {
    ws_client_t ws, other;
    open_with_record(ws);
    ASSERT_TRUE(other.open(server().port));  // after ours in the task's round; no record
    struct period_t {
        int saved = web_poll_ms.exchange(60000);
        ~period_t() { web_poll_ms = saved; }
    } long_period;
    queue_late = true;
    nbuf_enqueue(&fake.s2c, "WAKE", 4);
    int op;
    std::string got;
    ASSERT_TRUE(ws.recv(&op, &got, 5000));
    EXPECT_EQ(got, "WAKE");
    EXPECT_FALSE(queue_late);
    // The order of the round is the layer's: when the other socket came first, "LATE" was
    // queued before ours was read and leaves with it; either way it may not wait a period.
    ASSERT_TRUE(ws.recv(&op, &got, 5000)) << "held back until the wait ended";
    EXPECT_EQ(got, "LATE");
}

// A listener that never reads: the frames it cannot take are logged once a second with
// their count, not once each.
TEST_F(WebRoute, DroppedFramesLoggedOncePerSecond) {
    ws_client_t ws;  // never reads after the handshake
    open_with_record(ws);
    int mark = log_save_p->idx, shown0 = log_save_p->not_shown;
    std::string big(60000, 'w');
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int queued = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (nbuf_pending(&fake.s2c) < 32) {
            nbuf_enqueue(&fake.s2c, big.data(), (int) big.size());
            queued++;
        } else {
            usleep(200);
        }
    }
    // Lines pushed out of the saved ring count as drop lines too.
    int lines = log_save_p->not_shown - shown0, counted = 0;
    for (int i = mark; i < log_save_p->idx; i++) {
        if (strstr(log_save_p->arr[i], "$$$$$$$$ socket write ret")) lines++;
        if (strstr(log_save_p->arr[i], "frames dropped)")) counted++;
    }
    EXPECT_GT(queued, 400);  // 24 MB: far past what the socket and the send cap hold
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 3) << queued << " frames queued";
    EXPECT_GE(counted, 1);
}

TEST_F(WebRoute, ExitFrameClosesTheSocket) {
    ASSERT_TRUE(testutil::wait_for([] {
        std::lock_guard<std::mutex> g(fake_mutex);
        return !fake.valid;  // the previous socket's close has come
    }));
    ws_client_t ws;
    ASSERT_TRUE(ws.open(server().port));
    ws.send(1, "exit");
    int op;
    std::string got;
    EXPECT_FALSE(ws.recv(&op, &got, 3000));  // closed without a reply
    EXPECT_TRUE(testutil::wait_for([] {
        std::lock_guard<std::mutex> g(fake_mutex);
        return !fake.valid;
    }));
}

}  // namespace

namespace {

// The query switches act for the whole process: only a client on this machine, by its
// peer address, may use them; a forwarded header claiming loopback changes nothing.
TEST_F(WebRoute, QuerySwitchesOnlyFromThisMachine) {
    struct {
        const char *peer;
        const char *xff;
        bool applies;
    } rows[] = {
        {"::ffff:127.0.0.1", nullptr, true},
        {"::1", nullptr, true},
        {"::ffff:192.0.2.7", nullptr, false},
        {"::ffff:192.0.2.7", "127.0.0.1", false},
        {"::ffff:10.1.2.3", nullptr, false},  // private is not local
    };
    for (auto &r : rows) {
        web_conn mc{};
        snprintf(mc.remote_ip, sizeof(mc.remote_ip), "%s", r.peer);
        snprintf(mc.local_ip, sizeof(mc.local_ip), "::ffff:127.0.0.1");
        mc.local_port = (unsigned short) net.port;
        mc.conn_id = 0xffffffffu;  // no layer record: writes go nowhere
        char uri[] = "/index.html";
        mc.uri = uri;
        mc.request_method = "GET";
        mc.query_string = "nocache&ctrace=0";
        if (r.xff) {
            mc.num_headers = 1;
            mc.http_headers[0] = {"X-Forwarded-For", r.xff};
        }
        nocache = 0;
        ctrace = 9;
        web_request(&mc, MG_CACHE_INFO);
        EXPECT_EQ(nocache, r.applies ? 1 : 0) << r.peer;
        EXPECT_EQ(ctrace, r.applies ? 0 : 9) << r.peer;
    }
    nocache = 0;
    ctrace = 0;
}

}  // namespace
