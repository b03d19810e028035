// The data pump: conversion, ring advance, wake-ups, and the pump on the simulated FPGA.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "rx/conn.h"
#include "rx/data_pump.h"
#include "zynq/clock.h"
#include "support/task.h"
#include "tests/spectrum_util.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/fpga.h"
#include "zynq/sim/sim_fpga.h"

namespace {
struct RxDataPumpRing : testing::Test {
    int saved_rx_chans = rx_chans, saved_nrx = nrx_samps, saved_decim = rx_decim;
    void SetUp() override {
        for (auto &d : rx_dpump) {
            d.wr_pos = 0;
            d.rd_pos = 0;
        }
        memset(&dpump, 0, sizeof dpump);
        memset((void *) rx_channels, 0, sizeof rx_channels);
        nrx_samps = 512;
    }
    void TearDown() override {
        fpga_dev_install(nullptr);
        memset((void *) rx_channels, 0, sizeof rx_channels);
        rx_chans = saved_rx_chans;
        nrx_samps = saved_nrx;
        rx_decim = saved_decim;
    }
};

// A device that fills each block with I = (k + 1) x 32768 and Q = n for channel k, sample n.
struct PatternDevice : TestFpgaDevice {
    PatternDevice() {
        answer = [](const FpgaCall &c, uintptr_t arg, void *data) {
            if (c.req != FPGA_RX_READ) return 0;
            auto *r = (fpga_rx_read_t *) arg;
            int nch = rx_chans;
            s32 *p = (s32 *) data;
            for (u32 i = 0; i < r->wanted / 8; i++) {
                int n = (int) i / nch, k = (int) i % nch;
                p[2 * i] = (k + 1) * 32768;
                p[2 * i + 1] = n;
            }
            r->delivered = r->wanted;
            return 0;
        };
    }
};
}  // namespace

TEST(RxDataPumpConvert, ScaleOffsetAndLayout) {
    struct Case {
        s32 raw;
        double want;  // before the offset
    } cases[] = {{32768, 1.0}, {-2147483647 - 1, -65536.0}, {0, 0.0}, {-32768, -1.0}, {1, 1.0 / 32768}, {2147483647, 65536.0}};
    const float dci = -0.02f, dcq = 0.25f;
    // Three channels, three samples (an odd count exercises the remainder path).
    const int nch = 3, ns = 3;
    s32 raw[ns * nch * 2];
    for (int n = 0; n < ns; n++)
        for (int k = 0; k < nch; k++) {
            raw[(n * nch + k) * 2] = cases[(n + k) % 6].raw;
            raw[(n * nch + k) * 2 + 1] = cases[(n + 2 * k + 1) % 6].raw;
        }
    iq_f32_t out[nch][ns];
    iq_f32_t *dst[nch] = {out[0], out[1], out[2]};
    data_pump_convert(raw, ns, nch, dst, dci, dcq);
    for (int n = 0; n < ns; n++)
        for (int k = 0; k < nch; k++) {
            double wi = cases[(n + k) % 6].want + dci, wq = cases[(n + 2 * k + 1) % 6].want + dcq;
            EXPECT_NEAR(out[k][n].re, wi, std::fabs(wi) * 1e-7 + 1e-7) << n << " " << k;
            EXPECT_NEAR(out[k][n].im, wq, std::fabs(wq) * 1e-7 + 1e-7) << n << " " << k;
        }
    EXPECT_FLOAT_EQ(out[0][0].re, 1.0f - 0.02f);      // 32768
    EXPECT_FLOAT_EQ(out[1][0].re, -65536.0f - 0.02f);  // -2^31
}

