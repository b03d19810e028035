// The network service tasks and the HTTP GET functions against a local HTTPS server with
// its own certificate: bodies, redirects, error pages, time-outs, untrusted certificates;
// the IP-information order and limit, the time zone, the compromise clean-up and the
// root password check; a start that no name look-up holds.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "init/cfg.h"
#include "init/globals.h"
#include "services/file_get.h"
#include "net/http_get.h"
#include "net/net.h"
#include "net/services.h"
#include "services/services_int.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/mg/mg_fixture.h"
#include "tests/net/https_fixture.h"

namespace {

class NetServices : public nettest::HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        clear_net();
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        clear_net();
        HttpsTest::TearDown();
    }
    static void clear_net() {
        net.pub_valid = false;
        net.ip_pub[0] = 0;
        net.ipinfo_pos.valid = false;
        net.pvt_valid = 0;
    }
    // The record without the remounts of configuration saves.
    std::string commands() {
        std::string all = root.exists("/sim/commands.log") ? root.read("/sim/commands.log") : "", out;
        for (size_t p = 0; p < all.size();) {
            size_t e = all.find('\n', p);
            e = e == std::string::npos ? all.size() : e + 1;
            if (all.compare(p, 6, "mount ") != 0) out += all.substr(p, e - p);
            p = e;
        }
        return out;
    }
    std::string get(const std::string &path, int *status, int timeout = 5) {
        kstr k = http_get_kstr(url(path).c_str(), timeout, status);
        std::string s = k ? std::string(kstr_sp(k), kstr_len(k)) : "<null>";
        kstr_free(k);
        return s;
    }
};

TEST_F(NetServices, BodiesRedirectsAndErrorPages) {
    load("{}", "{}");
    std::string body;
    for (int i = 0; i < 70000; i++) body += (char) ('!' + (i * 7) % 90);
    serve("big.txt", body);
    serve("moved", "see elsewhere", 302);
    root.write("/www/moved.location", url("big.txt"));
    serve("missing.json", "{\"error\": \"not here\"}", 404);
    serve("empty", "");

    int st = -1;
    EXPECT_EQ(get("big.txt", &st), body);
    EXPECT_EQ(st, 0);
    // A redirect is not followed: its own body comes back.
    EXPECT_EQ(get("moved", &st), "see elsewhere");
    // For texts an error status is no failure (the caller judges the body) ...
    EXPECT_EQ(get("missing.json", &st), "{\"error\": \"not here\"}");
    EXPECT_EQ(st, 0);
    // ... an empty body is.
    EXPECT_EQ(get("empty", &st), "<null>");

    // A file download takes only a 2xx body.
    std::string f = root.path("/dl.txt");
    EXPECT_EQ(http_get_file(url("big.txt").c_str(), f.c_str(), 5), 0);
    EXPECT_EQ(root.read("/dl.txt"), body);
    EXPECT_EQ(http_get_file(url("missing.json").c_str(), f.c_str(), 5), -1);
    EXPECT_EQ(root.read("/dl.txt"), "");
    EXPECT_EQ(http_get_file(url("moved").c_str(), f.c_str(), 5), -1);
    EXPECT_EQ(root.read("/dl.txt"), "");
    EXPECT_EQ(mgtest::log_count("http_get_file: HTTP status 404"), 1);
    EXPECT_EQ(http_get_file(url("big.txt").c_str(), root.path("/no/such/dir/x").c_str(), 5), -1);
    EXPECT_EQ(requests().find("/no/such"), std::string::npos);  // no request without a file
    kstr k = http_get_kstr_5s(url("big.txt").c_str(), &st);
    EXPECT_EQ(kstr_len(k), (int) body.size());
    kstr_free(k);
}

TEST_F(NetServices, RefusedStalledAndUntrustedEndWithinTheirTimeLimits) {
    load("{}", "{}");
    serve("slow", "late");
    root.write("/www/slow.stall", "");
    serve("ok", "fine");
    int st = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get("slow", &st, 2), "<null>");
    EXPECT_EQ(st, -1);
    // Bounded by the time limit, not by the server's minute (a loose bound: the machine is busy).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

    int free = testutil::free_port();
    kstr k = http_get_kstr(("https://127.0.0.1:" + std::to_string(free) + "/").c_str(), 2, &st);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(st, -1);
    EXPECT_GE(mgtest::log_count("curl_easy_perform() failed: Could"), 1);

    // Without the test's authority the certificate is refused.
    unsetenv("SONDREL_CA_FILE");
    EXPECT_EQ(get("ok", &st), "<null>");
    EXPECT_EQ(st, -1);
    EXPECT_EQ(http_get_file(url("ok").c_str(), root.path("/x").c_str(), 5), -1);
    setenv("SONDREL_CA_FILE", cert.c_str(), 1);
    EXPECT_EQ(get("ok", &st), "fine");
}

