// The statistics task on a fake clock: time limits, incomplete connections, program
// detection and its limit, and the fixed once-a-second schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_util.h"
#include "rx/stats.h"
#include "support/kstr.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "web/web.h"

namespace {

// Drives the statistics code directly, with clocks the tests move by hand, and checks its effect
// on connection flags, log lines, stored address counts and the JSON reply. A test usually creates
// listeners, advances fake_sec and calls stats_tick() or stats_second() itself. The code under
// test works on global tables, limits and function hooks, so SetUp() saves or clears them and
// TearDown() puts them back. Tests of CPU load and of the schedule also replace the microsecond
// clock.
u32 fake_sec;
u64 fake_us;

class RxStatsTest : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        load("{}", "{}");
        saved_rx = rx_chans;
        rx_chans = 4;
        for (int i = 0; i < 4; i++) memset((void *) &rx_channels[i], 0, sizeof(rx_channels[i]));
        cfg_ipl_init();
        saved_limits[0] = inactivity_timeout_mins;
        saved_limits[1] = ip_limit_mins;
        // Both limits start at 0, so a test that needs one sets it itself.
        inactivity_timeout_mins = ip_limit_mins = 0;
        stats_clock_sec = [] { return fake_sec; };
        fake_sec = 1000;
        stats_test_reset();
        mgtest::log_mark();
    }
    void TearDown() override {
        for (int i = 0; i < 4; i++) memset((void *) &rx_channels[i], 0, sizeof(rx_channels[i]));
        // These are the four slots listener() fills, so its ch has to stay within 0 to 3.
        for (int i = 100; i < 104; i++) memset((void *) &conns[i], 0, sizeof(conns[i]));
        inactivity_timeout_mins = saved_limits[0];
        ip_limit_mins = saved_limits[1];
        rx_chans = saved_rx;
        stats_clock_sec = timer_sec;
        stats_clock_us = timer_us64;
        stats_test_reset();
        CfgTest::TearDown();
    }
    // A listener owning channel ch, arrived now, with a position known (no geolocation).
    conn_t *listener(int ch, const char *ip, int type = STREAM_SOUND) {
        // The record is zeroed before it is filled, so kick_limit, killed, served and the API
        // flags start at 0.
        conn_t *c = &conns[100 + ch];
        memset((void *) c, 0, sizeof(*c));
        c->magic = CONN_MAGIC;
        c->valid = 1;
        c->auth = 1;
        // Marks the sound stream as running; without it the listener counts as an incomplete
        // connection and is kicked after 19 seconds.
        c->snd_started = 1;
        c->type = type;
        c->rx_channel = ch;
        c->arrival = fake_sec;
        c->freq_hz = 7200000;
        // This points to a literal and must not be freed. Tests that let geolocation fill the
        // field set it to nullptr first and free the result themselves.
        c->geo = (char *) "Bern";
        snprintf(c->remote_ip, sizeof(c->remote_ip), "%s", ip);
        rx_channels[ch].busy = 1;
        rx_channels[ch].conn = c;
        return c;
    }
    int saved_rx = 0, saved_limits[2] = {};
};

TEST_F(RxStatsTest, InactivityKickAfterTheTimeoutUnlessExempt) {
    inactivity_timeout_mins = 1;
    conn_t *a = listener(0, "198.51.100.1"), *b = listener(1, "198.51.100.2");
    // As idle as the first listener, so only the exemption can keep it from being kicked.
    b->tlimit_exempt = 1;
    int kicked_at = -1;
    for (int t = 0; t <= 120; t += 10) {
        fake_sec = 1000 + t;
        stats_tick(false);
        if (a->kick_limit && kicked_at < 0) kicked_at = t;
    }
    // Tuned at 0: more than 60 s without a change at 70.
    EXPECT_EQ(kicked_at, 70);
    EXPECT_FALSE(b->kick_limit);
    // The message comes again on each tick past the limit: at 70, 80, 90, 100, 110 and 120.
    EXPECT_EQ(mgtest::log_count("TLIMIT-INACTIVE for 198.51.100.1"), 6);

    // A change of tuning starts the count again.
    a->kick_limit = 0;
    // The clock stays at 120 s after the start, so the new frequency alone has to clear the idle
    // time.
    a->freq_hz = 7100000;
    stats_tick(false);
    EXPECT_FALSE(a->kick_limit);
}

