// The SNR measurement's numbers on fixture waterfall lines, against numpy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/ndesc.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/wf/snr.h"
#include "rx/wf/wf.h"
#include "net/services.h"
#include "support/task.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace {

class RxSnrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_cal = wf_cal;
        saved_all = snr_all, saved_hf = snr_HF, saved_ant = ant_connected;
        memset((void *) &wf, 0, sizeof(wf));
        memset((void *) &wc, 0, sizeof(wc));
        ndesc_init(&wf.s2c, &wc);
        snr_wakeup_fn = [](int mode) {
            wakeups++;
            last_mode = mode;
            return wake_answer;
        };
        wakeups = 0;
        wake_answer = 1;
        mgtest::log_mark();
    }
    void TearDown() override {
        nbuf_purge(&wf.s2c);
        wf_cal = saved_cal;
        snr_all = saved_all, snr_HF = saved_hf, ant_connected = saved_ant;
    }
    void frame(const std::vector<u1_t> &px) {
        std::vector<u1_t> f(WF_HDR, 0);
        memcpy(f.data(), "W/F ", 4);
        f.insert(f.end(), px.begin(), px.end());
        nbuf_enqueue(&wf.s2c, f.data(), (int) f.size());
    }
    void text(const char *t) { nbuf_enqueue(&wf.s2c, t, (int) strlen(t)); }

    conn_t wf;
    web_conn wc;
    int saved_cal = 0, saved_all = 0, saved_hf = 0, saved_ant = 1;
    static inline int wakeups, last_mode, wake_answer;
};

// One averaged line with every pixel at base dB and the given pixels at their own values.
void line_of(int avg[SNR_NPIX], int base, const std::vector<std::pair<int, int>> &px = {}) {
    for (int i = 0; i < SNR_NPIX; i++) avg[i] = base;
    for (auto [i, v] : px) avg[i] = v;
}

TEST_F(RxSnrTest, BandPercentilesOfFixtureLinesMatchNumpy) {
    wf_cal = -13;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(100, 140);
    std::vector<std::vector<u1_t>> lines;
    for (int l = 0; l < 40; l++) {
        std::vector<u1_t> px(SNR_NPIX);
        for (int i = 0; i < SNR_NPIX; i++) px[i] = (u1_t) noise(rng);
        // Carriers in four bands, one pixel line of dead pixels (zero bytes) at the top.
        for (int i : {20, 21, 300, 301, 302, 500, 700, 701}) px[i] = (u1_t) (200 + l % 7);
        for (int i = 1000; i < 1024; i++) px[i] = 0;
        lines.push_back(px);
        frame(px);
        if (l % 9 == 0) text("MSG wf_cal=-13");  // text on the queue is dropped
    }
    int avg[SNR_NPIX] = {};
    bool gone = true;
    int n = snr_accumulate(&wf, avg, 32, &gone);
    EXPECT_EQ(n, 32);
    EXPECT_FALSE(gone);
    EXPECT_GT(nbuf_pending(&wf.s2c), 0);  // the rest waits for the next measurement
    for (int &v : avg) v /= n;

    snr_rec_t rec = {};
    ant_connected = 1;
    snr_compute(avg, 0, 30000, &rec);

    // numpy over the same first 32 lines: C division truncates toward zero.
    std::string path = testutil::make_temp_dir("snr") + "/lines.bin";
    FILE *f = fopen(path.c_str(), "wb");
    for (int l = 0; l < 32; l++) fwrite(lines[l].data(), 1, SNR_NPIX, f);
    fclose(f);
    std::string py =
        "import numpy as np,sys\n"
        "x=np.fromfile(sys.argv[1],dtype=np.uint8).reshape(32,1024).astype(np.int64)-255-13\n"
        "a=np.trunc(x.sum(0)/32).astype(np.int64)\n"
        "bw=30000.0\n"
        "for lo,hi in [(0,30000),(1800,30000),(0,1800),(1800,10000),(10000,20000),(20000,30000)]:\n"
        "  v=np.sort(a[int(lo*1024/bw):int(hi*1024/bw)]); v=v[v>=-189]\n"
        "  print(lo,hi,v.min(),v.max(),v[len(v)//2],v[int(0.95*len(v))])\n";
    int rc = -1;
    std::string out = testutil::run("/usr/bin/python3 -c '" + py + "' " + path, &rc);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream in(out);
    for (int b = 0; b < SNR_NBANDS; b++) {
        snr_band_t e{};
        ASSERT_TRUE(in >> e.lo >> e.hi >> e.min >> e.max >> e.p50 >> e.p95) << out;
        const snr_band_t &g = rec.band[b];
        EXPECT_EQ(g.lo, e.lo) << b;
        EXPECT_EQ(g.hi, e.hi) << b;
        EXPECT_EQ(g.min, e.min) << b;
        EXPECT_EQ(g.max, e.max) << b;
        EXPECT_EQ(g.p50, e.p50) << b;
        EXPECT_EQ(g.p95, e.p95) << b;
        EXPECT_EQ(g.snr, e.p95 - e.p50) << b;
        char want[160];
        snprintf(want, sizeof(want), "SNR_calc-%d: [%d,%d] noise(50%%)=%d signal(95%%)=%d snr=%d range=%d|%d\n", b, e.min,
                 e.max, e.p50, e.p95, e.p95 - e.p50, e.p95 - e.min, e.max - e.min);
        EXPECT_EQ(mgtest::log_count(want), 1) << want;
    }
    EXPECT_EQ(snr_all, rec.band[0].snr);
    EXPECT_EQ(snr_HF, rec.band[1].snr);
    EXPECT_EQ(ant_connected, 1);  // carriers: connected, as it was
    EXPECT_EQ(wakeups, 0);
}

