// Geolocation against a local web server standing in for the three outside services.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_util.h"
#include "support/kstr.h"
#include "support/task.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace {

size_t collect(char *p, size_t s, size_t n, void *u) {
    ((std::string *) u)->append(p, s * n);
    return s * n;
}

// An HTTP GET as the services' client makes it.
kstr curl_get(const char *url, int timeout, int *status) {
    CURL *h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, (long) timeout);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    *status = rc == CURLE_OK ? 0 : -1;
    if (rc != CURLE_OK || body.empty()) return nullptr;
    return kstr_wrap(strdup(body.c_str()));
}

class RxUtil : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        std::string d = root.path("/www");
        root.write("/www/198.51.100.7/json",
                   R"({"city": "Boston", "region": "Massachusetts", "country_name": "United States"})");
        root.write("/www/v1/ip/geo/198.51.100.7.json", R"({"city": "", "region": "Bavaria", "country": "Germany"})");
        root.write("/www/json/198.51.100.7", R"({"city": "Lyon", "regionName": "Rhone", "country": "France"})");
        // The free port can be taken by another program before python binds it (python then
        // ends): again on another one.
        bool up = false;
        std::string base;
        for (int attempt = 0; attempt < 5 && !up; attempt++) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            port = testutil::free_port();
            pid = fork();
            if (pid == 0) {
                int n = open("/dev/null", O_WRONLY);
                dup2(n, 1);
                dup2(n, 2);
                execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind",
                      "127.0.0.1", "--directory", d.c_str(), (char *) nullptr);
                _exit(127);
            }
            base = "http://127.0.0.1:" + std::to_string(port);
            bool ended = false;
            // python's start: seconds on a busy machine.
            testutil::wait_for(
                [&] {
                    int st;
                    kstr k = curl_get((base + "/json/198.51.100.7").c_str(), 1, &st);
                    up = k != nullptr;
                    kstr_free(k);
                    ended = waitpid(pid, &st, WNOHANG) == pid;
                    if (ended) pid = -1;
                    return up || ended;
                },
                60000);
        }
        ASSERT_TRUE(up);
        load("{}", "{\"geoloc_service0\": \"" + base + "\", \"geoloc_service1\": \"" + base +
                       "\", \"geoloc_service2\": \"" + base + "\"}");
        rx_geoloc_get = curl_get;
        rx_geoloc_cache_clear();
        memset((void *) &conn, 0, sizeof(conn));
        conn.valid = 1;
        snprintf(conn.remote_ip, sizeof(conn.remote_ip), "198.51.100.7");
        mgtest::log_mark();
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        free(conn.geo);
        rx_geoloc_get = http_get_kstr_default;
        CfgTest::TearDown();
    }
    std::string url(const char *path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    int port = 0;
    pid_t pid = -1;
    conn_t conn;
    rx_http_get_t http_get_kstr_default = rx_geoloc_get;
};

}  // namespace

TEST_F(RxUtil, GeolocationOfEachService) {
    struct {
        const char *path, *country, *region, *want;
    } cases[] = {
        {"/198.51.100.7/json", "country_name", "region", "Boston, Massachusetts, USA"},
        {"/v1/ip/geo/198.51.100.7.json", "country", "region", "Germany"},
        {"/json/198.51.100.7?fields=49177", "country", "regionName", "Lyon, France"},
    };
    int host = 0;
    for (auto &k : cases) {
        ASSERT_TRUE(rx_geoloc_query(&conn, url(k.path).c_str(), k.country, k.region, host)) << k.path;
        EXPECT_STREQ(conn.geo, k.want);
        EXPECT_EQ(mgtest::log_count(std::string("GEOLOC: 198.51.100.7 sent no geoloc info, we got \"") + k.want +
                                    "\" from geo host #" + std::to_string(host)),
                  1);
        host++;
    }
}

TEST_F(RxUtil, GeolocationFailuresKeepTheLocation) {
    conn.geo = strdup("Before");
    EXPECT_FALSE(rx_geoloc_query(&conn, url("/nothing/here").c_str(), "country", "region", 0));
    EXPECT_EQ(mgtest::log_count("GEOLOC: JSON parse failed for " + url("/nothing/here")), 1);
    EXPECT_FALSE(rx_geoloc_query(&conn, "http://127.0.0.1:1/x", "country", "region", 0));
    EXPECT_EQ(mgtest::log_count("GEOLOC: curl(-1) failed for http://127.0.0.1:1/x"), 1);
    EXPECT_STREQ(conn.geo, "Before");
    // The task rotates through the services until one answers.
    rx_geoloc_task(&conn);
    EXPECT_TRUE(strcmp(conn.geo, "Boston, Massachusetts, USA") == 0 || strcmp(conn.geo, "Germany") == 0 ||
                strcmp(conn.geo, "Lyon, France") == 0)
        << conn.geo;
}

