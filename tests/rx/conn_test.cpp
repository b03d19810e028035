// Connection records, channels and allocation in-process, through loop-back connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/blacklist.h"
#include "rx/conn.h"
#include "rx/iconn.h"
#include "rx/rx_cmd.h"
#include "rx/rx_cfg.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/mem.h"
#include "support/timer.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"
#include "zynq/fpga.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class RxConnTest : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        load("{}", "{}");
        saved_rx = rx_chans;
        saved_wf = wf_chans;
        rx_chans = 3;
        wf_chans = 2;
        rx_chans_served = rx_chans;  // as start-up sets them: the audio task serves these only
        wf_chans_served = wf_chans;
        mon_conns_max = 4 * (rx_chans + 2);
        rx_conns_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        for (conn_t &c : conns)
            if (c.valid) c.killed = 1;
        for (conn_t &c : conns)
            if (c.valid && !c.task_func) rx_conn_remove(&c);
        testutil::wait_for([] {
            for (conn_t &c : conns)
                if (c.valid) return false;
            return true;
        });
        for (auto &a : rx_autorun) a = {};
        rx_chans = rx_chans_served = saved_rx;
        wf_chans = wf_chans_served = saved_wf;
        CfgTest::TearDown();
    }
    // A loop-back web connection for a record without task (an HTTP row).
    web_conn *plain(web_conn *wc, char *uri, int port, const char *stream = "status") {
        memset((void *) wc, 0, sizeof(*wc));
        snprintf(uri, 32, "%d/%s", port, stream);
        wc->uri = uri;
        snprintf(wc->remote_ip, sizeof(wc->remote_ip), "127.0.0.1");
        wc->remote_port = (unsigned short) port;
        return wc;
    }
    static bool arrived(internal_conn_t *ic) {
        return testutil::wait_for([&] { return ic->csnd && ic->csnd->valid && ic->csnd->arrived; });
    }
    int saved_rx = 0, saved_wf = 0;
};

bool open_snd(internal_conn_t *ic, int inst, int flags = 0) {
    return internal_conn_setup(ICONN_WS_SND, ic, inst, 5000, 7030, 7030, flags, "usb", 300, 2700, "tester", nullptr,
                               nullptr, 0, -110, -10, 1, 0);
}


// A listener taking a channel from a reading that yields: the web task that asked is not
// held while the reading goes (it once waited up to 3 s per attempt, serving nobody).
class RxConnPreemptTest : public RxConnTest {
  protected:
    conn_t *reading = nullptr;
    web_conn rwc, lwc;
    char ruri[32], luri[32];
    void SetUp() override {
        RxConnTest::SetUp();
        // A record on every channel whose removal only the test decides.
        reading = rx_conn_websocket(RX_CONN_NEW_INTERNAL, plain(&rwc, ruri, 23000), 0);
        ASSERT_NE(reading, nullptr);
        reading->yields = 1;
        for (int k = 0; k < rx_chans; k++) rx_channels[k].busy = 1, rx_channels[k].conn = reading;
        memset((void *) &lwc, 0, sizeof(lwc));
        snprintf(luri, sizeof(luri), "%d/SND", 23001);
        lwc.uri = luri;
        snprintf(lwc.remote_ip, sizeof(lwc.remote_ip), "127.0.0.1");
        lwc.remote_port = 23001;
        lwc.is_websocket = 1;
        lwc.gen = 1;
    }
    void TearDown() override {
        rx_conn_websocket(RX_CONN_CLOSE, &lwc, 0);
        for (int k = 0; k < rx_chans; k++) rx_channels[k].busy = 0, rx_channels[k].conn = nullptr;
        RxConnTest::TearDown();
    }
    void reading_goes() {
        rx_channels[0].busy = 0;
        rx_channels[0].conn = nullptr;
    }
};

