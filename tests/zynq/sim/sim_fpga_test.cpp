// The simulated FPGA through the server's own device operations.
#include <cmath>

#include "init/globals.h"
#include "tests/spectrum_util.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/fpga.h"
#include "zynq/sim/scene.h"
#include "zynq/sim/sim_fpga.h"

namespace {
constexpr double ADC = 122880000.0;
constexpr double P48 = 281474976710656.0;

struct ZynqSimSimFpga : testing::Test {
    testutil::TempRoot root;
    SimFpga *f = nullptr;
    void start(const std::string &settings = "", const std::string &scene = "") {
        root.write("/sim/.keep", "");
        if (!settings.empty()) root.write("/sim/fpga.json", settings);
        if (!scene.empty()) root.write("/sim/scene.json", scene);
        f = sim_fpga_create(ADC);
        fpga_dev_install(sim_fpga_device(f));
        fpga_dev_open();
    }
    void TearDown() override {
        fpga_dev_install(nullptr);
        if (f) sim_fpga_destroy(f);
    }
};

std::vector<std::complex<float>> wf_samples(const std::vector<int16_t> &raw) {
    std::vector<std::complex<float>> x(raw.size() / 2);
    for (size_t i = 0; i < x.size(); i++) x[i] = {(float) raw[2 * i], (float) raw[2 * i + 1]};
    return x;
}
}  // namespace

TEST_F(ZynqSimSimFpga, IdentityFromSettings) {
    start();
    EXPECT_EQ(fpga_signature(), 0x0208u);
    EXPECT_EQ(fpga_device_dna(), 0x5a5a0123456789abull);
    TearDown();
    start(R"({"rx_chans": 4, "wf_chans": 1, "dna": "0x1122334455667788", "gpio": 3})");
    EXPECT_EQ(fpga_signature(), 0x0104u);
    EXPECT_EQ(fpga_device_dna(), 0x1122334455667788ull);
    fpga_gpio_set_led(true);
    EXPECT_EQ(sim_fpga_state(f).gpio, 0x103u);
    rf_attn_set(-10);
    EXPECT_EQ(sim_fpga_state(f).attn_steps, 20u);
    TearDown();
    start("{not json");  // a bad settings file: the defaults
    EXPECT_EQ(fpga_signature(), 0x0208u);
}

TEST_F(ZynqSimSimFpga, PpsCountsTheClockWithItsError) {
    start(R"({"adc_ppm": 2.5})");
    EXPECT_EQ(fpga_pps_read(), 0u);  // not started
    fpga_pps_start();
    EXPECT_EQ(fpga_pps_read(), 0u);  // no pulse yet
    u64 ticks = 0;
    ASSERT_TRUE(testutil::wait_for([&] { return (ticks = fpga_pps_read()) != 0; }, 3500));
    EXPECT_EQ(ticks, (u64) std::llround(ADC * (1 + 2.5e-6)));
    EXPECT_EQ(fpga_pps_read(), 0u);  // each pulse is reported once
}