TEST_F(RxStatsTest, AddressLimitAfter360Ticks) {
    ip_limit_mins = 60;
    conn_t *a = listener(0, "198.51.100.3");
    // Each tick counts 10 seconds for the address: 359 ticks make 3590 s, just under the limit of
    // 60 minutes, and the next one makes 3600 s.
    for (int i = 1; i <= 359; i++) {
        fake_sec += 10;
        stats_tick(false);
    }
    EXPECT_FALSE(a->ip_limit_hit);
    fake_sec += 10;
    stats_tick(false);
    EXPECT_TRUE(a->ip_limit_hit);
    EXPECT_TRUE(a->kick_limit);
    // The count is stored in seconds under the address, while the log line gives minutes.
    EXPECT_EQ(cfg_int(cfg_ipl, "198.51.100.3", nullptr, CFG_NO_DOT), 3600);
    EXPECT_EQ(mgtest::log_count("TLIMIT-IP connected 24hr LIMIT REACHED cur:60 >= lim:60 for 198.51.100.3"), 1);
    stats_tick(false);  // counted no further once hit
    EXPECT_EQ(cfg_int(cfg_ipl, "198.51.100.3", nullptr, CFG_NO_DOT), 3600);
}

TEST_F(RxStatsTest, IncompleteConnectionKickedAfter19Seconds) {
    conn_t *a = listener(0, "198.51.100.4");
    a->snd_started = 0;
    conn_t *b = listener(1, "198.51.100.5");  // streaming: stays
    a->ident_user = (char *) "bob";
    // The limit is exclusive: at an age of exactly 19 s the connection stays, at 20 s it is
    // killed.
    fake_sec += 19;
    stats_tick(false);
    EXPECT_FALSE(a->killed);
    fake_sec += 1;
    stats_tick(false);
    EXPECT_TRUE(a->killed);
    EXPECT_FALSE(b->killed);
    EXPECT_EQ(mgtest::log_count("\"bob\" 198.51.100.4 Bern incomplete connection kicked"), 1);
}

TEST_F(RxStatsTest, ProgramOrBrowserByServedFilesAfterNineSeconds) {
    conn_t *prog = listener(0, "198.51.100.6"), *browser = listener(1, "198.51.100.7");
    // Two files served against three is the border between a program and a browser.
    prog->served = 2;
    browser->served = 3;
    // At an age of 9 s neither is decided yet; one second later both are.
    fake_sec += 9;
    stats_second();
    EXPECT_FALSE(prog->api_decided);
    fake_sec += 1;
    stats_second();
    EXPECT_TRUE(prog->api_decided);
    EXPECT_TRUE(prog->api_client);
    EXPECT_TRUE(browser->api_decided);
    EXPECT_FALSE(browser->api_client);
    EXPECT_EQ(mgtest::log_count("API: decided connection is non-Norva app (2)"), 1);
    EXPECT_EQ(mgtest::log_count("API: decided connection is OKAY (3)"), 1);
}

TEST_F(RxStatsTest, LocalAndNonStreamConnectionsAreBrowsersAtOnce) {
    // The clock is not advanced after the arrival, so both decisions are made at age 0, without
    // the wait for served files.
    conn_t *a = listener(0, "192.168.1.5");
    a->is_local = 1;
    conn_t *b = listener(1, "198.51.100.8", STREAM_EXT);
    stats_second();
    EXPECT_TRUE(a->api_decided && b->api_decided);
    EXPECT_FALSE(a->api_client || b->api_client);
}