namespace {

// While a look-up is in flight the listener leaves and a new connection takes the record over.
struct reuse_t {
    const char *ip;
    int port;
    u64 tstamp;
    const char *geo;  // what the new listener brought along
};
conn_t *in_flight_conn;
const reuse_t *in_flight_reuse;
int in_flight_asks;

kstr reusing_get(const char *url, int timeout, int *status) {
    kstr reply = curl_get(url, timeout, status);
    in_flight_asks++;
    lock_guard_t g(&conn_lock);
    conn_t *c = in_flight_conn;
    const reuse_t *r = in_flight_reuse;
    snprintf(c->remote_ip, sizeof(c->remote_ip), "%s", r->ip);
    c->remote_port = r->port;
    c->tstamp = r->tstamp;
    free(c->geo);
    c->geo = r->geo ? strdup(r->geo) : nullptr;
    return reply;
}

}  // namespace

TEST_F(RxUtil, GeolocationOfALeftListenerMissesTheRecordsNextConnection) {
    // The listener the look-up is for.
    auto first_listener = [&] {
        snprintf(conn.remote_ip, sizeof(conn.remote_ip), "198.51.100.7");
        conn.remote_port = 40000;
        conn.tstamp = 1000;
    };
    const reuse_t cases[] = {
        {"203.0.113.9", 40000, 1000, nullptr},       // another listener
        {"198.51.100.7", 40002, 1000, "Own place"},  // same machine, another socket
        {"198.51.100.7", 40000, 2000, "Own place"},  // same address and port, another page load
    };
    rx_geoloc_get = reusing_get;
    in_flight_conn = &conn;
    for (auto &r : cases) {
        SCOPED_TRACE(std::string(r.ip) + ":" + std::to_string(r.port) + " " + std::to_string(r.tstamp));
        first_listener();
        in_flight_reuse = &r;
        EXPECT_FALSE(rx_geoloc_query(&conn, url("/198.51.100.7/json").c_str(), "country_name", "region", 0));
        EXPECT_STREQ(conn.geo, r.geo);
    }
    // The task gives up at once rather than asking the other services for a listener that left.
    first_listener();
    in_flight_reuse = &cases[1];
    in_flight_asks = 0;
    rx_geoloc_task(&conn);
    EXPECT_STREQ(conn.geo, "Own place");
    EXPECT_EQ(in_flight_asks, 1);
    EXPECT_EQ(mgtest::log_count("sent no geoloc info"), 0);
}

namespace {
int counted_asks;
bool counted_fail;
kstr counting_get(const char *url, int timeout, int *status) {
    counted_asks++;
    if (counted_fail) {
        *status = -1;
        return nullptr;
    }
    return curl_get(url, timeout, status);
}
}  // namespace

// A listener's streams, reloads and neighbours share one look-up of their address: a place is
// kept, a failure too for a while, and each listener costs the log one line at most. A local
// address without a known public one is not sent to a public service at all.
TEST_F(RxUtil, GeolocationOnceAnAddress) {
    rx_geoloc_get = counting_get;
    struct {
        const char *ip;
        bool fail;
        int asks_first;  // -1: between 1 and 10
        const char *line;
    } cases[] = {
        {"198.51.100.7", false, 1, "GEOLOC: 198.51.100.7 sent no geoloc info"},
        {"203.0.113.5", true, 10, "GEOLOC: for 203.0.113.5 FAILED for all geo servers"},
        {"127.0.0.1", false, 0, nullptr},
        {"192.168.1.20", false, 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ip);
        counted_fail = c.fail;
        mgtest::log_mark();
        std::string first;
        for (int listener = 0; listener < 3; listener++) {
            free(conn.geo);
            conn.geo = nullptr;
            snprintf(conn.remote_ip, sizeof(conn.remote_ip), "%s", c.ip);
            conn.tstamp = 5000 + listener;
            counted_asks = 0;
            rx_geoloc_task(&conn);
            EXPECT_EQ(counted_asks, listener == 0 ? c.asks_first : 0) << "listener " << listener;
            if (!c.fail && c.line) {
                ASSERT_NE(conn.geo, nullptr);
                if (listener == 0) first = conn.geo;
                EXPECT_EQ(first, conn.geo);  // the cached place
            }
            if (c.fail || !c.line) {
                EXPECT_EQ(conn.geo, nullptr);
            }
        }
        EXPECT_EQ(mgtest::log_count("GEOLOC:"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(mgtest::log_count(c.line), 1);
        }
    }
}
