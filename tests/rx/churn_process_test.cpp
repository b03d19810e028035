// Churn: 136 clients (tabs of SND and W/F sockets, now and then an EXT, a few admin and
// monitor sockets) come and go at random against the real server on the simulated board.
// Afterwards every connection record and channel is free, the stream tasks are gone, the
// server's memory is back near where it started, and its log holds no fatal error.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// The suite's round is short; bench/churn_soak.sh plays a long one (SONDREL_CHURN_SECS).
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultChurnSecs = 12;  // the sanitizer slows the server several times over
constexpr int kSettleMs = 60000;
#else
constexpr int kDefaultChurnSecs = 15;
constexpr int kSettleMs = 30000;
#endif

int churn_secs() {
    const char *e = getenv("SONDREL_CHURN_SECS");
    int s = e ? atoi(e) : 0;
    return s > 0 ? s : kDefaultChurnSecs;
}

class RxChurnProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        root = testutil::make_temp_dir("churn");
        ASSERT_EQ(testutil::prepare_sim_root(root), 0);
        std::ofstream(root + "/sim/fpga.json") << "{\"rx_chans\": 8, \"wf_chans\": 2}\n";
        // The admin sockets sign in with it.
        testutil::run("/usr/bin/python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
                      "d[\"admin_password\"]=\"churn\"; json.dump(d, open(p, \"w\"))' '" +
                      root + "/root/config/admin.json'");
        // On this machine's own address the admin sockets are local and may sign in (on
        // loopback only after the first minute).
        host = testutil::local_ipv4();
        if (host.empty()) host = "127.0.0.1";
#if defined(__SANITIZE_THREAD__)
        // The server reports its races and runs on; they are counted below. They go to a
        // file of their own: on the server's output they would hold up its log and mix with
        // the dump read below.
        const char *o = getenv("TSAN_OPTIONS");
        setenv("TSAN_OPTIONS", (std::string(o ? o : "") + ":halt_on_error=0:log_path=" + root + "/tsan").c_str(), 1);
#endif
        server = std::make_unique<testutil::ServerProcess>(root, std::vector<std::string>{}, host);
        ASSERT_TRUE(server->wait_output("test_webserver_prio", 30000)) << server->output();
        port = server->port();
        ASSERT_GT(port, 0) << server->output();
    }
    void TearDown() override {
        server.reset();
        testutil::run("rm -rf '" + root + "'");
    }
    // Runs the clients; what they printed (the "CHURN ..." counts) in *out.
    // The server's output is read meanwhile: a full pipe would stop its log, and it with it.
    int churn(int secs, int seed, std::string *out) {
        int rc = -1;
        std::atomic<bool> done{false};
        std::thread clients([&] {
            *out = testutil::run("timeout " + std::to_string(secs + 90) + " /usr/bin/python3 " +
                                     testutil::source_dir() + "/tests/rx/py/churn_ws.py " + std::to_string(port) + " " +
                                     std::to_string(secs) + " " + std::to_string(seed) + " " + host + " churn 2>&1",
                                 &rc);
            done = true;
        });
        while (!done) server->wait_output("\x01never\x01", 200);
        clients.join();
        return rc;
    }
    // The server's own dump (SIGUSR1) until it shows every record, channel and stream task
    // free; the last whole dump's text in *dump. Each signal's dump is awaited whole before
    // the next is asked for: under ThreadSanitizer one dump can take seconds.
    bool settled(std::string *dump, int timeout_ms = kSettleMs) {
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::milliseconds(timeout_ms);
        dump->clear();
        dumps = 0;
        while (std::chrono::steady_clock::now() < end) {
            size_t from = server->output().size();
            auto asked = std::chrono::steady_clock::now();
            kill(server->pid(), SIGUSR1);
            size_t d = std::string::npos, e = std::string::npos;
            while (std::chrono::steady_clock::now() < end && server->running()) {
                const std::string &o = server->output();
                if (d == std::string::npos) d = o.find("dump --------", from);
                // The dump ends with the blacklist's heading.
                if (d != std::string::npos) e = o.find("PROXY IP BLACKLIST", d);
                if (e != std::string::npos) break;
                server->wait_output("\x01never\x01", 100);
            }
            if (e == std::string::npos) break;
            dumps++;
            dump_ms = std::max(dump_ms, (long) std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - asked)
                                             .count());
            *dump = server->output().substr(d, e - d);
            if (all_free(*dump)) {
                settle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   start)
                                .count();
                return true;
            }
            server->wait_output("\x01never\x01", 500);
        }
        if (dump->empty()) *dump = "no whole dump within the time; the output's end:\n" + tail(4000);
        return false;
    }
    // Reads the dump's own lines (each after the log's prefix): the channel table, the
    // records' count, the task table.
    static bool all_free(const std::string &dump) {
        static const std::regex chan("RX[0-9]+ en([0-9]+) busy([0-9]+) "),
            task("(SND|W/F|EXT|MON|admin)(-|\\[)[0-9]+|CW_decoder");
        bool conns = false, tasks = false, free = true;
        std::istringstream in(dump);
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_search(line, m, chan)) free &= m[1] == "0" && m[2] == "0";
            if (line.find("CONNS: used 0/136 ") != std::string::npos) conns = true;
            if (line.find("stat1, units1") != std::string::npos) tasks = true;
            else if (tasks && std::regex_search(line, task)) free = false;
        }
        return free && conns && tasks;
    }
    std::string tail(size_t n) {
        const std::string &o = server->output();
        return o.size() > n ? o.substr(o.size() - n) : o;
    }
    long rss_kb() {
        std::ifstream f("/proc/" + std::to_string(server->pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
        return -1;
    }
    std::string root, host;
    int port = 0;
    std::unique_ptr<testutil::ServerProcess> server;
    int dumps = 0;
    long dump_ms = 0, settle_ms = 0;
};

}  // namespace