TEST_F(RxStatsTest, ProgramsOverTheLimitAreTooBusy) {
    load_admin("{}");
    reset_all();
    load(R"({"ext_api_nchans":1})", "{}");
    // Both have served no files and so count as programs. Channel 0 is taken first: 1 > 1 is false
    // and it stays; for channel 1, 2 > 1 is true and it is denied.
    conn_t *a = listener(0, "198.51.100.9"), *b = listener(1, "198.51.100.10");
    fake_sec += 10;
    stats_second();
    EXPECT_FALSE(a->killed);
    EXPECT_TRUE(b->killed);
    EXPECT_EQ(mgtest::log_count("API: ext_api_users=1 >? ext_api_ch=1 F(OKAY)"), 1);
    EXPECT_EQ(mgtest::log_count("API: ext_api_users=2 >? ext_api_ch=1 T(DENY)"), 1);
    EXPECT_EQ(mgtest::log_count("API: non-Norva app was denied connection: 2/1 198.51.100.10"), 1);
}

TEST_F(RxStatsTest, WaterfallFingerprintIsDenied) {
    conn_t *w = listener(0, "198.51.100.11", STREAM_WATERFALL);
    // This frequency and zoom on a waterfall stream are enough for a refusal, which has a log
    // message of its own, apart from the one for too many programs.
    w->freq_hz = 175500;
    w->zoom = 8;
    fake_sec += 10;
    stats_second();
    EXPECT_TRUE(w->killed);
    EXPECT_EQ(mgtest::log_count("API: non-Norva app fingerprint was denied connection"), 1);
}

TEST_F(RxStatsTest, ScheduleKeepsWholeSecondsOver100s) {
    // Work before each sleep and oversleeping after it must not add up.
    static std::mt19937 rng(7);
    // Static variables can be used by the lambdas below without a capture. They outlive one run of
    // the test, which is why the list is cleared first.
    static std::vector<u64> wakes;
    wakes.clear();
    fake_us = 5'000'000;
    auto saved_clock = stats_clock_us;
    auto saved_sleep = stats_sleep_us;
    stats_clock_us = [] { return fake_us += 1500; };  // every look at the clock costs time
    stats_sleep_us = [](u64 us) {
        // Each sleep overruns by 0 to 899 µs; the fixed seed makes the sequence the same in each
        // new process.
        fake_us += us + rng() % 900;
        wakes.push_back(fake_us);
    };
    stats_loop(100);
    stats_clock_us = saved_clock;
    stats_sleep_us = saved_sleep;
    ASSERT_EQ(wakes.size(), 100u);
    // The loop's first look at the clock moves it from 5,000,000 to 5,001,500, and the whole
    // seconds are counted from there.
    const u64 start = 5'001'500;
    for (size_t i = 0; i < wakes.size(); i++) {
        // Signed arithmetic, so that a wake before its time gives a negative number and not a huge
        // one.
        s64 late = (s64) wakes[i] - (s64) (start + (i + 1) * 1'000'000);
        EXPECT_GE(late, 0) << i;
        // Only the last oversleep, at most 899 µs, may show. A loop that slept a plain second
        // after each look at the clock would be at least 1500 µs late by the second wake.
        EXPECT_LT(late, 1000) << i;
    }
}

}  // namespace

namespace {

TEST_F(RxStatsTest, StatsReplyIsOneJsonObjectPerChannel) {
    stats_tick(false);
    std::string j = stats_upd_json(0);
    // rfind() with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(j.rfind("{\"ct\":", 0), 0u) << j;
    std::string canon = jq(j);
    ASSERT_FALSE(canon.empty()) << j;
    for (const char *k : {"\"cu\":[", "\"ap\":[", "\"ai\":[", "\"an\":16", "\"an2\":128", "\"tu\":\""})
        EXPECT_NE(canon.find(k), std::string::npos) << k << " in " << canon;
    // Valid arguments run from 0 to rx_chans inclusive; the last one asks for the totals of all
    // channels. Outside that range the reply is empty.
    EXPECT_EQ(stats_upd_json(-1), "");
    EXPECT_EQ(stats_upd_json(rx_chans + 1), "");
    EXPECT_NE(stats_upd_json(rx_chans), "");
}

// The statistics task rewrites the CPU members while stream tasks read them for their
// replies: every reply read meanwhile is whole (the thread sanitizer run checks the rest).
TEST_F(RxStatsTest, RepliesReadDuringTicksAreWhole) {
    // One tick before the thread starts, so the first reply read does not depend on how soon the
    // ticker runs.
    stats_tick(false);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        for (int i = 0; i < 300 && !stop; i++) stats_tick(false);
        // Either side can end the race: the ticker after 300 ticks, or the reader after 100000
        // replies. The flag is set in both cases so that the other one stops too.
        stop = true;
    });
    int read = 0, broken = 0;
    while (!stop && read < 100000) {
        std::string j = stats_upd_json(0);
        read++;
        if (j.rfind("{\"ct\":", 0) != 0 || j.find("\"ci\":[") == std::string::npos) broken++;
    }
    stop = true;
    ticker.join();
    // Guards against a ticker that finished before a single reply was read, which would make the
    // check of broken replies empty.
    EXPECT_GT(read, 0);
    EXPECT_EQ(broken, 0);
}

}  // namespace