TEST_F(RxSnrTest, QueueWithoutOwnerEndsTheCount) {
    wf.s2c.mc = nullptr;
    int avg[SNR_NPIX] = {};
    bool gone = false;
    EXPECT_EQ(snr_accumulate(&wf, avg, 32, &gone), 0);
    EXPECT_TRUE(gone);
}

TEST_F(RxSnrTest, AntennaJudgementWakesRegistrationOncePerChange) {
    struct step_t {
        int base;
        std::vector<std::pair<int, int>> px;
        int want_connected, want_wakeups;
        const char *log;
    };
    // Band 1 (1800 kHz up) is pixels 61..1023 at 30 MHz.
    const step_t steps[] = {
        {-120, {}, 0, 1, "SNR_calc-1: WAKEUP_REGISTRATION ant_connected=0\n"},  // flat noise: no antenna
        {-120, {}, 0, 1, nullptr},                                              // unchanged: no second wake-up
        // snr 3 and two pixels at -100: still not connected.
        {-120, {{100, -100}, {200, -100}}, 0, 1, nullptr},
        // A third pixel at -100 dB: connected.
        {-120, {{100, -100}, {200, -100}, {300, -100}}, 1, 2, "SNR_calc-1: WAKEUP_REGISTRATION ant_connected=1\n"},
        // A signal in band 2 only (below 1800 kHz) says nothing about band 1.
        {-120, {{10, -50}, {11, -50}, {12, -50}, {13, -50}}, 0, 3, "SNR_calc-1: WAKEUP_REGISTRATION ant_connected=0\n"},
    };
    ant_connected = 1;
    int avg[SNR_NPIX];
    for (const step_t &s : steps) {
        mgtest::log_mark();
        line_of(avg, s.base, s.px);
        snr_rec_t rec = {};
        snr_compute(avg, 0, 30000, &rec);
        EXPECT_EQ(ant_connected, s.want_connected);
        EXPECT_EQ(wakeups, s.want_wakeups);
        EXPECT_EQ(last_mode, 0);
        if (s.log) {
            EXPECT_EQ(mgtest::log_count(s.log), 1) << s.log;
        } else {
            EXPECT_EQ(mgtest::log_count("ant_connected="), 0);
        }
    }
    // When the registration was not woken the line says so by leaving the word out.
    wake_answer = 0;
    mgtest::log_mark();
    line_of(avg, -60);
    line_of(avg, -120, {{100, -90}, {200, -90}, {300, -90}});
    snr_rec_t rec = {};
    snr_compute(avg, 0, 30000, &rec);
    EXPECT_EQ(mgtest::log_count("SNR_calc-1: ant_connected=1\n"), 1);
}