TEST_F(RxDataPumpRing, OnlyStreamingRingsAdvance) {
    PatternDevice dev;
    FpgaDeviceScope scope(&dev);
    rx_chans = 3;
    rx_channels[0].streaming = 1;
    rx_channels[2].streaming = 1;
    for (int i = 0; i < 5; i++) data_pump_pass();
    EXPECT_EQ(rx_dpump[0].wr_pos.load(), 5);
    EXPECT_EQ(rx_dpump[1].wr_pos.load(), 0);
    EXPECT_EQ(rx_dpump[2].wr_pos.load(), 5);
    EXPECT_EQ(dpump.hist[0], 5u);
    for (int fill = 1; fill <= 5; fill++) EXPECT_EQ(dpump.in_hist[fill], 2u) << fill;  // two rings, each fill once
    // Every channel is converted, streaming or not, into its current slot.
    for (int k = 0; k < 3; k++) {
        int slot = k == 1 ? 0 : 4;
        EXPECT_FLOAT_EQ(rx_dpump[k].in_samps[slot][7].re, (float) (k + 1) + DC_offset_I);
        EXPECT_FLOAT_EQ(rx_dpump[k].in_samps[slot][7].im, 7 * 3.0517578125e-05f + DC_offset_Q);
    }

    // A reader 127 slots behind gives fill 127; lapped, the ring reads as empty.
    memset(dpump.in_hist, 0, sizeof dpump.in_hist);
    rx_dpump[0].wr_pos = 0;
    rx_dpump[0].rd_pos = 2;
    rx_channels[2].streaming = 0;
    data_pump_pass();
    EXPECT_EQ(dpump.in_hist[127], 1u);
    rx_dpump[0].rd_pos = 2;
    data_pump_pass();  // wr 1 -> 2
    EXPECT_EQ(dpump.in_hist[0], 1u);

    // A reset request clears both histograms and is not counted.
    dpump.hist_reset = 1;
    data_pump_pass();
    EXPECT_EQ(dpump.hist[0], 0u);
    EXPECT_EQ(dpump.in_hist[0], 0u);
    EXPECT_EQ(dpump.hist_reset, 0);
    data_pump_pass();
    EXPECT_EQ(dpump.hist[0], 1u);
}

TEST_F(RxDataPumpRing, NoChannelsStillReadsAndCounts) {
    TestFpgaDevice dev;
    FpgaDeviceScope scope(&dev);
    rx_chans = 0;
    data_pump_pass();
    ASSERT_EQ(dev.calls.size(), 1u);
    fpga_rx_read_t r;
    memcpy(&r, dev.calls[0].rec.data(), sizeof r);
    EXPECT_EQ((u32) r.wanted, 0u);
    EXPECT_EQ(dpump.hist[0], 1u);
}

namespace {
std::atomic<int> wakes[2];
std::atomic<bool> sleepers_stop;
void sleeper(void *param) {
    int i = (int) (intptr_t) param;
    for (;;) {
        TaskSleep("check pointers", 0);
        if (sleepers_stop) return;
        wakes[i]++;
    }
}
}  // namespace

TEST_F(RxDataPumpRing, OnlyEnabledChannelsAreWoken) {
    PatternDevice dev;
    FpgaDeviceScope scope(&dev);
    rx_chans = 3;
    static conn_t c[3];
    int ids[2];
    sleepers_stop = false;
    for (int i = 0; i < 2; i++) {
        wakes[i] = 0;
        ids[i] = create_task(sleeper, "pump_test", (void *) (intptr_t) i, 50, 0, 0);
        c[i].task_func = sleeper;
        c[i].task_id = ids[i];
        rx_channels[i].conn = &c[i];
    }
    rx_channels[0].enabled = 1;  // channel 1 has a task but is not enabled
    rx_channels[2].enabled = 1;  // channel 2 is enabled but has no connection
    // A wake-up reaches only a sleeping task, so passes repeat until it lands.
    ASSERT_TRUE(testutil::wait_for([&] {
        data_pump_pass();
        return wakes[0] >= 3;
    }));
    EXPECT_EQ(wakes[1].load(), 0);
    // Channel 1's task was there to be woken all along: enabling the channel wakes it.
    rx_channels[1].enabled = 1;
    ASSERT_TRUE(testutil::wait_for([&] {
        data_pump_pass();
        return wakes[1] >= 1;
    }));
    sleepers_stop = true;
    for (int id : ids)
        ASSERT_TRUE(testutil::wait_for([&] {
            TaskWakeup(id, 0, 0);
            return !TaskIsInUse(id);
        }));
}