TEST_F(RxConnPreemptTest, ListenerWaitsWithoutHoldingTheWebTask) {
    // The reading has not gone yet, so any wait would have to happen inside this call.
    EXPECT_EQ(rx_conn_websocket(RX_CONN_NEW, &lwc, 0), &rx_conn_pending);
    EXPECT_TRUE(reading->killed && reading->preempted);
    EXPECT_EQ(rx_channels[0].busy, 1);
    rx_conn_hold_frame(&lwc, "SET keepalive", 13);
    EXPECT_EQ(rx_conn_websocket(RX_CONN_NEW, &lwc, 0), &rx_conn_pending) << "one wait per stream";
    EXPECT_TRUE(rx_conn_pending_poll());
    EXPECT_EQ(rx_conn_websocket(RX_CONN_FIND, &lwc, 0), nullptr);
    reading_goes();
    EXPECT_FALSE(rx_conn_pending_poll());
    conn_t *c = rx_conn_websocket(RX_CONN_FIND, &lwc, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, STREAM_SOUND);
    EXPECT_EQ(c->rx_channel, 0);
    EXPECT_EQ(rx_channels[0].conn, c);
}

TEST_F(RxConnPreemptTest, ListenerIsRefusedWhenTheChannelStaysTaken) {
    ASSERT_EQ(rx_conn_websocket(RX_CONN_NEW, &lwc, 0), &rx_conn_pending);
    EXPECT_TRUE(testutil::wait_for([] { return !rx_conn_pending_poll(); }, 6000));
    EXPECT_EQ(mgtest::log_count("PREEMPT: rx0 did not come free"), 1);
    EXPECT_EQ(rx_conn_websocket(RX_CONN_FIND, &lwc, 0), nullptr);
    EXPECT_EQ(rx_channels[0].conn, reading);
}

TEST_F(RxConnPreemptTest, ClosedListenerStopsWaiting) {
    ASSERT_EQ(rx_conn_websocket(RX_CONN_NEW, &lwc, 0), &rx_conn_pending);
    rx_conn_websocket(RX_CONN_CLOSE, &lwc, 0);
    reading_goes();
    EXPECT_FALSE(rx_conn_pending_poll());
    EXPECT_EQ(rx_conn_websocket(RX_CONN_FIND, &lwc, 0), nullptr);
    EXPECT_EQ(rx_channels[0].conn, nullptr) << "nothing took the channel for a closed stream";
}

}  // namespace

// The set-up hands the ADC overload-count mask to the FPGA.
TEST_F(RxConnTest, SetUpHandsTheOverloadMaskOver) {
    fpga_set_ov_mask(0);
    rx_conns_init();
    EXPECT_EQ(fpga_ov_mask(), 0xfc00u);
}

TEST_F(RxConnTest, FreeChannelScanPolicies) {
    int first;
    EXPECT_EQ(rx_count_free_chans(0, &first), 3);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(rx_count_free_chans(1, &first), 3);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(rx_count_free_chans(2, &first), 1);
    EXPECT_EQ(first, 2);
    rx_channels[2].busy = 1;
    EXPECT_EQ(rx_count_free_chans(1, &first), 2);
    EXPECT_EQ(first, 1);  // then the waterfall channels downwards
    EXPECT_EQ(rx_count_free_chans(2, &first), 0);
    EXPECT_EQ(first, -1);
    wf_chans = 0;  // no waterfall channels: every policy scans in order
    EXPECT_EQ(rx_count_free_chans(2, &first), 2);
    EXPECT_EQ(first, 0);
    rx_enable(2, RX_CHAN_FREE);
}

TEST_F(RxConnTest, ServerStampsIncreaseWithRandomLowBits) {
    u64 prev = 0;
    std::set<u64> low;
    for (int i = 0; i < 200; i++) {
        u64 s = rx_internal_tstamp();
        EXPECT_TRUE(s & TSTAMP_SERVER);
        EXPECT_GT(s, prev);
        prev = s;
        low.insert(s & 0xffff);
    }
    EXPECT_GT(low.size(), 150u);
}

