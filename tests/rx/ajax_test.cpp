// The HTTP endpoints in-process: dispatch, locality, exact bodies and the photo checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "net/ndesc.h"
#include "net/net.h"
#include "pkgs/mg/mg.h"
#include "rx/ajax.h"
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/snd/snd.h"
#include "rx/wf/snr.h"
#include "zynq/clock.h"
#include "zynq/gps.h"
#include "rx/data_pump.h"
#include "rx/stats.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"
#include "web/web.h"

namespace {

struct Request {
    web_conn mc{};
    std::string uri, query, body;
    char fwd[64] = "";
    Request(const std::string &path, const char *peer = "127.0.0.1", const char *fwd_ip = nullptr,
            const char *q = nullptr, const std::string &content = "")
        : uri(path), query(q ? q : ""), body(content) {
        // mc points into this object's own strings, so the Request has to outlive the call, and a
        // copy would still point at the strings of the original.
        mc.uri = uri.data();
        // A null query means the URL had none, which differs from an empty one: /PIX without a
        // query gives no answer at all.
        mc.query_string = q ? query.c_str() : nullptr;
        mc.request_method = "POST";
        snprintf(mc.remote_ip, sizeof(mc.remote_ip), "::ffff:%s", peer);
        mc.content = body.data();
        mc.content_len = body.size();
        // With no forwarded address given, fwd equals the peer, which stands for a client
        // connected directly.
        snprintf(fwd, sizeof(fwd), "%s", fwd_ip ? fwd_ip : peer);
    }
    // The body, "(refused)" or "(none)".
    std::string run() {
        char *b = rx_server_ajax(&mc, fwd);
        // The refusal is a marker recognised by its pointer, so it is tested before anything reads
        // or frees the result as a body.
        if (b == AJAX_REFUSED) return "(refused)";
        if (!b) return "(none)";
        std::string s = b;
        free(b);
        return s;
    }
};

// Wraps the payload as the only part of a form upload. Request sets no headers, so the boundary
// "XyZ" stands only in the body. The line break before the closing boundary belongs to the
// delimiter, not to the photo, which is why the stored file can equal the payload byte for byte.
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
        // Exactly one key is accepted and a null key is refused. The lambda captures nothing,
        // which lets it convert to the plain function pointer.
        ajax_key_take = [](const char *k) { return k && strcmp(k, "goodkey") == 0; };
        down = false;
        saved_ver[0] = version_maj;
        saved_ver[1] = version_min;
        // Fixed numbers make the bodies comparable as whole strings, for example
        // "Pelion_v2026.609" in the status text.
        version_maj = 2026;
        version_min = 609;
    }
    // This runs even when an ASSERT ends a test early, so the key check, the version and the down
    // flag do not leak into the next test.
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
        // A null c.fwd makes Request repeat the peer as the forwarded address, so those rows are
        // direct clients.
        Request r("/DIS", c.peer, c.fwd);
        EXPECT_EQ(ajax_client_local(&r.mc, r.fwd), c.local) << c.peer << " " << (c.fwd ? c.fwd : "");
    }
}

TEST_F(RxAjaxTest, LocalOnlyEndpointsRefuseOthers) {
    for (const char *path : {"/users", "/adc", "/DIS"}) {
        EXPECT_EQ(Request(path, "198.51.100.7").run(), "(refused)") << path;
        EXPECT_EQ(Request(path, "127.0.0.1", "198.51.100.7").run(), "(refused)") << path;
        // Only the locality gate is under test here, so any answer other than the refusal will do.
        EXPECT_NE(Request(path, "127.0.0.1").run(), "(refused)") << path;
    }
    // A photo from a public address is not refused by the gate but answered with code 5, although
    // both its key and its picture are good.
    EXPECT_EQ(Request("/PIX", "198.51.100.7", nullptr, "goodkey", multipart("\xff\xd8..\xff\xd9")).run(), "{\"r\":5}");
}