namespace {
struct RxDataPumpSim : RxDataPumpRing {
    testutil::TempRoot root;
    SimFpga *f = nullptr;
    void start(const std::string &scene) {
        root.write("/sim/scene.json", scene);
        f = sim_fpga_create(122880000.0);
        fpga_dev_install(sim_fpga_device(f));
        fpga_dev_open();
        rx_chans = (int) (fpga_signature() & 0xf);
        rx_decim = 10240;  // 12 kHz
        fpga_rx_start();
    }
    void TearDown() override {
        RxDataPumpRing::TearDown();
        if (f) sim_fpga_destroy(f);
    }
};
// Its pace is held to a real-time limit: it runs alone, after the rest.
struct RxDataPumpSimTimed : RxDataPumpSim {};
}  // namespace

TEST_F(RxDataPumpSimTimed, BlocksPerSecondAtTwelveKilohertz) {
    start(R"({"signals": []})");
    for (int k = 0; k < rx_chans; k++) rx_channels[k].streaming = 1;
    data_pump_pass();  // in step with the stream
    const int N = 60;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<double> end(N);
    for (int i = 0; i < N; i++) {
        data_pump_pass();
        end[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The pace is the median slope between passes at least half the run apart: one late
    // wake-up (at the start, say) moves a few of them, not the median.
    std::vector<double> slopes;
    for (int i = 0; i < N; i++)
        for (int j = i + N / 2; j < N; j++) slopes.push_back((end[j] - end[i]) / (j - i));
    std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
    double rate = 1 / slopes[slopes.size() / 2];
    EXPECT_NEAR(rate, 12000.0 / 512, 12000.0 / 512 * 0.01) << "over " << end[N - 1] << " s";
    for (int k = 0; k < rx_chans; k++) EXPECT_EQ(rx_dpump[k].wr_pos.load(), N + 1);
    EXPECT_EQ(sim_fpga_state(f).rx_rows_lost, 0u);
}

TEST_F(RxDataPumpSim, TunedCarrierAppearsAtItsBasebandFrequency) {
    start(R"({"noise_dbm": -135, "signals": [{"kind": "carrier", "freq_khz": 7030, "dbm": -60},
              {"kind": "carrier", "freq_khz": 14100, "dbm": -70}]})");
    const double adc = 122880000.0, P48 = 281474976710656.0;
    struct Tune {
        int ch;
        double f_hz, want_hz, dbm;
    } tunes[] = {{0, 7029e3, 1000, -60}, {1, 7031.5e3, -1500, -60}, {3, 14097.25e3, 2750, -70}};
    for (const Tune &t : tunes) fpga_rx_set_freq((u8) t.ch, (u64) std::llround(t.f_hz / adc * P48));
    for (int k = 0; k < rx_chans; k++) rx_channels[k].streaming = 1;
    const int blocks = 8;
    data_pump_pass();  // the block that was already on its way when tuning
    int first = rx_dpump[0].wr_pos.load();
    for (int i = 0; i < blocks; i++) data_pump_pass();
    auto collect = [&](int ch) {
        std::vector<std::complex<float>> x;
        for (int b = 0; b < blocks; b++)
            for (int n = 0; n < 512; n++) {
                iq_f32_t s = rx_dpump[ch].in_samps[(first + b) % N_DPBUF][n];
                x.push_back({s.re, s.im});
            }
        return x;
    };
    for (const Tune &t : tunes) {
        auto s = testspec::spectrum(collect(t.ch), 12000);
        EXPECT_NEAR(s.freq(s.peak()), t.want_hz, s.bin_hz()) << t.ch;
        // The channel droops as the FPGA's decimator does; the audio filter's curve undoes it.
        double c = std::fabs(t.want_hz) / 12000, sn = std::sin(M_PI * c) / (M_PI * c);
        double curve = 1 / std::pow(sn, 5) - 1.9134 * std::exp((c - 0.5) * 45.625);
        double dbm = 10 * std::log10(s.tone(t.want_hz) * curve * curve * 1.4904801e-08) - 13;
        EXPECT_NEAR(dbm, t.dbm, 0.5) << t.ch;
    }
    // The board's DC offset and the pump's correction cancel; an untuned channel hears noise.
    auto x = collect(2);
    std::complex<double> mean = 0;
    double pw = 0;
    for (auto v : x) {
        mean += std::complex<double>(v);
        pw += std::norm(v);
    }
    mean /= (double) x.size();
    EXPECT_LT(std::abs(mean), 0.05);
    EXPECT_LT(10 * std::log10(pw / x.size() * 1.4904801e-08) - 13, -110);
}