namespace {

// A member of the statistics reply as text ("" when missing).
std::string member(const std::string &j, const std::string &key) {
    size_t p = j.find("\"" + key + "\":");
    if (p == std::string::npos) return "";
    // Skips the key with its two quotes and the colon, to the first character of the value.
    p += key.size() + 3;
    // An array is returned with its brackets, so "cu":[60,10] gives [60,10]; other values end
    // before the next comma or brace. Nested arrays and strings containing commas would be cut
    // short.
    size_t e = j[p] == '[' ? j.find(']', p) + 1 : j.find_first_of(",}", p);
    return j.substr(p, e - p);
}

TEST_F(RxStatsTest, TrafficRatesOfTheLastTenSeconds) {
    // Channel 0: 40000 audio bytes; channel 1: 23 waterfall frames a second of 1000 bytes;
    // 50000 bytes served by the web server.
    stats_count_audio(0, 30000);
    stats_count_audio(0, 10000);
    for (int i = 0; i < 230; i++) stats_count_wf(1, 1000);
    // Channel numbers end at rx_chans - 1; a count for rx_chans would otherwise show in the totals
    // below.
    stats_count_audio(rx_chans, 999999);  // no such channel: not counted
    web_bytes_served += 50000;
    stats_tick(false);
    std::string c0 = stats_upd_json(0), c1 = stats_upd_json(1), all = stats_upd_json(rx_chans);
    EXPECT_EQ(member(c0, "ac"), "4");
    EXPECT_EQ(member(c0, "wc"), "0");
    EXPECT_EQ(member(c1, "ac"), "0");
    EXPECT_EQ(member(c1, "wc"), "23");
    EXPECT_EQ(member(c1, "fc"), "23");
    EXPECT_EQ(member(all, "ac"), "4");
    EXPECT_EQ(member(all, "wc"), "23");
    EXPECT_EQ(member(all, "fc"), "23");
    for (const std::string &j : {c0, c1, all}) {
        EXPECT_EQ(member(j, "ah"), "5");
        // 4 for audio, 23 for the waterfall and 5 for the web server. Unlike the members above,
        // this one is the same in a channel's reply and in the totals.
        EXPECT_EQ(member(j, "as"), "32");  // audio + waterfall + web, all channels
    }
    // The counts start again: a quiet 10 seconds read 0.
    stats_tick(false);
    all = stats_upd_json(rx_chans);
    for (const char *k : {"ac", "wc", "fc", "ah", "as"}) EXPECT_EQ(member(all, k), "0") << k;
}

// Looking at this clock does not move it, unlike the one in the schedule test, so the time between
// two ticks is exactly what the test adds.
u64 fake_clock_us() { return fake_us; }

TEST_F(RxStatsTest, CpuTemperatureAndClockFromTheBoardFiles) {
    stats_clock_us = fake_clock_us;
    fake_us = 50'000'000;
    const std::string iio = "/sys/bus/iio/devices/iio:device0/";
    root.write(iio + "in_temp0_scale", "123.040771484\n");
    root.write(iio + "in_temp0_offset", "-2219\n");
    root.write(iio + "in_temp0_raw", "2800\n");
    root.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "666666\n");
    // user nice system idle ... (jiffies, 100 a second)
    root.write("/proc/stat",
               "cpu  1000 30 500 8000 0 0 0 0 0 0\n"
               "cpu0 600 10 300 4000 0 0 0 0 0 0\n"
               "cpu1 400 20 200 4000 0 0 0 0 0 0\n"
               "intr 12345 0 0\n");
    stats_tick(false);
    std::string j = stats_upd_json(0);
    // The file gives kHz; the reply has MHz with six decimals.
    EXPECT_EQ(member(j, "cf"), "666.666000");
    EXPECT_EQ(member(j, "cc"), "61");  // (2800 - 2219) x 123.04 / 1000 - 10 = 61.49
    EXPECT_EQ(member(j, "cu"), "[0,0]");  // nothing to compare with yet