TEST_F(RxConnTest, NamesAndPartners) {
    EXPECT_STREQ(rx_conn_type_name((const conn_t *) nullptr), "nil");
    EXPECT_STREQ(rx_conn_type_name(99), "(bad type)");
    EXPECT_STREQ(rx_conn_type_name(STREAM_WATERFALL), "W/F");
    EXPECT_DEATH({ LOG_TO_STDERR(); rx_enable(0, 7); }, "PANIC: \"rx_enable\"");
}

TEST_F(RxConnTest, ExtAloneOpensNothing) {
    internal_conn_t ic;
    EXPECT_FALSE(internal_conn_setup(ICONN_WS_EXT, &ic, 0, 5000, 0, 0, 0, "am", 0, 0, "", nullptr, "cw", 0, 0, 0, 0, 0));
    for (conn_t &c : conns) EXPECT_FALSE(c.valid);
    EXPECT_EQ(mgtest::log_count("need (ICONN_WS_EXT | ICONN_WS_SND)"), 1);
}

TEST_F(RxConnTest, PreemptionTakesTheLeastPreemptedChannel) {
    internal_conn_t ic[3], extra;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(open_snd(&ic[i], i));
        ASSERT_TRUE(arrived(&ic[i]));
        ic[i].csnd->preemptible = 1;
    }
    // Unprefixed loop-back users fill channels 2, 1, 0.
    EXPECT_EQ(ic[0].csnd->rx_channel, 2);
    EXPECT_EQ(ic[2].csnd->rx_channel, 0);
    rx_autorun[0].preempt_count = 2;
    rx_autorun[1].preempt_count = 0;
    rx_autorun[2].preempt_count = 1;
    rx_autorun[1].kind = AUTORUN_FT8;
    // Without the preempt flag an internal connection gets nothing.
    EXPECT_FALSE(open_snd(&extra, 5));
    mgtest::log_mark();
    ASSERT_TRUE(open_snd(&extra, 6, CONN_FLAG_PREEMPT));
    EXPECT_EQ(extra.csnd->rx_channel, 1);
    EXPECT_EQ(rx_autorun[1].preempt_count, 1u);
    EXPECT_EQ(rx_autorun[1].kind, AUTORUN_NONE);
    EXPECT_TRUE(testutil::wait_for([] { return mgtest::log_count("(PREEMPTED after 0:00:0") == 1; }));
    EXPECT_TRUE(ic[0].csnd->valid && ic[2].csnd->valid);
}

TEST_F(RxConnTest, UserLogLines) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    ASSERT_TRUE(arrived(&ic));
    conn_t *c = ic.csnd;
    EXPECT_EQ(mgtest::log_count("7030.00 kHz usb z0  \"tester\" 127.0.0.1 (ARRIVED)"), 1);
    c->preempted = 1;
    c->arrival = timer_sec() - 300;
    rx_conn_user_log(c, USER_LOG_LEAVING);
    EXPECT_EQ(mgtest::log_count("\"tester\" 127.0.0.1 (PREEMPTED after 0:05:00)"), 1);
    // A private client with "log_local_ip" off leaves no lines.
    log_local_ip = false;
    mgtest::log_mark();
    rx_conn_user_log(c, USER_LOG_LEAVING);
    rx_conn_user_log(c, USER_LOG_ARRIVED);
    EXPECT_EQ(mgtest::log_count("kHz"), 0);
    log_local_ip = true;
    c->preempted = 0;
}

TEST_F(RxConnTest, UserListNearestLimit) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    ASSERT_TRUE(arrived(&ic));
    conn_t *c = ic.csnd;
    inactivity_timeout_mins = 30;
    ip_limit_mins = 60;
    _cfg_set_int(cfg_ipl, "127.0.0.1", 50 * 60, CFG_SET | CFG_NO_DOT);
    c->inactivity_start = timer_sec();
    c->tlimit_exempt = 0;  // loop-back users are local, and exempt
    char *j = rx_users_json(true);
    std::string s = j;
    free(j);
    EXPECT_NE(s.find("{\"i\":0},{\"i\":1},{\"i\":2,\"n\":\"tester\",\"g\":\"\",\"f\":7030000,\"m\":\"usb\",\"z\":0,\"wf\":0,\"t\":\"0:00:0"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"rt\":2,\"rn\":600,\"rs\":\"0:10:00\",\"e\":\"\",\"a\":\"127.0.0.1\""), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 2), "]\n");
    inactivity_timeout_mins = ip_limit_mins = 0;
}