// Nine attempts at most, service (attempt mod 4), stopping at the first address.
TEST_F(NetServices, PublicAddressServicesInOrderAndLimit) {
    std::string a = "{";
    for (int i = 0; i < 4; i++)
        a += std::string(i ? "," : "") + "\"ipinfo_server" + std::to_string(i) + "\":\"https://" + host() + "/s" +
             std::to_string(i) + "\"";
    load("{}", a + "}");
    EXPECT_FALSE(pub_net_run());
    EXPECT_EQ(requests(),
              "/s0/json\n/s1/v1/ip/geo.json\n/s2/json\n/s3/ipJson.jsp?json=true\n"
              "/s0/json\n/s1/v1/ip/geo.json\n/s2/json\n/s3/ipJson.jsp?json=true\n/s0/json\n");
    EXPECT_EQ(mgtest::log_count("IPINFO: ### FAILED for all ipinfo servers ###"), 1);
    EXPECT_EQ(mgtest::log_count("IPINFO: JSON parse failed for https://" + host() + "/s0"), 3);

    // A service whose answer is no address is passed over; the next one's is taken.
    unlink((www + "/requests.log").c_str());
    serve("s0/json", "{\"ip\":\"1.2.3.4; reboot\", \"latitude\":\"x\"}");
    serve("s1/v1/ip/geo.json", "{\"ip\":\"<b>203.0.113.7</b>\"}");
    serve("s2/json", "{\"query\":\"203.0.113.9\", \"lat\":\"47.5\", \"lon\":\"8.25\"}");
    EXPECT_TRUE(pub_net_run());
    EXPECT_EQ(requests(), "/s0/json\n/s1/v1/ip/geo.json\n/s2/json\n");
    EXPECT_STREQ(net.ip_pub, "203.0.113.9");
    EXPECT_TRUE(net.pub_valid);
    EXPECT_TRUE(net.ipinfo_pos.valid);
    EXPECT_FLOAT_EQ(net.ipinfo_pos.lat, 47.5f);
    EXPECT_FLOAT_EQ(net.ipinfo_pos.lon, 8.25f);
    EXPECT_EQ(mgtest::log_count("IPINFO: not an address from https://" + host() + "/s0: \"1.2.3.4; reboot\""), 1);
    EXPECT_EQ(mgtest::log_count("IPINFO: public ip 203.0.113.9 from"), 1);

    // An address without a position leaves the position as it was.
    clear_net();
    serve("s0/json", "{\"ip\":\"2001:db8::5\", \"latitude\": 10.5, \"longitude\": -3.25}");
    EXPECT_TRUE(pub_net_run());
    EXPECT_STREQ(net.ip_pub, "2001:db8::5");
    EXPECT_FLOAT_EQ(net.ipinfo_pos.lat, 10.5f);
    serve("s0/json", "{\"ip\":\"198.51.100.1\"}");
    net.pub_valid = false;
    EXPECT_TRUE(pub_net_run());
    EXPECT_FLOAT_EQ(net.ipinfo_pos.lon, -3.25f);
}