    // Ten seconds later: cpu0 spent 600 jiffies in user mode (60 %), 50 in the system
    // (5 %), 350 idle (35 %); cpu1 10 %, 10 %, 80 %. The scale is read once only.
    fake_us += 10'000'000;
    // If the scale were read again, the temperature below would come out as 681 - 10 = 671.
    root.write(iio + "in_temp0_scale", "1000\n");
    root.write(iio + "in_temp0_raw", "2900\n");
    root.write("/proc/stat",
               "cpu  1700 30 650 9150 0 0 0 0 0 0\n"
               "cpu0 1200 10 350 4350 0 0 0 0 0 0\n"
               "cpu1 500 20 300 4800 0 0 0 0 0 0\n");
    stats_tick(false);
    j = stats_upd_json(0);
    // Ten seconds are 1000 jiffies for each CPU: cpu0 gained 600 in user mode and cpu1 gained 100.
    // The line for all CPUs together gives no entry of its own.
    EXPECT_EQ(member(j, "cu"), "[60,10]") << j;
    EXPECT_EQ(member(j, "cs"), "[5,10]") << j;
    EXPECT_EQ(member(j, "ci"), "[35,80]") << j;
    // With the 61 from 61.49 above, this shows rounding to the nearest degree; cutting off the
    // decimals would give 73.
    EXPECT_EQ(member(j, "cc"), "74");  // (2900 - 2219) x 123.04 / 1000 - 10 = 73.79

    // Files gone: the figures keep their values.
    unlink(root.path("/proc/stat").c_str());
    unlink(root.path(iio + "in_temp0_raw").c_str());
    fake_us += 10'000'000;
    stats_tick(false);
    std::string k = stats_upd_json(0);
    for (const char *m : {"cu", "cs", "ci", "cc", "cf"}) EXPECT_EQ(member(k, m), member(j, m)) << m;
}

TEST_F(RxStatsTest, AtMostFourCpus) {
    stats_clock_us = fake_clock_us;
    fake_us = 10'000'000;
    std::string a, b;
    for (int i = 0; i < 6; i++) {
        a += "cpu" + std::to_string(i) + " 100 0 100 800\n";
        // User time grows by 10 jiffies for cpu0, 20 for cpu1 and so on, while the other counters
        // stand still.
        b += "cpu" + std::to_string(i) + " " + std::to_string(100 + 10 * (i + 1)) + " 0 100 800\n";
    }
    root.write("/proc/stat", a);
    stats_tick(false);
    fake_us += 10'000'000;
    root.write("/proc/stat", b);
    stats_tick(false);
    // The share is taken of the elapsed time, 10 of 1000 jiffies being 1 %, and not of the sum of
    // the counters' growth, which would give 100 %. The fifth and sixth CPU are left out.
    EXPECT_EQ(member(stats_upd_json(0), "cu"), "[1,2,3,4]");
}

// Atomic because look-ups run in tasks of their own while the test reads the count.
std::atomic<int> geo_asks;

kstr fake_geo_service(const char *url, int, int *status) {
    geo_asks++;
    *status = 0;
    // Only the one address has an answer, so a look-up for another listener would raise the count
    // without giving a position.
    if (!strstr(url, "198.51.100.12")) return nullptr;
    return kstr_wrap(strdup(R"({"city":"Bern","country_name":"Switzerland","country":"Switzerland",)"
                            R"("region":"BE","regionName":"Bern"})"));
}