// One listener's long identity and location of quotes: every value arrives whole and
// escaped, and the list stays one JSON text (python's parser is the judge).
TEST_F(RxConnTest, UserListKeepsLongQuotedValuesWhole) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    ASSERT_TRUE(arrived(&ic));
    conn_t *c = ic.csnd;
    std::string quotes(127, '"');
    norva_strdup_replace(&c->geo, "geo", quotes.c_str());
    norva_strdup_replace(&c->ident_user, "ident_user", (std::string(200, '\\') + "<\"x\">").c_str());
    char *j = rx_users_json(true);
    std::string s = j;
    free(j);
    std::string path = testutil::make_temp_dir("users") + "/u.json";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
    std::string py = "python3 -c 'import json,sys,urllib.parse as u; d=json.load(open(sys.argv[1])); e=d[2]; "
                     "print(len(d), len(u.unquote(e[\"g\"])), len(u.unquote(e[\"n\"])), e[\"a\"])' " + path;
    EXPECT_EQ(testutil::run(py), "3 127 205 127.0.0.1\n") << s;
}

TEST_F(RxConnTest, KickUsersSparesLoopbackKickAllDoesNot) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    conn_t *c = ic.csnd;
    rx_server_kick(KICK_USERS, -1);
    EXPECT_FALSE(c->killed);
    EXPECT_EQ(mgtest::log_count("rx_server_kick KICK_USERS rx=-1"), 1);
    rx_server_kick(KICK_ALL, -1);
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid; }));
    EXPECT_EQ(mgtest::log_count("rx_server_kick KICKING rx=2 SND"), 1);
}

TEST_F(RxConnTest, CountsByKind) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    EXPECT_EQ(rx_conn_count(CONN_COUNT_USERS, 0, nullptr), 0);  // loop-back users are not users
    EXPECT_EQ(rx_conn_count(CONN_COUNT_SND, 0, nullptr), 1);
    ic.csnd->preemptible = 1;
    EXPECT_EQ(rx_conn_count(CONN_COUNT_SND, 1, nullptr), 0);
    EXPECT_EQ(rx_conn_count(CONN_COUNT_PRIV, 0, nullptr), 0);
}

