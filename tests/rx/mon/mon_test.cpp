// The monitor stream in-process: camp slots, the waiting queue and the connection's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/iconn.h"
#include "rx/mon/mon.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace {

class RxMonTest : public CfgTest {
  protected:
    void SetUp() override {
        CfgTest::SetUp();
        load("{}", "{}");
        saved_rx = rx_chans;
        saved_wf = wf_chans;
        rx_chans = rx_chans_served = 3;
        wf_chans = wf_chans_served = 2;
        mon_conns_max = 4 * (rx_chans + 2);
        rx_conns_init();
        queue_next_go = 0;
        n_camp = 4;
    }
    void TearDown() override {
        timer_test_offset_ms(0);
        for (conn_t &c : conns)
            if (c.valid && !c.task_func) {
                rx_monitor_uncamp(&c);
                c.valid = 0;
            }
        for (conn_t &c : conns)
            if (c.valid) c.killed = 1;
        testutil::wait_for([] {
            for (conn_t &c : conns)
                if (c.valid) return false;
            return true;
        });
        rx_chans = rx_chans_served = saved_rx;
        wf_chans = wf_chans_served = saved_wf;
        CfgTest::TearDown();
    }
    // A monitor record without a task: the calls under test are the task's own steps.
    conn_t *mon(int i) {
        conn_t *c = &conns[N_CONNS - 1 - i];
        c->valid = 1;
        c->type = STREAM_MONITOR;
        c->remote_port = 40000 + i;
        c->auth = 1;
        c->keepalive_time = timer_sec();
        return c;
    }
    int saved_rx = 0, saved_wf = 0;
};

TEST_F(RxMonTest, FifthCamperIsRefusedAndLeavingFreesTheSlot) {
    mon_state_t st[6];
    conn_t *c[6];
    for (int i = 0; i < 6; i++) c[i] = mon(i), st[i] = {-1, false};
    bool left = true;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(rx_monitor_camp(c[i], &st[i], 1, &left), 1) << i;
        EXPECT_FALSE(left);
        EXPECT_EQ(rx_channels[1].camp_conn[i], c[i]);
        EXPECT_EQ(rx_channels[1].camp_port[i], 40000 + i);
    }
    EXPECT_EQ(rx_channels[1].n_campers, 4);
    EXPECT_EQ(rx_monitor_camp(c[4], &st[4], 1, &left), 0);  // "MSG camp=0,1"
    EXPECT_EQ(st[4].camp_chan, -1);
    EXPECT_EQ(rx_channels[1].n_campers, 4);

    // Moving to another channel leaves the first; the freed slot is the first one taken again.
    EXPECT_EQ(rx_monitor_camp(c[1], &st[1], 2, &left), 1);
    EXPECT_TRUE(left);
    EXPECT_EQ(rx_channels[1].n_campers, 3);
    EXPECT_EQ(rx_channels[1].camp_conn[1], nullptr);
    EXPECT_EQ(rx_monitor_camp(c[4], &st[4], 1, &left), 1);
    EXPECT_EQ(rx_channels[1].camp_conn[1], c[4]);
    // -1 only leaves.
    EXPECT_EQ(rx_monitor_camp(c[1], &st[1], -1, &left), -1);
    EXPECT_TRUE(left);
    EXPECT_EQ(rx_channels[2].n_campers, 0);
    // Not a channel: refused, nothing written outside the table.
    for (int bad : {3, 16, 1000, -2}) EXPECT_EQ(rx_monitor_camp(c[5], &st[5], bad, &left), 0) << bad;

    // A smaller "n_camp" uses only the first slots.
    n_camp = 1;
    EXPECT_EQ(rx_monitor_camp(c[5], &st[5], 0, &left), 1);
    EXPECT_EQ(rx_monitor_camp(c[1], &st[1], 0, &left), 0);
}

