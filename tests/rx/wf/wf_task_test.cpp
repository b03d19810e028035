// The waterfall task on a record of the connection table: commands through its inbound
// queue, samples from a scripted FPGA.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/ndesc.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/stats.h"
#include "rx/wf/wf.h"
#include "support/task.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/fpga.h"

namespace {

// Voluntary context switches of this process's thread named `name`, -1 when none is: each
// sleep of a task is one.
long thread_switches(const std::string &name) {
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    long n = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string cn;
        std::getline(comm, cn);
        if (cn != name) continue;
        std::ifstream st(base + "/status");
        for (std::string l; std::getline(st, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) n = atol(l.c_str() + 24);
    }
    closedir(d);
    return n;
}

struct RxWfTask : testing::Test {
    conn_t *c = &conns[N_CONNS - 31];
    int ch = 2;
    int saved[4] = {rx_chans, rx_chans_served, wf_chans, wf_chans_served};
    web_conn dummy_mc = [] { web_conn m{}; m.conn_id = ~0u; return m; }();  // unknown to the web layer
    TestFpgaDevice dev;
    FpgaDeviceScope scope{&dev};
    void SetUp() override {
        if (!conn_lock.init) lock_init(&conn_lock, "conn", true);
        rx_chans = rx_chans_served = wf_chans = wf_chans_served = 4;
        dev.answer = [](const FpgaCall &call, uintptr_t arg, void *) {
            if (call.req == FPGA_WF_READ) {
                auto *r = (fpga_wf_read_t *) arg;
                r->delivered = r->wanted;  // the whole capture at once
            }
            return 0;
        };
        memset((void *) c, 0, sizeof *c);
        c->magic = CONN_MAGIC;
        c->self_idx = N_CONNS - 31;
        c->valid = 1;
        c->type = STREAM_WATERFALL;
        c->rx_channel = ch;
        c->auth = 1;
        c->internal_conn = 1;
        c->wf_allowed = 1;
        c->adc_clock = 122.88e6;
        ndesc_init(&c->c2s, &dummy_mc);
        ndesc_init(&c->s2c, &dummy_mc);
        rx_channels[ch].conn = c;
        rx_channels[ch].busy = 1;
        c->task_func = rx_waterfall_task;
    }
    void TearDown() override {
        rx_chans = saved[0], rx_chans_served = saved[1], wf_chans = saved[2], wf_chans_served = saved[3];
        memset((void *) &rx_channels[ch], 0, sizeof rx_channels[ch]);
    }
    // Queued and the task woken, as the web layer does for a waterfall connection.
    void cmd(const char *t) {
        nbuf_enqueue(&c->c2s, t, (int) strlen(t));
        TaskWakeup(c->task_id, TW_TIMED);
    }
};

// The pace is measured on the real clock: run alone, after the rest.
struct RxWfTaskTimed : RxWfTask {};

// At one line a second the task spends nearly all its time waiting for the next frame's
// time: each zoom sent then is taken at once, and none makes a line of its own.
TEST_F(RxWfTaskTimed, ZoomsWhileWaitingForTheFrameTimeAreTakenAtOnceAndKeepThePace) {
    c->task_id = create_task(rx_waterfall_task, "W/F", c, 60, ch | TASK_CHAN, 0);
    int id = c->task_id;
    cmd("SET zoom=0 start=0");
    cmd("SET maxdb=-10 mindb=-110");
    cmd("SET wf_speed=1");
    u32 f0 = wf_frames[ch].load();
    ASSERT_TRUE(testutil::wait_for([&] { return wf_frames[ch].load() > f0; }, 5000));
    u32 f1 = wf_frames[ch].load();
    auto t0 = std::chrono::steady_clock::now();
    double slowest = 0;
    for (int i = 0; i < 20; i++) {
        int z = i % 2 ? 3 : 5;
        auto t = std::chrono::steady_clock::now();
        cmd(z == 3 ? "SET zoom=3 cf=10000" : "SET zoom=5 cf=10000");
        ASSERT_TRUE(testutil::wait_for([&] { return wf_inst.wf[ch].zoom == z; }, 5000)) << i;
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        usleep(100000);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    u32 lines = wf_frames[ch].load() - f1;
    EXPECT_LT(slowest, 0.5) << "a zoom waited out the frame interval";
    EXPECT_LE(lines, (u32) secs + 2) << "zooms made lines of their own (" << lines << " in " << secs << " s)";
    c->killed = 1;
    TaskWakeup(id, TW_TIMED);
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
}

// A waterfall whose set-up is incomplete, or that is stopped, sleeps until a command (or a
// close) wakes it, or its 100 ms period: it does not poll.
TEST_F(RxWfTask, WaitingOrStoppedWaterfallsSleepUntilWokenOrThePeriod) {
    const struct {
        const char *what;
        std::vector<const char *> cmds;
    } rows[] = {
        {"set-up incomplete", {"SET zoom=0 start=0", "SET maxdb=-10 mindb=-110"}},
        {"stopped", {"SET zoom=0 start=0", "SET maxdb=-10 mindb=-110", "SET wf_speed=0"}},
    };
    for (const auto &r : rows) {
        SetUp();
        c->task_id = create_task(rx_waterfall_task, "W/F idle", c, 60, ch | TASK_CHAN, 0);
        int id = c->task_id;
        for (const char *m : r.cmds) cmd(m);
        int bits = r.cmds.size() == 3 ? 0x0f : 0x07;
        ASSERT_TRUE(testutil::wait_for([&] { return (wf_inst.wf[ch].setup_bits & 0x0f) == bits; }, 5000)) << r.what;
        long s0 = thread_switches("W/F idle");
        ASSERT_GE(s0, 0) << r.what;
        auto t0 = std::chrono::steady_clock::now();
        usleep(600000);  // time passing is what is measured
        long s1 = thread_switches("W/F idle");
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LE(s1 - s0, (long) (ms / 100) + 3) << r.what << ": " << s1 - s0 << " sleeps in " << ms << " ms";
        // A command still wakes it at once: lines flow.
        u32 f0 = wf_frames[ch].load();
        cmd("SET wf_speed=4");
        EXPECT_TRUE(testutil::wait_for([&] { return wf_frames[ch].load() > f0; }, 5000)) << r.what;
        c->killed = 1;
        TaskWakeup(id, TW_TIMED);
        ASSERT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000)) << r.what;
        TearDown();
    }
}

}  // namespace