TEST_F(NetServices, TimeZoneFromThePositionAndRetries) {
    load("{\"rx_gps\":\"(46.947990, 7.447440)\"}", "{\"timezone_server\":\"" + host() + "\", \"timezone_key\":\"ABC123\"}");
    int saved_utc = utc_offset, saved_dst = dst_offset;
    int budget = 3;
    // The default position is no position; nothing else knows one.
    EXPECT_FALSE(get_tz_pass(&budget));
    EXPECT_EQ(budget, 2);
    EXPECT_EQ(mgtest::log_count("TIMEZONE: no lat/lon available from admin public config, ipinfo or GPS"), 1);
    EXPECT_EQ(requests(), "");

    net.ipinfo_pos.lat = 35.6f;
    net.ipinfo_pos.lon = 139.7f;
    net.ipinfo_pos.valid = true;
    serve("v2.1/get-time-zone", "{\"status\":\"FAILED\", \"message\":\"bad key\"}");
    EXPECT_FALSE(get_tz_pass(&budget));
    EXPECT_EQ(mgtest::log_count("TIMEZONE: " + host() + " returned status \"FAILED\""), 1);
    EXPECT_EQ(requests(), "/v2.1/get-time-zone?key=ABC123&format=json&by=position&lat=35.599998&lng=139.699997\n");
    EXPECT_FALSE(get_tz_pass(&budget));
    EXPECT_EQ(budget, 0);
    EXPECT_FALSE(get_tz_pass(&budget));  // the retries go on without the line
    EXPECT_EQ(mgtest::log_count("TIMEZONE: will retry.."), 3);

    serve("v2.1/get-time-zone",
          "{\"status\":\"OK\", \"abbreviation\":\"JST\", \"zoneName\":\"Asia/Tokyo\", \"gmtOffset\":32400}");
    EXPECT_TRUE(get_tz_pass(&budget));
    EXPECT_EQ(utc_offset, 32400);
    EXPECT_EQ(dst_offset, 0);
    EXPECT_STREQ(tzone_id, "JST");
    EXPECT_STREQ(tzone_name, "Asia%2fTokyo");
    EXPECT_EQ(lowres_lat, 36);
    EXPECT_EQ(lowres_lon, 140);
    EXPECT_EQ(mgtest::log_count("TIMEZONE: from " + host() +
                                " for (35.599998, 139.699997): utc_offset=32400/9.0 dst_offset=0/0.0"),
              1);
    utc_offset = saved_utc;
    dst_offset = saved_dst;
    lowres_lat = lowres_lon = 0;
}

TEST_F(NetServices, CompromiseCleanUpAndRootPasswordLockedNotDerived) {
    load("{}", "{}");
    root.write("/usr/bin/.sysworker", "x");
    root.write("/root/.profiles/a", "x");
    root.write("/var/spool/cron/crontabs/root", "* * * * * /usr/bin/.sysworker\n0 3 * * * backup\n");
    root.write("/root/config/v.sed", "/sysworker/d\n");
    EXPECT_EQ(misc_net_cleanup(), 0x1 | 0x8 | 0x4);
    EXPECT_FALSE(root.exists("/usr/bin/.sysworker"));
    EXPECT_FALSE(root.exists("/root/.profiles/a"));
    EXPECT_EQ(root.read("/var/spool/cron/crontabs/root"), "0 3 * * * backup\n");
    EXPECT_NE(commands().find("sed -i -f /root/config/v.sed /var/spool/cron/crontabs/root\n"), std::string::npos);
    EXPECT_EQ(mgtest::log_count("vr=0xd vc=0x"), 1);

    const std::string factory = "$6$abcdefghijklmnop$" + std::string(86, 'Q');
    struct {
        std::string shadow_root;
        bool locks;
    } rows[] = {
        {"root::19000:0:::::", true},
        {"root:" + factory + ":19000:0:::::", true},
        {"root:$6$zzzzzzzzzzzzzzzz$other:19000:0:::::", false},
        {"root:!:19000:0:::::", false},
    };
    for (auto &r : rows) {
        std::string shadow = "daemon:*:1:0:::::\n" + r.shadow_root + "\n";
        load_admin("{\"onetime_password_check\":false, \"passwords_checked\":true, \"admin_password\":\"pw\", "
                   "\"root_pwd_factory_hash\":\"" + factory + "\"}");
        root.write("/etc/shadow", shadow);
        unlink(root.path("/sim/commands.log").c_str());
        unlink(root.path("/sim/input/chpasswd").c_str());
        EXPECT_EQ(misc_net_password_check(), r.locks ? 0 : -1) << r.shadow_root;
        EXPECT_EQ(cfg_bool(adm, "onetime_password_check"), 1);
        bool err = false;
        cfg_bool(adm, "passwords_checked", &err);
        EXPECT_TRUE(err) << "passwords_checked is removed";
        EXPECT_EQ(commands(), r.locks ? "/usr/sbin/chpasswd -e\n" : "") << r.shadow_root;
        // Locked: neither the admin password nor the serial number becomes root's.
        if (r.locks) {
            EXPECT_EQ(root.read("/sim/input/chpasswd"), "root:!\n");
        }
        EXPECT_EQ(root.read("/etc/shadow"), shadow);  // read in place, never rewritten by us
    }
    EXPECT_EQ(mgtest::log_count("pw"), 0);
    // Checked once: not again, even after "passwords_checked" went.
    root.write("/etc/shadow", "root::1:0:::::\n");
    unlink(root.path("/sim/commands.log").c_str());
    EXPECT_EQ(misc_net_password_check(), -1);
    EXPECT_EQ(commands(), "");
}

