// The HTTP endpoints in-process: dispatch, locality, exact bodies and the photo checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/net.h"
#include "pkgs/mg/mg.h"
#include "rx/ajax.h"
#include "tests/init/cfg_fixture.h"
#include "web/web.h"

namespace {

struct Request {
    web_conn mc{};
    std::string uri, query, body;
    char fwd[64] = "";
    Request(const std::string &path, const char *peer = "127.0.0.1", const char *fwd_ip = nullptr,
            const char *q = nullptr, const std::string &content = "")
        : uri(path), query(q ? q : ""), body(content) {
        mc.uri = uri.data();
        mc.query_string = q ? query.c_str() : nullptr;
        mc.request_method = "POST";
        snprintf(mc.remote_ip, sizeof(mc.remote_ip), "::ffff:%s", peer);
        mc.content = body.data();
        mc.content_len = body.size();
        snprintf(fwd, sizeof(fwd), "%s", fwd_ip ? fwd_ip : peer);
    }
    // The body, "(refused)" or "(none)".
    std::string run() {
        char *b = rx_server_ajax(&mc, fwd);
        if (b == AJAX_REFUSED) return "(refused)";
        if (!b) return "(none)";
        std::string s = b;
        free(b);
        return s;
    }
};

std::string multipart(const std::string &payload) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n\r\n" + payload +
           "\r\n--XyZ--\r\n";
}

class RxAjaxTest : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        load(R"({"rx_name":"Test receiver","rx_location":"Bern, Switzerland"})", "{}");
        saved_key = ajax_key_take;
        ajax_key_take = [](const char *k) { return k && strcmp(k, "goodkey") == 0; };
        down = false;
        saved_ver[0] = version_maj;
        saved_ver[1] = version_min;
        version_maj = 2026;
        version_min = 609;
    }
    void TearDown() override {
        version_maj = saved_ver[0];
        version_min = saved_ver[1];
        ajax_key_take = saved_key;
        down = false;
        CfgTest::TearDown();
    }
    bool (*saved_key)(const char *) = nullptr;
    int saved_ver[2] = {};
};

TEST_F(RxAjaxTest, LocalityFollowsThePeerAndTheProxy) {
    struct {
        const char *peer, *fwd;
        bool local;
    } cases[] = {
        {"127.0.0.1", nullptr, true},        {"192.168.1.20", nullptr, true},
        {"10.1.2.3", nullptr, true},         {"198.51.100.7", nullptr, false},
        {"127.0.0.1", "198.51.100.7", false},  // loopback proxy forwarding a public client
        {"127.0.0.1", "192.168.1.20", false},  // any forwarded client: behind a proxy
    };
    for (auto &c : cases) {
        Request r("/DIS", c.peer, c.fwd);
        EXPECT_EQ(ajax_client_local(&r.mc, r.fwd), c.local) << c.peer << " " << (c.fwd ? c.fwd : "");
    }
}

TEST_F(RxAjaxTest, LocalOnlyEndpointsRefuseOthers) {
    for (const char *path : {"/users", "/adc", "/DIS"}) {
        EXPECT_EQ(Request(path, "198.51.100.7").run(), "(refused)") << path;
        EXPECT_EQ(Request(path, "127.0.0.1", "198.51.100.7").run(), "(refused)") << path;
        EXPECT_NE(Request(path, "127.0.0.1").run(), "(refused)") << path;
    }
    EXPECT_EQ(Request("/PIX", "198.51.100.7", nullptr, "goodkey", multipart("\xff\xd8..\xff\xd9")).run(), "{\"r\":5}");
}

TEST_F(RxAjaxTest, DispatchAndExactBodies) {
    EXPECT_EQ(Request("/SND").run(), "(none)");
    EXPECT_EQ(Request("/nothing").run(), "(none)");
    EXPECT_EQ(Request("/PIX").run(), "(none)");  // no query
    EXPECT_EQ(Request("/DX").run(), "(none)");
    EXPECT_EQ(Request("/snr").run(), "[]\n");
    EXPECT_EQ(Request("/adc").run(),
              "{ \"adc_level_dec\":0, \"adc_level_hex\":\"0x0\", \"adc_count\":0, \"ver_maj\":2026, \"ver_min\":609 }\n");
    EXPECT_EQ(Request("/adc", "127.0.0.1", nullptr, "level=0x9123").run(),
              "{ \"adc_level_dec\":4387, \"adc_level_hex\":\"0x1123\", \"adc_count\":0, \"ver_maj\":2026, "
              "\"ver_min\":609 }\n");
    EXPECT_EQ(Request("/adc", "127.0.0.1", nullptr, "level=0").run(),
              "{ \"adc_level_dec\":0, \"adc_level_hex\":\"0x0\", \"adc_count\":0, \"ver_maj\":2026, \"ver_min\":609 }\n");
    serial_number = 1234;
    snprintf(net.ip_pub, sizeof(net.ip_pub), "203.0.113.5");
    snprintf(net.pvt_ip, sizeof(net.pvt_ip), "192.168.1.9");
    snprintf(net.mac, sizeof(net.mac), "02:00:00:00:00:01");
    net.port = 8073;
    net.pvt_nm = 24;
    EXPECT_EQ(Request("/DIS").run(), "1234 203.0.113.5 192.168.1.9 8073 24 02:00:00:00:00:01");
    EXPECT_EQ(Request("/s-meter", "198.51.100.7", nullptr, "abc").run(),
              "/s_meter: freq parse error \"abc\", just enter freq in kHz\n");
    EXPECT_EQ(Request("/s-meter/", "198.51.100.7").run().rfind("/s_meter: missing freq, try ", 0), 0u);
}