TEST_F(RxAjaxTest, DispatchAndExactBodies) {
    // Names that have no answer here give a null result, which run() shows as "(none)".
    EXPECT_EQ(Request("/SND").run(), "(none)");
    EXPECT_EQ(Request("/nothing").run(), "(none)");
    EXPECT_EQ(Request("/PIX").run(), "(none)");  // no query
    EXPECT_EQ(Request("/DX").run(), "(none)");
    EXPECT_EQ(Request("/adc").run(),
              "{ \"adc_level_dec\":0, \"adc_level_hex\":\"0x0\", \"adc_count\":0, \"ver_maj\":2026, \"ver_min\":609 }\n");
    // The level loses its top bit: 0x9123 less 0x8000 is 0x1123, which is 4387 in decimal.
    EXPECT_EQ(Request("/adc", "127.0.0.1", nullptr, "level=0x9123").run(),
              "{ \"adc_level_dec\":4387, \"adc_level_hex\":\"0x1123\", \"adc_count\":0, \"ver_maj\":2026, "
              "\"ver_min\":609 }\n");
    // Zero is accepted as a level and brings back the first body, so the level set just before
    // does not stay behind.
    EXPECT_EQ(Request("/adc", "127.0.0.1", nullptr, "level=0").run(),
              "{ \"adc_level_dec\":0, \"adc_level_hex\":\"0x0\", \"adc_count\":0, \"ver_maj\":2026, \"ver_min\":609 }\n");
    // Every field gets a different value, so two fields swapped in the /DIS line would show.
    serial_number = 1234;
    snprintf(net.ip_pub, sizeof(net.ip_pub), "203.0.113.5");
    snprintf(net.pvt_ip, sizeof(net.pvt_ip), "192.168.1.9");
    snprintf(net.mac, sizeof(net.mac), "02:00:00:00:00:01");
    net.port = 8073;
    net.pvt_nm = 24;
    EXPECT_EQ(Request("/DIS").run(), "1234 203.0.113.5 192.168.1.9 8073 24 02:00:00:00:00:01");
    // The public peer shows that /s-meter is not a local-only endpoint; the text that failed to
    // parse is quoted back.
    EXPECT_EQ(Request("/s-meter", "198.51.100.7", nullptr, "abc").run(),
              "/s_meter: freq parse error \"abc\", just enter freq in kHz\n");
    // rfind with position 0 matches only at the very start, so this checks the beginning of the
    // message and leaves the suggested frequency open.
    EXPECT_EQ(Request("/s-meter/", "198.51.100.7").run().rfind("/s_meter: missing freq, try ", 0), 0u);
}

// Fifty requests follow each other without a pause, so a stamp taken plainly from a coarse clock
// would repeat and fail the strict comparison.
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
    // Splits the text at each newline and keeps what precedes the '=', so "offline=no" gives
    // "offline". A last line without a newline would not be counted.
    for (size_t p = 0, q; (q = a.find('\n', p)) != std::string::npos; p = q + 1)
        keys.push_back(a.substr(p, a.find('=', p) - p));
    std::vector<std::string> want = {"status", "offline", "name", "sdr_hw", "op_email", "bands", "freq_offset",
                                     "users", "users_max", "preempt", "avatar_ctime", "gps", "gps_good", "fixes",
                                     "fixes_min", "fixes_hour", "tdoa_id", "tdoa_ch", "asl", "loc", "sw_version",
                                     "antenna", "snr", "ant_connected", "adc_ov", "clk_ext_gps", "uptime",
                                     "gps_date", "date", "ip_blacklist", "dx_file"};
    // Comparing the whole list fixes both the order and the set of keys, so a line added to the
    // status text has to be added to want too.
    EXPECT_EQ(keys, want) << a;
    // The comparison stops before the avatar line because later lines, such as uptime and date,
    // can change between the two requests.
    EXPECT_EQ(a.substr(0, a.find("avatar")), b.substr(0, b.find("avatar")));
    EXPECT_EQ(a.rfind("status=private\noffline=no\n", 0), 0u) << a;
    EXPECT_NE(a.find("\nname=Test receiver | Bern, Switzerland\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\nsw_version=Pelion_v2026.609\n"), std::string::npos);
    // No restore is needed in this test, since TearDown clears the flag.
    down = true;
    std::string d = Request("/status").run();
    EXPECT_EQ(d.find("offline=yes\n") != std::string::npos, true);
    EXPECT_EQ(Request("/snr").run(), "(none)");  // only VER, DIS, status and users while down
    EXPECT_NE(Request("/VER").run(), "(none)");
}

TEST_F(RxAjaxTest, NameLeavesOutALocationAlreadyInIt) {
    // SetUp has already loaded another configuration, which is cleared before this one is loaded.
    reset_all();
    // The full location "Bern, Switzerland" does not occur in the name, and the town differs in
    // case. The match therefore has to ignore case and be content with the part before the comma.
    load(R"({"rx_name":"Receiver in bern","rx_location":"Bern, Switzerland"})", "{}");
    std::string a = Request("/status").run();
    EXPECT_NE(a.find("\nname=Receiver in bern\n"), std::string::npos) << a;
}