// An IPv6-only network: version 6 from the fourth pass on, the message on every such pass,
// the port mapping asked once (and declined); an IPv4 address later ends the task.
TEST_F(NetServices, Ipv6OnlyThenIpv4) {
    load("{}", "{\"auto_add_nat\":true}");
    auto saved_scan = net_scan;
    net_t saved = net;
    net.ip4.valid = net.ip4_6.valid = 0;
    net.ip6.count = 0;
    net.upnp_done = false;
    static bool v4_later;
    v4_later = false;
    net_scan = [](int) {
        net.ip6.count = 1;
        if (v4_later) net.ip4.valid = 1;
        return true;
    };
    for (int pass = 0; pass < 3; pass++) EXPECT_FALSE(pvt_net_pass(pass));
    EXPECT_EQ(net.pvt_valid, 0);
    EXPECT_EQ(mgtest::log_count("but ipv6 address found"), 0);
    EXPECT_FALSE(pvt_net_pass(3));
    EXPECT_EQ(net.pvt_valid, 6);
    EXPECT_FALSE(pvt_net_pass(4));
    EXPECT_EQ(mgtest::log_count("NET: no private ipv4 address after 4 retries, but ipv6 address found"), 1);
    EXPECT_EQ(mgtest::log_count("but ipv6 address found"), 2);
    EXPECT_EQ(mgtest::log_count("auto NAT: not supported with IPV6"), 1);
    v4_later = true;
    EXPECT_TRUE(pvt_net_pass(5));
    EXPECT_EQ(net.pvt_valid, 4);
    EXPECT_EQ(mgtest::log_count("NET: private ipv4 address after 5 retries"), 1);
    EXPECT_EQ(mgtest::log_count("UPnP_port: auto_add_nat="), 1);  // asked once in the run
    net_scan = saved_scan;
    net = saved;
}

// The look-ups run in "pvt_NET": the start returns, and the other services run, while a
// resolver does not answer. Every task ends by itself here.
TEST_F(NetServices, StartIsNotHeldByANameLookup) {
    load("{\"rx_gps\":\"(35.600000, 139.700000)\"}", "{\"download_server\":\"downloads.invalid\", "
         "\"auto_add_nat\":false, \"timezone_server\":\"" + host() + "\", \"timezone_key\":\"K\"}");
    serve("v2.1/get-time-zone", "{\"status\":\"OK\", \"abbreviation\":\"JST\", \"zoneName\":\"Asia/Tokyo\", \"gmtOffset\":32400}");
    root.write("/sys/class/net/eth0/address", "02:5d:00:10:20:31\n");
    int saved_utc = utc_offset, saved_dst = dst_offset;
    static std::mutex m;
    static std::condition_variable cv;
    static bool release;
    static std::atomic<int> lookups;
    release = false;
    lookups = 0;
    auto saved = net_dns_lookup;
    net_dns_lookup = [](const char *, ip_lookup_t *r, int, const char *) {
        lookups++;
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [] { return release; });
        memset(r, 0, sizeof(*r));
        __atomic_store_n(&r->done, (u1_t) 1, __ATOMIC_RELEASE);
        return 0;
    };
    static std::atomic<int> file_runs;
    file_runs = 0;
    auto saved_run = file_get_run;
    file_get_run = [](int) { file_runs++; };
    // An IPv4 address is there, whatever this machine's interfaces are.
    auto saved_scan = net_scan;
    net_scan = [](int) {
        net.ip4.valid = 1;
        return true;
    };
    net_t saved_net = net;
    no_led_task = true;
    net.mac_valid = false;
    int before = TaskUsed();
    net_services_start();
    no_led_task = false;
    file_get_run = saved_run;
    EXPECT_EQ(file_runs, 1);
    EXPECT_TRUE(testutil::wait_for([] { return lookups == 1; }));
    // While the look-up hangs: the password check and the time zone go on.
    EXPECT_TRUE(testutil::wait_for([&] { return mgtest::log_count("SECURITY: One-time check") == 1; }));
    EXPECT_TRUE(testutil::wait_for([] { return utc_offset == 32400; }, 30000));
    EXPECT_FALSE(net.mac_valid);  // pvt_NET itself waits
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(testutil::wait_for([] { return net.mac_valid; }));
    EXPECT_TRUE(testutil::wait_for([&] { return TaskUsed() == before; }, 30000)) << "a service task is still running";
    net_dns_lookup = saved;
    net_scan = saved_scan;
    net = saved_net;
    utc_offset = saved_utc;
    dst_offset = saved_dst;
    net.mac_valid = false;
}

}  // namespace
