// The real server on the simulated board against clients that stall, flood, never read
// or break the protocols: it stays responsive and its memory stays bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/mg/mg_fixture.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

// A server process on its own board root, with admin settings added to the prepared ones.
class Board {
  public:
    explicit Board(const std::string &admin_json_members = "") {
        root_ = testutil::make_temp_dir("hostile");
        if (testutil::prepare_sim_root(root_) != 0) return;
        std::string admin = root_ + "/root/config/admin.json", extra = root_ + "/extra.json";
        std::ofstream(extra) << "{" << admin_json_members << "}";
        std::string py = "import json,sys; p=sys.argv[1]; d=json.load(open(p)); d.update(json.load(open(sys.argv[2])));"
                         " json.dump(d, open(p,\"w\"))";
        testutil::run("python3 -c '" + py + "' " + admin + " " + extra);
        proc_ = std::make_unique<testutil::ServerProcess>(root_);
        port_ = proc_->port();
        up_ = testutil::wait_for([&] { return get_ms("/") >= 0; }, 20000);
    }
    ~Board() {
        proc_.reset();
        testutil::run("rm -rf '" + root_ + "'");
    }
    bool up() const { return up_; }
    int port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    // GET path on a fresh connection: milliseconds to the whole answer, -1 when none came.
    double get_ms(const std::string &path, std::string *reply = nullptr) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = tcp_connect(port_);
        if (fd < 0) return -1;
        send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        std::string r = read_all(fd, 3000);
        close(fd);
        if (reply) *reply = r;
        if (r.rfind("HTTP/1.1 ", 0) != 0) return -1;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    long rss_kb() const { return status_field("VmRSS:"); }
    // CPU seconds the process has used.
    double cpu_s() const {
        std::ifstream f("/proc/" + std::to_string(proc_->pid()) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t p = s.rfind(')');
        if (p == std::string::npos) return -1;
        std::vector<std::string> v;
        size_t i = p + 2;
        while (i < s.size()) {
            size_t e = s.find(' ', i);
            if (e == std::string::npos) e = s.size();
            v.push_back(s.substr(i, e - i));
            i = e + 1;
        }
        return (atof(v[11].c_str()) + atof(v[12].c_str())) / sysconf(_SC_CLK_TCK);
    }
    testutil::ServerProcess &proc() { return *proc_; }

  private:
    long status_field(const char *name) const {
        std::ifstream f("/proc/" + std::to_string(proc_->pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(name, 0) == 0) return atol(line.c_str() + strlen(name));
        return -1;
    }
    std::string root_;
    int port_ = 0;
    bool up_ = false;
    std::unique_ptr<testutil::ServerProcess> proc_;
};

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sends what the socket takes now; the rest is left.
void send_some(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        off += n;
    }
}

std::string masked_frame(u8 b0, const std::string &payload, bool masked = true) {
    std::string f(1, (char) b0);
    size_t n = payload.size();
    u8 m = masked ? 0x80 : 0;
    if (n < 126) {
        f += (char) (m | n);
    } else {
        f += (char) (m | 126);
        f += (char) (n >> 8);
        f += (char) n;
    }
    if (masked) f.append(4, '\0');
    return f + payload;
}

double max_of(std::vector<double> v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

}  // namespace

// Twenty connections of every hostile kind at once: the index page still comes at once
// and the process stays within its memory bound.
TEST(WebHostile, TwentyOfEveryKindLeaveTheServerResponsive) {
    // All come from one address: without its bound on unfinished connections, so that the
    // other bounds are what holds them (that bound would close most of them first).
    Board b("\"web_conn_unfinished_max\": 0");
    ASSERT_TRUE(b.up()) << b.proc().output();
    long rss0 = b.rss_kb();
    std::vector<int> fds;
    auto open = [&](const std::string &first) {
        int fd = tcp_connect(b.port());
        if (fd < 0) return -1;
        nonblocking(fd);
        send_some(fd, first);
        fds.push_back(fd);
        return fd;
    };
    std::string pipelined;
    for (int i = 0; i < 3000; i++) pipelined += "GET /norva/norva.js HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<int> uploads, chunkers, pipers, flooders;
    int upload_refused = 0;
    for (int i = 0; i < 20; i++) {
        open("GET / HTTP/1.1\r\nHost: slow");  // slow loris
        uploads.push_back(open("POST /PIX?k HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n" +
                               std::string(500000, 'j')));
        chunkers.push_back(open("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                                std::string(1 << 20, 'e')));
        pipers.push_back(open(pipelined));
        int ws = ws_connect(b.port(), "/12345/SND");
        if (ws >= 0) {
            nonblocking(ws);
            fds.push_back(ws);
            flooders.push_back(ws);
        }
    }
    EXPECT_EQ(flooders.size(), 20u);
    std::string pings;
    for (int i = 0; i < 256; i++) pings += masked_frame(0x89, std::string(125, 'p'));
    std::vector<double> lat;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    long rss_peak = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int fd : flooders) send_some(fd, pings);
        for (int fd : chunkers) send_some(fd, std::string(65536, 'e'));
        for (int fd : pipers) send_some(fd, pipelined);
        std::string r;
        lat.push_back(b.get_ms("/", &r));
        EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r.substr(0, 60);
        rss_peak = std::max(rss_peak, b.rss_kb());
    }
    for (int fd : uploads) {
        char buf[64] = {};
        if (recv(fd, buf, sizeof(buf) - 1, 0) > 0 && strstr(buf, "HTTP/1.1 503")) upload_refused++;
    }
    for (int fd : fds) close(fd);
    double worst = max_of(lat);
    EXPECT_GT(lat.size(), 10u);
    // Run alone the worst answer takes well under 50 ms (the figure of the report); the
    // bound here holds beside a parallel test run. Before, a flood starved it for seconds.
    EXPECT_LT(worst, 1000.0) << lat.size() << " requests";
    EXPECT_GT(*std::min_element(lat.begin(), lat.end()), 0.0);
    // Bodies held across connections are bounded: most stalled uploads are refused.
    EXPECT_GE(upload_refused, 16);
    // The bound: 64 MB above the idle server for all of them together. (Under ASan the
    // quarantine of freed memory makes resident size no measure.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss_peak - rss0, 64 * 1024) << "idle " << rss0 << " kB, peak " << rss_peak << " kB";
#endif
    std::sort(lat.begin(), lat.end());
    printf("GET / median %.2f ms, p99 %.2f ms, worst %.1f ms over %zu requests; RSS idle %ld kB, peak %ld kB\n",
           lat[lat.size() / 2], lat[lat.size() * 99 / 100], worst, lat.size(), rss0, rss_peak);
}

// With every descriptor taken by idle clients the server neither spins nor stops
// serving the connections it has; once descriptors free up it accepts again.
TEST(WebHostile, RunningOutOfDescriptorsBacksOff) {
    Board b;
    ASSERT_TRUE(b.up()) << b.proc().output();
    int keep = tcp_connect(b.port());
    ASSERT_GE(keep, 0);
    send_all(keep, "GET /norva/norva.js HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(read_until(keep, "norva_check_js_version", 3000).find("norva_check_js_version"), std::string::npos);
    // Leave the process a few descriptors more than it holds once start-up is over: the web
    // server answers before the last start-up steps, which open files and sockets of their own.
    ASSERT_TRUE(b.proc().wait_output("test_webserver_prio", 20000));
    auto count_fds = [&] {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(b.pid()) + "/fd")) {
            (void) e;
            n++;
        }
        return n;
    };
    int open_fds = count_fds(), same_for = 0;
    for (int i = 0; i < 100 && same_for < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int n = count_fds();
        same_for = n == open_fds ? same_for + 1 : 0;
        open_fds = n;
    }
    // Only the soft limit: raising it back needs no privilege.
    rlimit old_lim;
    ASSERT_EQ(prlimit(b.pid(), RLIMIT_NOFILE, nullptr, &old_lim), 0);
    rlimit lim = {(rlim_t) open_fds + 8, old_lim.rlim_max};
    ASSERT_EQ(prlimit(b.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    std::vector<int> idle;
    for (int i = 0; i < 40; i++) {
        int fd = tcp_connect(b.port());
        if (fd >= 0) idle.push_back(fd);
    }
    // Some of those wait in the listen queue: the accept that would take them fails.
    double cpu0 = b.cpu_s();
    auto t0 = std::chrono::steady_clock::now();
    send_all(keep, "GET /norva/norva.js HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r = read_until(keep, "norva_check_js_version", 3000);
    EXPECT_NE(r.find("norva_check_js_version"), std::string::npos) << "an open connection is still served";
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));  // the CPU time of one second is the measure
    double cpu = b.cpu_s() - cpu0;
    EXPECT_LT(cpu, 0.5) << "CPU seconds in one second";
    for (int fd : idle) close(fd);
    close(keep);
    ASSERT_EQ(prlimit(b.pid(), RLIMIT_NOFILE, &old_lim, nullptr), 0);
    EXPECT_TRUE(testutil::wait_for([&] { return b.get_ms("/") >= 0; }, 5000)) << "accepts again";
    EXPECT_TRUE(b.proc().wait_output("retrying in 100 ms", 2000)) << b.proc().output();
}

// The connection deadline and the connection cap are settings.
TEST(WebHostile, DeadlineAndCapFromTheSettings) {
    Board b("\"web_deadline_sec\": 3, \"web_conn_max\": 6");
    ASSERT_TRUE(b.up()) << b.proc().output();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<int> slow;
    for (int i = 0; i < 5; i++) {
        slow.push_back(tcp_connect(b.port()));
        send_all(slow.back(), "GET / HTTP/1.1\r\nHost: never-ends");
    }
    // One place is left: a sixth client is served; at the cap a seventh takes the place of
    // the oldest unfinished connection, which closes without an answer.
    int sixth = tcp_connect(b.port());
    int seventh = tcp_connect(b.port());
    send_all(seventh, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(read_all(seventh, 2000).substr(0, 12), "HTTP/1.1 200");
    close(seventh);
    EXPECT_EQ(read_all(slow[0], 500), "");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.7) << "before the deadline";
    send_all(sixth, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(read_all(sixth, 2000).rfind("HTTP/1.1 200", 0), 0u);
    close(sixth);
    for (int fd : slow) {
        EXPECT_EQ(read_all(fd, 8000), "");  // closed without an answer
        close(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A deadline of seconds, so that a busy machine's delays stay on their side of it.
    EXPECT_GT(s, 2.7);
    EXPECT_LT(s, 9.0);
    EXPECT_GE(b.get_ms("/"), 0);
}

// Requests and frames that break the protocols get their refusal from the real server.
TEST(WebHostile, ProtocolRefusals) {
    Board b;
    ASSERT_TRUE(b.up()) << b.proc().output();
    auto raw = [&](const std::string &req) {
        int fd = tcp_connect(b.port());
        send_all(fd, req);
        std::string r = read_all(fd, 3000);
        close(fd);
        return r.substr(0, 12);
    };
    struct {
        const char *what;
        std::string req, status;
    } rows[] = {
        {"NUL in the path", "GET /index.html%00.json HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
        {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501"},
        {"10 KB method", std::string(10240, 'G') + " / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501"},
        {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", "HTTP/1.1 400"},
        {"absolute form", "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"upgrade without a valid key", "GET /1/SND HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400"},
        {"upgrade of another version", "GET /1/SND HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 400"},
        {"body over the photo's bound", "POST /PIX?k HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n", "HTTP/1.1 413"},
        {"body where none is expected", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413"},
        {"endless chunk extension", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                                        std::string(20000, 'e'), "HTTP/1.1 413"},
    };
    for (auto &r : rows) EXPECT_EQ(raw(r.req), r.status) << r.what;
    for (auto frame : {masked_frame(0x81, "unmasked", false), masked_frame(0xc1, "rsv1"), masked_frame(0x83, "op3"),
                       masked_frame(0x88, std::string(200, 'c')), masked_frame(0x80, "cont")}) {
        int ws = ws_connect(b.port(), "/12345/SND");
        ASSERT_GE(ws, 0);
        send_all(ws, frame);
        ws_frame_t f;
        ASSERT_TRUE(ws_read(ws, f));
        EXPECT_EQ(f.opcode, 8);
        EXPECT_EQ(testutil::hex(f.payload), "03ea");
        ws_close_fd(ws);
    }
    EXPECT_GE(b.get_ms("/"), 0);
}