TEST_F(RxStatsTest, GeolocationStartsOnceTheListenerIsTenSecondsOld) {
    auto saved_get = rx_geoloc_get;
    rx_geoloc_get = fake_geo_service;
    // Two tests ask for the same address; an answer still cached from the other would leave
    // geo_asks at 0.
    rx_geoloc_cache_clear();
    geo_asks = 0;
    conn_t *a = listener(0, "198.51.100.12");
    a->geo = nullptr;
    conn_t *known = listener(1, "198.51.100.13");  // has a position
    conn_t *internal = listener(2, "127.0.0.1");
    internal->geo = nullptr;
    internal->internal_conn = 1;
    // The age has to exceed ten seconds: nothing starts at 10, and the look-up starts at 11.
    fake_sec += 10;
    stats_tick(false);
    EXPECT_FALSE(a->geoloc_started);
    fake_sec += 1;
    stats_tick(false);
    EXPECT_TRUE(testutil::wait_for([&] { return mgtest::log_count("GEOLOC: 198.51.100.12 sent no geoloc info") == 1; },
                                   5000));
    fake_sec += 10;
    stats_tick(false);  // started once only
    EXPECT_EQ(geo_asks.load(), 1);
    EXPECT_STREQ(a->geo, "Bern, Switzerland");
    EXPECT_STREQ(known->geo, "Bern");
    EXPECT_EQ(internal->geo, nullptr);
    EXPECT_FALSE(internal->geoloc_started);
    // This position was allocated by the look-up, unlike the literal that listener() sets, so the
    // test frees it.
    free(a->geo);
    a->geo = nullptr;
    rx_geoloc_get = saved_get;
}

std::atomic<bool> hold_release;

// Occupies one task slot until hold_release is set, looking at the flag every 5 ms.
void hold_task(void *) {
    while (!hold_release) TaskSleepMsec(5);
}

// With the task table at the clients' limit, a listener's geolocation waits for a free slot
// instead of taking one kept for the server (running out of tasks ends the process), and
// starts once a slot is free.
TEST_F(RxStatsTest, GeolocationWaitsForAFreeTaskSlot) {
    auto saved_get = rx_geoloc_get;
    rx_geoloc_get = fake_geo_service;
    rx_geoloc_cache_clear();
    geo_asks = 0;
    hold_release = false;
    // Counts the fillers that really started, so that the wait further down knows how many slots
    // have to come back.
    int held = 0;
    while (rx_task_slot_free() && held < N_TASKS) held += create_task(hold_task, "hold", nullptr, 0, 0, 0) > 0;
    ASSERT_FALSE(rx_task_slot_free());
    int used = TaskUsed();
    conn_t *l[4];
    for (int ch = 0; ch < 4; ch++) {
        l[ch] = listener(ch, "198.51.100.12");
        l[ch]->geo = nullptr;
    }
    // All four are old enough at 11 s, so only the full task table can hold their look-ups back.
    fake_sec += 11;
    stats_tick(false);
    for (conn_t *c : l) EXPECT_FALSE(c->geoloc_started);
    EXPECT_EQ(TaskUsed(), used);

    hold_release = true;
    // Waits until the fillers have ended and their slots are free; a tick before that could still
    // find the table full.
    ASSERT_TRUE(testutil::wait_for([&] { return TaskUsed() <= used - held; }, 5000));
    fake_sec += 1;
    stats_tick(false);
    for (conn_t *c : l) EXPECT_TRUE(c->geoloc_started);
    // The four share one look-up of their address, and its one log line.
    EXPECT_TRUE(testutil::wait_for([&] {
        // The look-up tasks set geo while this thread polls it, so pointer and text are read under
        // the lock.
        lock_guard_t g(&conn_lock);
        for (conn_t *c : l)
            if (!c->geo || strcmp(c->geo, "Bern, Switzerland") != 0) return false;
        return true;
    }, 5000));
    EXPECT_EQ(geo_asks.load(), 1);
    EXPECT_EQ(mgtest::log_count("GEOLOC: 198.51.100.12 sent no geoloc info"), 1);
    for (conn_t *c : l) {
        lock_guard_t g(&conn_lock);
        // Each connection has its own copy of the text, although one look-up served all four, so
        // each is freed.
        free(c->geo);
        c->geo = nullptr;
    }
    rx_geoloc_get = saved_get;
}

}  // namespace