TEST_F(RxAjaxTest, VersionStampIncreasesStrictly) {
    long long prev = 0;
    for (int i = 0; i < 50; i++) {
        std::string b = Request("/VER").run();
        long long ts = 0;
        int maj = 0, min = 0;
        ASSERT_EQ(sscanf(b.c_str(), "{\"maj\":%d,\"min\":%d,\"ts\":%lld}", &maj, &min, &ts), 3) << b;
        EXPECT_EQ(maj, 2026);
        EXPECT_EQ(min, 609);
        EXPECT_GT(ts, prev);
        prev = ts;
    }
}

TEST_F(RxAjaxTest, StatusLinesInOrderAndTrailingSlash) {
    std::string a = Request("/status").run(), b = Request("/status/").run();
    std::vector<std::string> keys;
    for (size_t p = 0, q; (q = a.find('\n', p)) != std::string::npos; p = q + 1)
        keys.push_back(a.substr(p, a.find('=', p) - p));
    std::vector<std::string> want = {"status", "offline", "name", "sdr_hw", "op_email", "bands", "freq_offset",
                                     "users", "users_max", "preempt", "avatar_ctime", "gps", "gps_good", "fixes",
                                     "fixes_min", "fixes_hour", "tdoa_id", "tdoa_ch", "asl", "loc", "sw_version",
                                     "antenna", "snr", "ant_connected", "adc_ov", "clk_ext_gps", "uptime",
                                     "gps_date", "date", "ip_blacklist", "dx_file"};
    EXPECT_EQ(keys, want) << a;
    EXPECT_EQ(a.substr(0, a.find("avatar")), b.substr(0, b.find("avatar")));
    EXPECT_EQ(a.rfind("status=private\noffline=no\n", 0), 0u) << a;
    EXPECT_NE(a.find("\nname=Test receiver | Bern, Switzerland\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\nsw_version=Pelion_v2026.609\n"), std::string::npos);
    down = true;
    std::string d = Request("/status").run();
    EXPECT_EQ(d.find("offline=yes\n") != std::string::npos, true);
    EXPECT_EQ(Request("/snr").run(), "(none)");  // only VER, DIS, status and users while down
    EXPECT_NE(Request("/VER").run(), "(none)");
}

TEST_F(RxAjaxTest, NameLeavesOutALocationAlreadyInIt) {
    reset_all();
    load(R"({"rx_name":"Receiver in bern","rx_location":"Bern, Switzerland"})", "{}");
    std::string a = Request("/status").run();
    EXPECT_NE(a.find("\nname=Receiver in bern\n"), std::string::npos) << a;
}

TEST_F(RxAjaxTest, PhotoChecksKeySizeAndFormat) {
    std::string jpeg = "\xff\xd8" + std::string(100, 'x') + "\xff\xd9";
    std::string big = "\xff\xd8" + std::string(0x200000 - 4, 'x') + "\xff\xd9";
    std::string almost = "\xff\xd8" + std::string(0x200000 - 5, 'x') + "\xff\xd9";
    struct {
        const char *what, *key;
        std::string data;
        const char *body;
    } cases[] = {
        {"wrong key", "badkey", jpeg, "{\"r\":1}"},
        {"2 MiB", "goodkey", big, "{\"r\":4}"},
        {"not JPEG", "goodkey", "GIF89a" + std::string(50, 'x'), "{\"r\":2}"},
        {"no end marker", "goodkey", "\xff\xd8" + std::string(50, 'x'), "{\"r\":2}"},
        {"just under 2 MiB", "goodkey", almost, "{\"r\":0}"},
        {"jpeg", "goodkey", jpeg, "{\"r\":0}"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Request("/PIX", "192.168.1.20", nullptr, c.key, multipart(c.data)).run(), c.body) << c.what;
    }
    EXPECT_EQ(file("/root/config/photo.upload"), jpeg);
}

}  // namespace