TEST_F(RxAjaxTest, PhotoChecksKeySizeAndFormat) {
    std::string jpeg = "\xff\xd8" + std::string(100, 'x') + "\xff\xd9";
    // The markers count towards the size: 2 + (0x200000 - 4) + 2 is exactly 2097152 bytes, which
    // is refused. The next string is one byte shorter and is accepted, so the limit itself is
    // excluded.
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
        // The key travels as the bare query string, and the private peer address gets the request
        // past the locality check.
        EXPECT_EQ(Request("/PIX", "192.168.1.20", nullptr, c.key, multipart(c.data)).run(), c.body) << c.what;
    }
    // The last case stores 104 bytes after one of nearly 2 MiB, so this also shows that a shorter
    // photo replaces the longer one completely. Reordering the cases would change the file
    // expected here.
    EXPECT_EQ(file("/root/config/photo.upload"), jpeg);
}

// A photo the card cannot hold is refused to its uploader, never reported stored, and the
// server goes on: a full card (/dev/full where the new photo is written, beside the old
// one: a small picture fails only when the file is closed, a large one in the write), and
// a name that cannot be replaced by a file. The photo in place stays whole throughout.
TEST_F(RxAjaxTest, PhotoThatCannotBeStoredIsRefused) {
    std::string jpeg = "\xff\xd8" + std::string(100, 'x') + "\xff\xd9";
    std::string large = "\xff\xd8" + std::string(100000, 'x') + "\xff\xd9";
    std::string old = "\xff\xd8old\xff\xd9";
    std::string pix = root.path("/root/config/photo.upload");
    {
        FILE *f = fopen(pix.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(old.data(), 1, old.size(), f);
        fclose(f);
    }
    for (const std::string *p : {&jpeg, &large}) {
        // The link has to carry the very name the upload writes to first. Were that name to
        // change, the write would no longer reach the full device and the photo would be stored.
        ASSERT_EQ(symlink("/dev/full", (pix + ".tmp").c_str()), 0);
        EXPECT_EQ(Request("/PIX", "192.168.1.20", nullptr, "goodkey", multipart(*p)).run(), "{\"r\":3}");
        EXPECT_EQ(file("/root/config/photo.upload"), old) << "the old photo is untouched";
        // The result is ignored because the name may already be gone. It must be gone before the
        // next round, or symlink would fail there.
        unlink((pix + ".tmp").c_str());
    }
    ASSERT_EQ(unlink(pix.c_str()), 0);
    // A directory under the photo's name cannot be replaced by renaming a file over it, so the
    // failure comes at the last step, after the data has been written.
    ASSERT_EQ(mkdir(pix.c_str(), 0755), 0);
    EXPECT_EQ(Request("/PIX", "192.168.1.20", nullptr, "goodkey", multipart(jpeg)).run(), "{\"r\":3}");
    // rmdir succeeds only on an empty directory, so this also shows that nothing was put inside
    // it.
    ASSERT_EQ(rmdir(pix.c_str()), 0);
    EXPECT_EQ(Request("/PIX", "192.168.1.20", nullptr, "goodkey", multipart(jpeg)).run(), "{\"r\":0}");
    EXPECT_EQ(file("/root/config/photo.upload"), jpeg);
}

// Measurement records, newest first, from a ring that has wrapped round.
TEST_F(RxAjaxTest, SnrRecordsNewestFirst) {
    std::vector<snr_rec_t> saved(snr_recs, snr_recs + SNR_NRECS);
    int saved_idx = snr_idx, saved_hrs = snr_meas_interval_hrs;
    // Zeroing clears valid in every slot, and a ring with no valid record has to give an empty
    // JSON array.
    memset((void *) snr_recs, 0, sizeof(snr_recs));
    EXPECT_EQ(Request("/snr").run(), "[]\n");

    auto rec = [](int slot, u32 seq, const char *ts, bool local) {
        snr_rec_t &r = snr_recs[slot];
        r.seq = seq;
        snprintf(r.ts, sizeof(r.ts), "%s", ts);
        r.is_local = local;
        // In the reply's terms the values are lo, hi, min, max, p50, p95 and snr; the last is p95
        // less p50, here -95 - (-110) = 15.
        r.band[0] = {0, 30000, -120, -60, -110, -95, 15};
        r.valid = 1;
        return &r;
    };
    // The older record fills the last slot and the newer one slot 0, so a listing in plain slot
    // order would come out wrong.
    rec(SNR_NRECS - 1, 41, "Sat Dec 19 06:00:00 2026", false);
    snr_rec_t *newest = rec(0, 42, "Sat Dec 19 07:00:00 2026", true);
    newest->band[2] = {0, 1800, -118, -70, -105, -90, 15};  // band 1 not measured: left out
    rec(5, 7, "Fri Dec 18 01:00:00 2026", false)->valid = 0;  // being written: not shown
    // The index is the slot after the newest record. Reading backwards from 1 gives slot 0 (seq
    // 42), then wraps to the last slot (seq 41).
    snr_idx = 1;
    snr_meas_interval_hrs = 4;
    // utc is the inverse of is_local, so the local record shows 0. ihr comes from the interval
    // setting, not from the record, and is the same in both.
    std::string want =
        "[{\"ts\":\"Sat Dec 19 07:00:00 2026\",\"seq\":42,\"utc\":0,\"ihr\":4,\"snr\":["
        "{\"lo\":0,\"hi\":30000,\"min\":-120,\"max\":-60,\"p50\":-110,\"p95\":-95,\"snr\":15},"
        "{\"lo\":0,\"hi\":1800,\"min\":-118,\"max\":-70,\"p50\":-105,\"p95\":-90,\"snr\":15}]},"
        "{\"ts\":\"Sat Dec 19 06:00:00 2026\",\"seq\":41,\"utc\":1,\"ihr\":4,\"snr\":["
        "{\"lo\":0,\"hi\":30000,\"min\":-120,\"max\":-60,\"p50\":-110,\"p95\":-95,\"snr\":15}]}]\n";
    std::string got = Request("/snr").run();
    EXPECT_EQ(got, want);
    EXPECT_FALSE(jq(got).empty()) << got;

    // Only EXPECT checks precede this, so the ring is restored even after one has failed.
    std::copy(saved.begin(), saved.end(), snr_recs);
    snr_idx = saved_idx;
    snr_meas_interval_hrs = saved_hrs;
}

// Figures the status text and the statistics reply take from the clock, the data pump, the
// GPS and the SNR measurement.
TEST_F(RxAjaxTest, StatusAndStatisticsFigures) {
    int saved[4] = {snr_all, snr_HF, ant_connected, clk.adc_gps_clk_corrections};
    u32 saved_ov = dpump.rx_adc_ovfl_cnt;
    double saved_pos[2] = {gps.lat, gps.lon};
    int saved_fixes = gps.fixes;
    snr_all = 12, snr_HF = 8, ant_connected = 0;
    dpump.rx_adc_ovfl_cnt = 7;
    clk.adc_gps_clk_corrections = 8;
    std::string a = Request("/status").run();
    EXPECT_NE(a.find("\nsnr=12,8\nant_connected=0\nadc_ov=7\n"), std::string::npos) << a;
    EXPECT_EQ(a.find("GPS"), std::string::npos) << a;  // corrected from GPS fewer than 9 times
    clk.adc_gps_clk_corrections = 9;
    a = Request("/status").run();
    EXPECT_NE(a.find("sdr_hw=NorvaSDR v2026.609 \u2063 📡 GPS \u2063\n"), std::string::npos) << a;
    int n_before = n_exts;
    ext_t ant = {"ant_switch", nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, "📶 ANT-SWITCH"};
    ext_register(&ant);
    a = Request("/status").run();
    EXPECT_NE(a.find("sdr_hw=NorvaSDR v2026.609 \u2063 📡 GPS \u2063 📶 ANT-SWITCH \u2063\n"), std::string::npos) << a;
    // Putting the count back drops the extension from the list before ant, a local variable, goes
    // out of scope.
    n_exts = n_before;

    // The locator of the fix: the centre of JN58sm.
    gps.fixes = 0;
    EXPECT_NE(stats_upd_json(0).find(",\"gr\":\"\","), std::string::npos);
    gps.fixes = 1;
    // In JN58 the square starts at 48 N, 10 E. The letter m is index 12 in steps of 1/24 degree
    // and s is index 18 in steps of 2/24, giving 48.5 and 11.5. Half a step more, 1/48 and 1/24,
    // lands in the centre, where rounding cannot tip the result into a neighbouring square.
    gps.lat = 48 + 12 / 24.0 + 1 / 48.0;
    gps.lon = 10 + 18 * 2 / 24.0 + 1 / 24.0;
    std::string j = stats_upd_json(0);
    EXPECT_NE(j.find(",\"gr\":\"JN58sm\","), std::string::npos) << j;
    // The 9 is the count of GPS clock corrections set above, and the next check reads snr_all and
    // snr_HF.
    EXPECT_NE(j.find("\"go\":9,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"sa\":12,\"sh\":8,"), std::string::npos) << j;

    snr_all = saved[0], snr_HF = saved[1], ant_connected = saved[2], clk.adc_gps_clk_corrections = saved[3];
    dpump.rx_adc_ovfl_cnt = saved_ov;
    gps.lat = saved_pos[0], gps.lon = saved_pos[1];
    gps.fixes = saved_fixes;
}

// A configured position wins unless it is empty or the factory one. Then the fix is shown with six
// decimals, so 48.5 becomes 48.500000, and without a fix the line falls back to (-69.0, 90.0).
TEST_F(RxAjaxTest, GpsLineShowsTheFixInPlaceOfTheFactoryPosition) {
    double saved_pos[2] = {gps.lat, gps.lon};
    int saved_fixes = gps.fixes;
    struct {
        const char *rx_gps;
        int fixes;
        const char *line;
    } cases[] = {
        {"(46.947990, 7.447440)", 0, "\ngps=(-69.0, 90.0)\n"},
        {"(46.947990, 7.447440)", 3, "\ngps=(48.500000, -11.250000)\n"},
        {"(51.500000, -0.120000)", 3, "\ngps=(51.500000, -0.120000)\n"},  // the owner's own
        {"", 0, "\ngps=(-69.0, 90.0)\n"},                                // none set: the GPS's
        {"", 3, "\ngps=(48.500000, -11.250000)\n"},
    };
    gps.lat = 48.5;
    gps.lon = -11.25;
    for (auto &c : cases) {
        // Each case needs a fresh configuration, or the position loaded by the case before would
        // remain.
        reset_all();
        load(std::string("{\"rx_gps\":\"") + c.rx_gps + "\"}", "{}");
        gps.fixes = c.fixes;
        std::string a = Request("/status").run();
        EXPECT_NE(a.find(c.line), std::string::npos) << c.rx_gps << " " << c.fixes << "\n" << a;
    }
    gps.lat = saved_pos[0], gps.lon = saved_pos[1];
    gps.fixes = saved_fixes;
}

// The frequency measured lies inside the receiver's range whatever the dial says.
TEST_F(RxAjaxTest, SmeterFrequencyLimitedToTheReceiversRange) {
    double saved[2] = {freq_offset, bandwidth_kHz};
    freq_offset = 100000;  // a converter: the dial reads 100 MHz more
    bandwidth_kHz = 30000;
    struct {
        const char *q, *final;
    } cases[] = {
        {"50", "FINAL=0.00"},            // below the offset: the bottom
        {"100000", "FINAL=0.00"},
        {"110000.5", "FINAL=10000.50"},
        {"130000", "FINAL=30000.00"},
        {"1e9", "FINAL=30000.00"},       // above the top: the top
    };
    // The offset is taken off first and the result is then limited: 110000.5 - 100000 is 10000.50,
    // while 50 - 100000 is negative and becomes 0. The 1e9 row also shows that exponents are
    // parsed.
    for (auto &c : cases) {
        // Two rows log the same FINAL=0.00, so the count has to start afresh for each case.
        mgtest::log_mark();
        // Outside the web layer no reply can be deferred: the request answers at once.
        EXPECT_EQ(Request("/s-meter", "127.0.0.1", nullptr, c.q).run(), SMETER_NO_READING) << c.q;
        // The reply carries no frequency, so the log line is the only place where the limited
        // value can be seen.
        EXPECT_EQ(mgtest::log_count(c.final), 1) << c.q;
    }
    freq_offset = saved[0], bandwidth_kHz = saved[1];
}

// The S-meter's reading loop on a loop-back connection's output queue, run in a task as
// the measuring task runs it.
class RxAjaxSmeter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both structures are cleared before ndesc_init ties the queue to them; doing it
        // afterwards would wipe the queue's setup.
        memset((void *) &snd, 0, sizeof(snd));
        memset((void *) &wc, 0, sizeof(wc));
        ndesc_init(&snd.s2c, &wc);
        snd.valid = 1;
    }
    // A loop that stops early leaves frames queued, and they are released here.
    void TearDown() override { nbuf_purge(&snd.s2c); }
    // An SND frame whose S-meter field reads dBm.
    void frame(double dBm) {
        u1_t f[SND_HDR_MONO + 16] = {'S', 'N', 'D'};
        // The field counts tenths of a dB above -140 dBm, high byte first: -50 dBm gives 900, or
        // 0x0384. Rounding matters because a product such as 88.8 * 10 may fall just below the
        // whole number and be cut to one less.
        int field = (int) lround((dBm + 140) * 10);
        f[8] = (u1_t) (field >> 8);
        f[9] = (u1_t) field;
        nbuf_enqueue(&snd.s2c, f, sizeof(f));
    }
    struct run_t {
        conn_t *snd;
        u32 wait_ms;
        int dBm = 0;
        bool got = false;
        u32 took_ms = 0;
        // Written last by the task and polled by the test. Being atomic, it also makes the plain
        // result fields safe to read once it is seen true.
        std::atomic<bool> done{false};
    };
    static void reader(void *p) {
        run_t *r = (run_t *) p;
        u32 t0 = timer_ms();
        r->got = smeter_read(r->snd, r->wait_ms, &r->dBm);
        r->took_ms = timer_ms() - t0;
        r->done = true;
    }
    void read(run_t &r) {
        // The task works on the caller's run_t, so the test has to wait for it to finish. The 10 s
        // limit exceeds the longest wait_ms used, 5000.
        ASSERT_GE(create_task(reader, "s-meter", &r, 30, 0, 0), 0);
        ASSERT_TRUE(testutil::wait_for([&] { return r.done.load(); }, 10000));
    }
    conn_t snd;
    web_conn wc;
};