TEST_F(ZynqSimSimFpga, ReceiverDataArrivesInRealTimeInPartialReads) {
    start(R"({"rx_chans": 2})");
    EXPECT_EQ(fpga_cmd(FPGA_RX_START, 40), 0);  // 122.88 MHz / (40 x 256) = 12 kHz
    EXPECT_DOUBLE_EQ(sim_fpga_state(f).rx_rate, 12000.0);
    static u8 buf[512 * 2 * 8];
    fpga_rx_read_t rec{(u32) (uintptr_t) buf, sizeof buf, 0};
    ASSERT_EQ(fpga_cmd(FPGA_RX_READ, (uintptr_t) &rec, buf), 0);
    EXPECT_LT(rec.delivered, rec.wanted);  // a block takes 42.7 ms to come
    // Delivered bytes need not end on a sample: the rest continues where it stopped.
    u32 got = rec.delivered;
    while (got < sizeof buf) {
        fpga_rx_read_t r{(u32) (uintptr_t) (buf + got), (u32) sizeof buf - got, 0};
        ASSERT_EQ(fpga_cmd(FPGA_RX_READ, (uintptr_t) &r, buf + got), 0);
        EXPECT_LE(r.delivered, r.wanted);
        got += r.delivered;
        usleep(3000);
    }
    // A record whose address does not name the buffer is refused.
    fpga_rx_read_t bad{(u32) (uintptr_t) buf + 8, 16, 0};
    EXPECT_EQ(fpga_cmd(FPGA_RX_READ, (uintptr_t) &bad, buf), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(ZynqSimSimFpga, WaterfallShowsACarrierAtItsBin) {
    start("", R"({"noise_dbm": -130, "signals": [{"kind": "carrier", "freq_khz": 10000, "dbm": -50}]})");
    struct Case {
        int zoom;
        double start_hz;
    } cases[] = {{0, 0}, {4, 9e6}, {10, 9950e3}, {14, 9998.5e3}};
    static int16_t raw[8192 * 2];
    for (const Case &c : cases) {
        int shift = std::max(c.zoom - 1, 0);
        u16 decim = (u16) (1 << shift);
        double fs = ADC / decim;
        u64 pinc = (u64) (c.start_hz / ADC * P48);
        ASSERT_EQ(fpga_wf_params(1, decim, pinc), 0);
        ASSERT_EQ(fpga_wf_start(1), 0);
        memset(raw, 0, sizeof raw);
        fpga_wf_read(1, raw, sizeof raw);
        auto s = testspec::spectrum(wf_samples(std::vector<int16_t>(raw, raw + 16384)), fs);
        EXPECT_NEAR(s.freq(s.peak()), 10e6 - c.start_hz, s.bin_hz()) << c.zoom;
        // One unbroken capture: nearly all the power sits in the carrier's main lobe.
        double total = 0;
        for (double p : s.pwr) total += p;
        EXPECT_GT(s.tone(10e6 - c.start_hz) * 1.5 / total, 0.95) << c.zoom;
    }
    EXPECT_EQ(fpga_wf_start(2), -1);  // only two waterfall channels
}

TEST_F(ZynqSimSimFpga, SceneIsReadAgainWhenItChanges) {
    start("", R"({"signals": [{"kind": "carrier", "freq_khz": 1000}]})");
    EXPECT_EQ(sim_fpga_state(f).scene_sources, 1);
    int loads = sim_fpga_state(f).scene_loads;
    root.write("/sim/scene.json", R"({"signals": [{"kind": "carrier", "freq_khz": 1000}, {"kind": "cw", "freq_khz": 7030}]})");
    fpga_cmd(FPGA_RX_START, 40);
    static u8 buf[64];
    auto poll = [&] {
        fpga_rx_read_t r{(u32) (uintptr_t) buf, sizeof buf, 0};
        fpga_cmd(FPGA_RX_READ, (uintptr_t) &r, buf);
        return sim_fpga_state(f).scene_loads > loads;
    };
    ASSERT_TRUE(testutil::wait_for(poll, 3000));
    EXPECT_EQ(sim_fpga_state(f).scene_sources, 2);

    // A broken file keeps what was there.
    loads = sim_fpga_state(f).scene_loads;
    root.write("/sim/scene.json", R"({"signals": [)");
    usleep(1100000);
    poll();
    EXPECT_EQ(sim_fpga_state(f).scene_loads, loads);
    EXPECT_EQ(sim_fpga_state(f).scene_sources, 2);
}

TEST_F(ZynqSimSimFpga, BitstreamNoted) {
    root.write("/dev/xdevcfg", "sondrel_vhf simulated bitstream\n");
    start();
    EXPECT_EQ(sim_fpga_state(f).bitstream, "sondrel_vhf simulated bitstream");
}