TEST_F(RxMonTest, QueuePositionAndGoFlag) {
    conn_t *a = mon(0), *b = mon(1), *idle = mon(2);
    idle->arrival = timer_sec();
    rx_monitor_qset(a, true);
    timer_test_offset_ms(2000);
    rx_monitor_qset(b, true);
    int len = 0, go = 0;
    for (int ch = 0; ch < 3; ch++) rx_channels[ch].busy = 1;
    EXPECT_EQ(rx_monitor_qpos(a, &len, &go), 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(go, 0);  // nothing free
    rx_channels[2].busy = 0;
    EXPECT_EQ(rx_monitor_qpos(b, &len, &go), 2);
    EXPECT_EQ(go, 0);  // not first
    EXPECT_EQ(rx_monitor_qpos(a, &len, &go), 1);
    EXPECT_EQ(go, 1);
    EXPECT_EQ(rx_monitor_qpos(a, &len, &go), 1);
    EXPECT_EQ(go, 0);  // held back for 10 s
    timer_test_offset_ms(2000 + 10'500);
    EXPECT_EQ(rx_monitor_qpos(a, &len, &go), 1);
    EXPECT_EQ(go, 1);
    // A connection that is not queued never gets the go.
    queue_next_go = 0;
    EXPECT_EQ(rx_monitor_qpos(idle, &len, &go), 0);
    EXPECT_EQ(go, 0);
    // Leaving the queue: the second moves up.
    rx_monitor_qset(a, false);
    EXPECT_EQ(a->arrival, 0u);
    EXPECT_EQ(rx_monitor_qpos(b, &len, &go), 1);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(go, 1);
}

TEST_F(RxMonTest, PasswordFreeChannelsHoldBackTheQueue) {
    // With a user password and "chan_no_pwd" 1, the queue head goes only when more channels
    // are free than rx_chans - 1 - privileged listeners.
    reset_all();
    load("{\"chan_no_pwd\": 1}", "{\"user_password\": \"pw\"}");
    ASSERT_EQ(chan_no_pwd(true), 1);
    conn_t *a = mon(0);
    rx_monitor_qset(a, true);
    struct {
        int busy, go;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}};
    for (auto cs : cases) {
        for (int ch = 0; ch < 3; ch++) rx_channels[ch].busy = ch < cs.busy;
        queue_next_go = 0;
        int len, go;
        rx_monitor_qpos(a, &len, &go);
        EXPECT_EQ(go, cs.go) << cs.busy;
    }
}

TEST_F(RxMonTest, CampEndsWhenTheChannelUserLeaves) {
    conn_t *a = mon(0);
    mon_state_t st = {-1, false};
    bool left;
    internal_conn_t ic;
    ASSERT_TRUE(internal_conn_setup(ICONN_WS_SND, &ic, 0, 5000, 7030, 7030, 0, "usb", 300, 2700, "tester", nullptr,
                                    nullptr, 0, -110, -10, 1, 0));
    int ch = ic.csnd->rx_channel;
    ASSERT_EQ(rx_monitor_camp(a, &st, ch, &left), 1);
    EXPECT_TRUE(rx_monitor_idle(a, &st));
    EXPECT_EQ(st.camp_chan, ch);
    internal_conn_close(&ic);
    ASSERT_TRUE(testutil::wait_for([&] { return !rx_channels[ch].conn; }));
    a->mon_camping = 1;
    EXPECT_TRUE(rx_monitor_idle(a, &st));  // "MSG camp_disconnect"
    EXPECT_EQ(st.camp_chan, -1);
    EXPECT_EQ(a->mon_camping, 0);
    EXPECT_EQ(rx_channels[ch].n_campers, 0);
    EXPECT_EQ(rx_channels[ch].camp_conn[0], nullptr);
}

TEST_F(RxMonTest, SilentConnectionGoesAfterSixtySeconds) {
    conn_t *a = mon(0);
    mon_state_t st = {-1, false};
    struct {
        s64 ms;
        bool stays;
    } cases[] = {{0, true}, {59'000, true}, {62'000, false}};
    for (auto cs : cases) {
        a->keepalive_time = timer_sec();
        timer_test_offset_ms(0);
        u32 t0 = timer_sec();
        a->keepalive_time = t0;
        timer_test_offset_ms(cs.ms);
        EXPECT_EQ(rx_monitor_idle(a, &st), cs.stays) << cs.ms << " age " << a->keepalive_age;
    }
    timer_test_offset_ms(0);
    a->keepalive_time = timer_sec();
    a->killed = 1;
    EXPECT_FALSE(rx_monitor_idle(a, &st));
    a->killed = 0;
    a->internal_conn = 1;  // loop-back: no keep-alive
    timer_test_offset_ms(600'000);
    EXPECT_TRUE(rx_monitor_idle(a, &st));
    EXPECT_EQ(a->keepalive_age, 0u);
}

// A real monitor connection (its own task) camps, goes silent and is removed: its camp
// slot is cleared with it, so the channel has room again.
TEST_F(RxMonTest, RemovedMonitorLeavesNoCampSlot) {
    rx_chans = rx_chans_served = 1;
    internal_conn_t ic;
    ASSERT_TRUE(internal_conn_setup(ICONN_WS_SND, &ic, 0, 5000, 7030, 7030, 0, "usb", 300, 2700, "tester", nullptr,
                                    nullptr, 0, -110, -10, 1, 0));
    ASSERT_EQ(ic.csnd->rx_channel, 0);
    web_conn wc;
    memset((void *) &wc, 0, sizeof(wc));
    char uri[48];
    snprintf(uri, sizeof(uri), "norva/%llu/SND", 123456789ULL);
    wc.uri = uri;
    snprintf(wc.remote_ip, sizeof(wc.remote_ip), "127.0.0.1");
    wc.remote_port = 45001;
    wc.is_websocket = 1;
    conn_t *m = rx_conn_websocket(RX_CONN_NEW, &wc, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->type, STREAM_MONITOR);
    mon_state_t st = {-1, false};
    bool left;
    ASSERT_EQ(rx_monitor_camp(m, &st, 0, &left), 1);
    EXPECT_EQ(rx_channels[0].n_campers, 1);
    // Once its task waits for commands (it set its keep-alive time at its start).
    ASSERT_TRUE(testutil::wait_for([&] {
        const task_t *t = TaskSlot(m->task_id);
        return m->task_id > 0 && t && t->sleeping && strcmp(t->reason, "mon-cmd") == 0;
    }));
    timer_test_offset_ms(61'500);
    ASSERT_TRUE(testutil::wait_for([&] { return !m->valid; }, 3000));
    timer_test_offset_ms(0);
    EXPECT_EQ(rx_channels[0].n_campers, 0);
    for (int k = 0; k < N_CAMP; k++) EXPECT_EQ(rx_channels[0].camp_conn[k], nullptr) << k;
    internal_conn_close(&ic);
}

}  // namespace