TEST_F(RxSnrTest, OffsetReceiverMeasuresOnlyItsWholeBand) {
    int avg[SNR_NPIX];
    line_of(avg, -120, {{5, -20}, {6, -20}, {7, -20}});
    ant_connected = 0;
    snr_HF = 17;
    snr_rec_t rec = {};
    snr_compute(avg, 144000.5, 2000, &rec);
    EXPECT_EQ(rec.band[0].lo, 144000);
    EXPECT_EQ(rec.band[0].hi, 146000);
    EXPECT_EQ(rec.band[0].p50, -120);
    EXPECT_EQ(snr_HF, 0);
    EXPECT_EQ(ant_connected, 0);  // judged only without an offset
    EXPECT_EQ(wakeups, 0);
    for (int b = 1; b < SNR_NBANDS; b++) EXPECT_EQ(rec.band[b].lo + rec.band[b].hi + rec.band[b].snr, 0) << b;

    // A band with nothing above -189 dB stays zero, and so does snr_all.
    line_of(avg, -200);
    snr_all = 9;
    rec = {};
    snr_compute(avg, 0, 30000, &rec);
    EXPECT_EQ(snr_all, 0);
    for (const snr_band_t &b : rec.band) EXPECT_EQ(b.lo + b.hi + b.min + b.max + b.p50 + b.p95 + b.snr, 0);
}

TEST_F(RxSnrTest, NewestRecordFirstAndTheRingWraps) {
    int saved_idx = snr_idx;
    snr_idx = 0;
    EXPECT_EQ(snr_rec_newest(0), &snr_recs[SNR_NRECS - 1]);
    snr_idx = 5;
    EXPECT_EQ(snr_rec_newest(0), &snr_recs[4]);
    EXPECT_EQ(snr_rec_newest(5), &snr_recs[SNR_NRECS - 1]);
    EXPECT_EQ(snr_rec_newest(SNR_NRECS), nullptr);
    EXPECT_EQ(snr_rec_newest(-1), nullptr);
    snr_idx = saved_idx;
}

// With measurements off ("snr_meas_interval_hrs" index 0) the admin's wake-up ends the task's
// sleep, the task checks the interval again and sleeps on, opening no connection.
TEST(RxSnrTask, WakeUpWithMeasurementsOffOnlyRechecks) {
    int saved = snr_meas_interval_hrs;
    snr_meas_interval_hrs = 0;
    int id = create_task(snr_meas_task, "SNR_meas_task", nullptr, 30, TASK_NO_USER_LOG, 0);
    ASSERT_GT(id, 0);
    int saved_id = snr_meas_task_id;
    snr_meas_task_id = id;
    auto asleep = [&](const char *why) {
        return testutil::wait_for([&] {
            const task_t *t = TaskSlot(id);
            return t->sleeping && strcmp(t->reason, why) == 0;
        });
    };
    ASSERT_TRUE(asleep("TaskSleep"));  // the 20 s after the start
    snr_meas_wakeup();
    ASSERT_TRUE(asleep("SNR off"));
    timespec first = TaskSlot(id)->deadline;
    usleep(20000);
    snr_meas_wakeup();
    ASSERT_TRUE(testutil::wait_for([&] {
        const task_t *t = TaskSlot(id);
        return t->sleeping && t->deadline.tv_sec * 1000000000LL + t->deadline.tv_nsec >
                                  first.tv_sec * 1000000000LL + first.tv_nsec;
    }));
    EXPECT_STREQ(TaskSlot(id)->reason, "SNR off");
    for (conn_t &c : conns) EXPECT_FALSE(c.valid && c.internal_conn);
    TaskRemove(id);
    snr_meas_task_id = saved_id;
    snr_meas_interval_hrs = saved;
}

}  // namespace