// Opening and closing many records leaves nothing allocated behind.
TEST_F(RxConnTest, TenThousandOpenCloseCyclesLeakNothing) {
    web_conn wc;
    char uri[32];
    for (int i = 0; i < 10000; i++) {
        conn_t *c = rx_conn_websocket(RX_CONN_NEW_INTERNAL, plain(&wc, uri, 20000 + (i % 1000)), 0);
        ASSERT_NE(c, nullptr) << i;
        c->ident_user = strdup("someone");
        c->geo = strdup("somewhere");
        c->pref_id = strdup("p");
        c->pref = strdup("q");
        c->browser = strdup("b");
        internal_conn_send_cmd(c, "SET keepalive %d", i);
        // Closing a record without stream task removes it at once.
        rx_conn_websocket(RX_CONN_CLOSE, &wc, 0);
        ASSERT_FALSE(c->valid);
    }
    // And with stream tasks.
    for (int i = 0; i < 50; i++) {
        internal_conn_t ic;
        ASSERT_TRUE(open_snd(&ic, i));
        conn_t *c = ic.csnd;
        internal_conn_close(&ic);
        ASSERT_TRUE(testutil::wait_for([&] { return !c->valid; }));
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// A leftover record (stop_data set, no web connection, no task) found while pairing gives
// back its texts and queued messages as well as its slot.
TEST_F(RxConnTest, LeftoverRecordFreesWhatItHolds) {
    web_conn wc, wc2;
    char uri[32], uri2[32];
    for (int i = 0; i < 200; i++) {
        conn_t *c = rx_conn_websocket(RX_CONN_NEW_INTERNAL, plain(&wc, uri, 21000 + i), 0);
        ASSERT_NE(c, nullptr) << i;
        c->ident_user = strdup("someone");
        c->geo = strdup("somewhere");
        c->browser = strdup("b");
        internal_conn_send_cmd(c, "SET keepalive %d", i);
        c->stop_data = 1;
        c->mc = nullptr;  // as a close that never finished leaves it
        conn_t *n = rx_conn_websocket(RX_CONN_NEW_INTERNAL, plain(&wc2, uri2, 22000 + i), 0);
        ASSERT_NE(n, nullptr);
        EXPECT_FALSE(c->valid && c->stop_data) << "the leftover is gone";
        rx_conn_websocket(RX_CONN_CLOSE, &wc2, 0);
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// A record being torn down by its own stream task (stop_data set, no web connection, the
// task still running) is no leftover: a new client's scan once reset it under the task,
// which went on serving the slot's next client and held its channel.
TEST_F(RxConnTest, RecordTornDownByItsTaskIsNotTakenFromUnderIt) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    conn_t *c = ic.csnd;
    int task = c->task_id;
    ASSERT_TRUE(TaskIsInUse(task));
    web_conn wc;
    char uri[32];
    lock_enter(&conn_lock);  // the task cannot finish its removal meanwhile
    c->stop_data = 1;
    c->mc = nullptr;
    conn_t *n = rx_conn_websocket(RX_CONN_NEW_INTERNAL, plain(&wc, uri, 20500), 0);
    EXPECT_TRUE(c->valid);
    EXPECT_EQ(c->task_id, task);
    EXPECT_NE(n, c);
    lock_leave(&conn_lock);
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(task); }));
    if (n) rx_conn_websocket(RX_CONN_CLOSE, &wc, 0);
}

// Opens from four threads at once never hand out one record twice.
TEST_F(RxConnTest, OpensFromFourThreadsClaimDistinctRecords) {
    for (int round = 0; round < 20; round++) {
        std::vector<conn_t *> got[4];
        std::vector<std::thread> th;
        static web_conn wcs[4][30];
        static char uris[4][30][32];
        for (int t = 0; t < 4; t++)
            th.emplace_back([&, t] {
                for (int k = 0; k < 30; k++) {
                    conn_t *c = rx_conn_websocket(RX_CONN_NEW_INTERNAL, plain(&wcs[t][k], uris[t][k], 30000 + t * 100 + k), 0);
                    if (c) got[t].push_back(c);
                }
            });
        for (auto &x : th) x.join();
        std::set<conn_t *> all;
        size_t n = 0;
        for (auto &g : got) {
            n += g.size();
            all.insert(g.begin(), g.end());
        }
        EXPECT_EQ(n, 120u);
        EXPECT_EQ(all.size(), n);
        th.clear();
        for (int t = 0; t < 4; t++)
            th.emplace_back([&, t] {
                for (conn_t *c : got[t]) rx_conn_remove(c);
            });
        for (auto &x : th) x.join();
        for (conn_t &c : conns) ASSERT_FALSE(c.valid);
    }
}

TEST_F(RxConnTest, FramesToLoopbackRecordsAreDropped) {
    internal_conn_t ic;
    ASSERT_TRUE(open_snd(&ic, 0));
    // Nothing reaches a socket; snd_send_msg_encoded finds the owner all the same.
    EXPECT_EQ(snd_send_msg_encoded(-1, false, "MSG", "x", "%d", 1), 0);
    rx_enable(ic.csnd->rx_channel, RX_CHAN_FREE);
    EXPECT_EQ(snd_send_msg_encoded(-1, false, "MSG", "x", "%d", 1), -1);
}