namespace {
// Each block is stamped with the ADC tick of its first sample: consecutive blocks one block of
// ADC cycles apart, the counter wrapping at 48 bits as the FPGA's does; the audio's GPS time of
// a block follows from the tick, the reference (set at the first pass from the system clock)
// and the clock.
TEST_F(RxDataPumpRing, BlocksCarryTheirAdcTicks) {
    PatternDevice dev;
    FpgaDeviceScope scope(&dev);
    rx_chans = 2;
    rx_decim = 5555;
    rx_channels[1].streaming = 1;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    data_pump_pass();
    EXPECT_TRUE(dpump.ref_set);
    double week = fmod((double) ts.tv_sec - 315964800.0, 604800.0);
    EXPECT_NEAR(dpump.ref_week_sec, week, 2.0);
    for (int i = 0; i < 4; i++) data_pump_pass();
    const u64 per = 512ULL * 5555;
    for (int i = 0; i < 5; i++) EXPECT_EQ(rx_dpump[1].ticks[i], dpump.ref_ticks + i * per) << i;
    const double R = 66.665e6;
    for (int i = 1; i < 5; i++)
        EXPECT_NEAR(data_pump_block_time(rx_dpump[1].ticks[i], R) - data_pump_block_time(rx_dpump[1].ticks[i - 1], R),
                    per / R, 1e-9);
    EXPECT_NEAR(data_pump_block_time(dpump.ref_ticks, R), fmod(dpump.ref_week_sec + 604799.9710731618, 604800), 1e-9);

    // Days later (the counter about to wrap at 48 bits) the stamps still advance by a block:
    // the reference has followed the blocks.
    double saved_base = clk.adc_clock_base;
    int saved_adj = clk.manual_adj;
    clk.adc_clock_base = R, clk.manual_adj = 0;
    u64 tick4 = rx_dpump[1].ticks[4];
    double t4 = data_pump_block_time(tick4, R);
    for (u64 t = dpump.ticks; t < DPUMP_TICK_MASK - (1ULL << 35); t += 1ULL << 35) {
        dpump.ticks = t;  // as if the blocks in between had come
        data_pump_pass();
    }
    EXPECT_NE(dpump.ref_ticks, rx_dpump[1].ticks[0]);
    rx_dpump[1].wr_pos = 5;
    dpump.ticks = DPUMP_TICK_MASK - 100;
    data_pump_pass();
    data_pump_pass();
    EXPECT_EQ(rx_dpump[1].ticks[6], per - 101);
    EXPECT_NEAR(data_pump_block_time(rx_dpump[1].ticks[6], R) - data_pump_block_time(rx_dpump[1].ticks[5], R), per / R, 1e-9);
    double elapsed = (double) (rx_dpump[1].ticks[5] - tick4) / R;
    double off = fmod(data_pump_block_time(rx_dpump[1].ticks[5], R) - t4 - elapsed + 2 * 604800, 604800);
    EXPECT_LT(std::min(off, 604800 - off), 1e-5);  // the week's wrap aside
    clk.adc_clock_base = saved_base, clk.manual_adj = saved_adj;
}
}  // namespace