TEST_F(RxAjaxSmeter, ReadingOnceItHoldsStill) {
    // Settling after the tuning: the reading counts once four frames agree within 0.5 dB.
    for (double v : {-90.0, -70.0, -56.0, -51.2, -50.3, -50.1, -50.0, -49.9, -50.0, -12.0}) frame(v);
    run_t r{&snd, 2000};
    read(r);
    EXPECT_TRUE(r.got);
    EXPECT_EQ(r.dBm, -50);
    EXPECT_LT(r.took_ms, r.wait_ms) << "it waited out its bound";
    nbuf_t *left = nbuf_dequeue(&snd.s2c);  // the frame after the settled one stays
    ASSERT_NE(left, nullptr);
    // The frame left over is the -12 dBm one: (-12 + 140) * 10 = 1280.
    EXPECT_EQ(((u1_t) left->buf[8] << 8) | (u1_t) left->buf[9], 1280);
    EXPECT_EQ(nbuf_dequeue(&snd.s2c), nullptr);
}

// Its upper bound is on the real clock: run alone, after the rest.
class RxAjaxSmeterTimed : public RxAjaxSmeter {};

TEST_F(RxAjaxSmeterTimed, BoundedWithoutASettledReading) {
    struct {
        const char *what;
        std::vector<double> frames;
        bool got;
        // When time runs out the latest reading is still reported, here -60, the last frame
        // queued. Only a connection that delivered no frame gives no reading.
        int dBm;
    } cases[] = {
        {"no frame at all", {}, false, 0},
        {"a reading that never holds still", {-80, -60, -80, -60, -80, -60}, true, -60},
    };
    for (auto &c : cases) {
        for (double v : c.frames) frame(v);
        run_t r{&snd, 400};
        read(r);
        EXPECT_EQ(r.got, c.got) << c.what;
        if (c.got) {
            EXPECT_EQ(r.dBm, c.dBm) << c.what;
        }
        EXPECT_GE(r.took_ms, 400u) << c.what;
        // The allowance is two polling intervals, as the loop may notice its deadline late, plus
        // 100 ms for scheduling.
        EXPECT_LT(r.took_ms, 400u + 2 * SMETER_POLL_MS + 100) << c.what;
    }
}

TEST_F(RxAjaxSmeter, StoppedConnectionEndsTheLoop) {
    frame(-70);
    // Set before the task starts, so the loop has to give up without a reading even though a frame
    // is already waiting.
    snd.killed = 1;
    run_t r{&snd, 5000};
    read(r);
    EXPECT_FALSE(r.got);
    EXPECT_LT(r.took_ms, r.wait_ms) << "it waited out its bound";
}

}  // namespace