TEST_F(RxChurnProcess, ManyClientsComeAndGoAndLeaveNothingBehind) {
    std::string out, dump;
    // A first round makes what every channel allocates once (filters, plans, buffers).
    ASSERT_EQ(churn(5, 1, &out), 0) << out;
    ASSERT_TRUE(settled(&dump)) << dumps << " dumps, the longest " << dump_ms << " ms; the last:\n" << dump;
    long before = rss_kb();
    ASSERT_GT(before, 0);

    ASSERT_EQ(churn(churn_secs(), 2, &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("CHURN [^\n]*"))) << out;
    printf("%s\n", m.str().c_str());
    RecordProperty("churn", m.str());
    auto counted = [&](const char *key) {
        std::smatch k;
        std::string line = m.str();
        return std::regex_search(line, k, std::regex(std::string(key) + "=([0-9]+)")) ? std::stol(k[1]) : -1L;
    };
    // How much churn the round made: a machine loaded past its cores makes less of it.
    bool enough = counted("connections") > 300 && counted("channels") > 20 && counted("frames") > 1000;
    std::string busy = testutil::busy_machine();
    if (!enough && !busy.empty()) {
        printf("%s\n", busy.c_str());
    } else {
        EXPECT_GT(counted("connections"), 300);
        EXPECT_GT(counted("channels"), 20);
        EXPECT_GT(counted("frames"), 1000);
    }
    EXPECT_GT(counted("admins"), 0);
    EXPECT_GT(counted("monitors"), 0);

    EXPECT_TRUE(settled(&dump)) << dumps << " dumps, the longest " << dump_ms << " ms; the last:\n" << dump;
    printf("settled after %ld ms (%d dumps, the longest %ld ms)\n", settle_ms, dumps, dump_ms);
    long after = rss_kb();
    printf("server RSS before %ld kB, after %ld kB\n", before, after);
    RecordProperty("rss_before_kb", std::to_string(before));
    RecordProperty("rss_after_kb", std::to_string(after));
    // Allocator arenas and caches may keep a little; a leak per connection or per tab
    // (hundreds of them) would not fit.
// Not under the sanitizers: ThreadSanitizer's shadow memory grows with every thread the
// server starts, AddressSanitizer's allocator holds freed memory in quarantine.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(after, before + std::max(16384L, before / 10)) << "before " << before << " kB";
#endif

    EXPECT_TRUE(server->running());
    std::vector<const char *> fatal = {"PANIC: \"", "SYS_PANIC: \"", "check failed: \"", "shouldn't return",
                                       "DUMP: \"", "AddressSanitizer", "runtime error:"};
#if defined(__SANITIZE_THREAD__)
    // The server's own race reports (it runs on: halt_on_error stops the test binary only)
    // are counted and their places listed for the log; the unlocked reads the design allows
    // are in scripts/tsan.supp.
    std::ifstream rf(root + "/tsan." + std::to_string(server->pid()));
    std::map<std::string, int> places;
    int races = 0;
    for (std::string line; std::getline(rf, line);) {
        if (line.find("WARNING: ThreadSanitizer") != std::string::npos) races++;
        if (line.rfind("SUMMARY: ThreadSanitizer: ", 0) == 0) places[line.substr(26)]++;
    }
    printf("server ThreadSanitizer reports: %d\n", races);
    for (auto &[where, n] : places) printf("  %3d %s\n", n, where.c_str());
    RecordProperty("tsan_reports", std::to_string(races));
#else
    fatal.push_back("ThreadSanitizer");
#endif
    for (const char *bad : fatal)
        EXPECT_EQ(server->output().find(bad), std::string::npos) << bad << "\n"
                                                                 << server->output().substr(0, 20000);
}