// Over its 24-hour limit an address is told so; its fifth refusal puts it on the blacklist.
TEST_F(RxConnTest, TwentyFourHourAddressLimit) {
    ip_limit_mins = 1;
    _cfg_set_int(cfg_ipl, "203.0.113.9", 120, CFG_SET | CFG_NO_DOT);
    web_conn wc[5];
    char uri[5][32];
    for (int i = 0; i < 5; i++) {
        plain(&wc[i], uri[i], 40000 + i, "SND");
        snprintf(wc[i].remote_ip, sizeof(wc[i].remote_ip), "::ffff:203.0.113.9");
        conn_t *c = rx_conn_websocket(RX_CONN_NEW, &wc[i], 0);
        ASSERT_NE(c, nullptr);
        char cmd[] = "SET auth t=norva p=";
        EXPECT_EQ(rx_common_cmd(STREAM_SOUND, c, cmd), 1);
        EXPECT_TRUE(c->ip_limit_hit);
        EXPECT_FALSE(c->auth);
        rx_conn_websocket(RX_CONN_CLOSE, &wc[i], 0);
        ASSERT_TRUE(testutil::wait_for([&] { return !c->valid; }));
    }
    EXPECT_EQ(mgtest::log_count("TLIMIT-IP connecting 24hr LIMIT EXCEEDED cur:2 >= lim:1 for 203.0.113.9"), 5);
    EXPECT_EQ(mgtest::log_count("TLIMIT-IP retries=4"), 1);
    // The simulated board's firewall takes the rule: the address is on the list from then on.
    EXPECT_EQ(mgtest::log_count("TLIMIT-IP RETRIES EXCEEDED, adding to blacklist: 203.0.113.9"), 1);
    EXPECT_EQ(mgtest::log_count("blacklist refused"), 0);
    EXPECT_NE(ip_blacklist_check("203.0.113.9", false), 0);
    ip_blacklist_reset();
    // Below the limit the login goes on.
    _cfg_set_int(cfg_ipl, "203.0.113.9", 30, CFG_SET | CFG_NO_DOT);
    web_conn ok;
    char u[32];
    plain(&ok, u, 40100, "SND");
    snprintf(ok.remote_ip, sizeof(ok.remote_ip), "::ffff:203.0.113.9");
    conn_t *c = rx_conn_websocket(RX_CONN_NEW, &ok, 0);
    ASSERT_NE(c, nullptr);
    char cmd[] = "SET auth t=norva p=";
    rx_common_cmd(STREAM_SOUND, c, cmd);
    EXPECT_TRUE(c->auth);
    EXPECT_EQ(mgtest::log_count("TLIMIT-IP connecting LIMIT OKAY cur:0 < lim:1 for 203.0.113.9"), 1);
    rx_conn_websocket(RX_CONN_CLOSE, &ok, 0);
    ip_limit_mins = 0;
}

// Sockets pair into one tab (and share its rights) only with the same stamp, client
// address and raw peer: a relayed client that names the victim's address, or a server
// stamp used from another address, stays apart.
TEST_F(RxConnTest, TabsPairOnlyWithTheSamePeer) {
    conn_t c;
    memset((void *) &c, 0, sizeof(c));
    c.tstamp = 1234 | TSTAMP_SERVER;
    snprintf(c.remote_ip, sizeof(c.remote_ip), "198.51.100.7");
    snprintf(c.peer_ip, sizeof(c.peer_ip), "198.51.100.7");
    struct {
        u64 tstamp;
        const char *client, *peer;
        bool same;
    } rows[] = {
        {1234 | TSTAMP_SERVER, "198.51.100.7", "198.51.100.7", true},
        {1235 | TSTAMP_SERVER, "198.51.100.7", "198.51.100.7", false},
        {1234 | TSTAMP_SERVER, "198.51.100.7", "127.0.0.1", false},  // through a relay, naming the victim
        {1234 | TSTAMP_SERVER, "203.0.113.5", "203.0.113.5", false},  // the server's stamp from elsewhere
    };
    for (auto &r : rows) EXPECT_EQ(rx_same_tab(&c, r.tstamp, r.client, r.peer), r.same) << r.client << " " << r.peer;
}
