// The simulated FPGA through the server's own device operations.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "init/globals.h"
#include "tests/init/cfg_fixture.h"
#include "tests/support/core_test_util.h"
#include "zynq/clock.h"
#include "zynq/i2c.h"
#include "zynq/si5351.h"
#include "tests/spectrum_util.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/fpga.h"
#include "zynq/sim/scene.h"
#include "zynq/sim/si5351_sim.h"
#include "zynq/sim/sim_fpga.h"

namespace {
constexpr double ADC = 122880000.0;
constexpr double P48 = 281474976710656.0;

struct ZynqSimSimFpga : testing::Test {
    testutil::TempRoot root;
    SimFpga *f = nullptr;
    void start(const std::string &settings = "", const std::string &scene = "") {
        si5351_sim_reset();  // an unprogrammed synthesiser: the nominal clock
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
    log_test_reset();
    root.write("/sim/scene.json", R"({"signals": [)");
    ASSERT_TRUE(testutil::wait_for([&] { return poll(), coretest::ring_count("scene.json: ") > 0; }, 3000));
    EXPECT_EQ(sim_fpga_state(f).scene_loads, loads);
    EXPECT_EQ(sim_fpga_state(f).scene_sources, 2);
}

TEST_F(ZynqSimSimFpga, BitstreamNoted) {
    root.write("/dev/xdevcfg", "sondrel_vhf simulated bitstream\n");
    start();
    EXPECT_EQ(sim_fpga_state(f).bitstream, "sondrel_vhf simulated bitstream");
}

namespace {
// Noise density of the scene in receiver units^2 per Hz, from the S-meter's scale.
double density(double dbm_per_khz) { return std::pow(10.0, (dbm_per_khz + 13) / 10) / 1.4904801e-08 / 1000; }

// One capture of 8192 waterfall samples at `zoom`, the down-converter at f0.
std::vector<std::complex<float>> capture(int zoom, double f0) {
    static int16_t raw[8192 * 2];
    u16 decim = (u16) (1 << std::max(zoom - 1, 0));
    EXPECT_EQ(fpga_wf_params(0, decim, (u64) (f0 / ADC * P48)), 0);
    EXPECT_EQ(fpga_wf_start(0), 0);
    memset(raw, 0, sizeof raw);
    fpga_wf_read(0, raw, sizeof raw);
    return wf_samples(std::vector<int16_t>(raw, raw + 16384));
}
}  // namespace

// The waterfall keeps its noise at the scene's level in every zoom, as the FPGA's
// decimators scale it, and a weak carrier shows in every zoom.
TEST_F(ZynqSimSimFpga, WaterfallNoiseHoldsItsLevelInEveryZoom) {
    start("", R"({"noise_dbm": -125, "signals": [{"kind": "carrier", "freq_khz": 7005, "dbm": -110}]})");
    // Waterfall units: twice the receiver's units, the noise over the whole ADC band.
    const double want_rms = 2 * std::sqrt(density(-125) * ADC);
    for (int zoom = 0; zoom <= 14; zoom++) {
        double fs = ADC / (1 << std::max(zoom - 1, 0));
        // The carrier an eighth of the capture rate above the down-converter, on a bin.
        double f0 = std::max(0.0, 7005e3 - fs / 8);
        int captures = zoom <= 1 ? 32 : zoom == 2 ? 4 : 1;
        std::vector<double> avg(8192);
        int zeros = 0, n = 0;
        for (int c = 0; c < captures; c++) {
            auto x = capture(zoom, f0);
            fftwf_complex *b = reinterpret_cast<fftwf_complex *>(x.data());
            for (auto v : x) {
                zeros += v == std::complex<float>(0, 0);
                n++;
            }
            fftwf_plan p = fftwf_plan_dft_1d(8192, b, b, FFTW_FORWARD, FFTW_ESTIMATE);
            fftwf_execute(p);
            fftwf_destroy_plan(p);
            for (int k = 0; k < 8192; k++) avg[k] += std::norm(x[k]) / captures;
        }
        // The noise's mean power by Parseval, leaving out the carrier's bin and its neighbours.
        int kc = (int) std::lround((7005e3 - f0) / (fs / 8192));
        double pw = 0;
        for (int k = 0; k < 8192; k++)
            if (std::abs(k - kc) > 1) pw += avg[k];
        pw = pw / 8189 / 8192;
        EXPECT_NEAR(10 * std::log10(pw / (want_rms * want_rms)), 0, 1.0) << zoom;
        EXPECT_LT(zeros, n / 100) << zoom;
        // The displayed span (0 .. fs/4, or fs/2 at zoom 0): the carrier's bin against the median.
        int used = zoom == 0 ? 4096 : 2048;
        std::vector<double> span(avg.begin() + 2, avg.begin() + used);
        std::nth_element(span.begin(), span.begin() + span.size() / 2, span.end());
        ASSERT_LT(kc, used);
        EXPECT_GT(avg[kc] / span[span.size() / 2], 1.8) << zoom;
        printf("zoom %2d: noise %+.2f dB of the scene's level, %.2f %% zero samples, carrier %+.1f dB over the median bin\n",
               zoom, 10 * std::log10(pw / (want_rms * want_rms)), 100.0 * zeros / n,
               10 * std::log10(avg[kc] / span[span.size() / 2]));
    }
}

// A scene replaced a thousand times while receiver and waterfall channels render from it.
TEST_F(ZynqSimSimFpga, SceneReloadsWhileChannelsRender) {
    const char *a = R"({"noise_dbm": -120, "signals": [{"kind": "am", "freq_khz": 7010, "dbm": -60}, {"kind": "cw", "freq_khz": 7003, "dbm": -70}]})";
    const char *b = R"({"noise_dbm": -125, "signals": [{"kind": "nbfm", "freq_khz": 7001, "dbm": -60}, {"kind": "usb", "freq_khz": 7004, "dbm": -70}, {"kind": "carrier", "freq_khz": 7008}]})";
    start(R"({"rx_chans": 4})", a);
    for (int k = 0; k < 4; k++) fpga_rx_set_freq((u8) k, (u64) ((7000e3 + 2500 * k) / ADC * P48));
    EXPECT_EQ(fpga_cmd(FPGA_RX_START, 40), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread rx([&] {
        static u8 buf[512 * 4 * 8];
        while (!stop) {
            fpga_rx_read_t r{(u32) (uintptr_t) buf, sizeof buf, 0};
            fpga_cmd(FPGA_RX_READ, (uintptr_t) &r, buf);
            reads++;
            usleep(200);
        }
    });
    std::thread wf([&] {
        static int16_t raw[8192 * 2];
        for (int i = 0; !stop; i++) {
            int zoom = i % 3 == 0 ? 0 : 6;
            fpga_wf_params(1, (u16) (1 << std::max(zoom - 1, 0)), (u64) (7000e3 / ADC * P48));
            fpga_wf_start(1);
            fpga_wf_read_t q{1, (u32) (uintptr_t) raw, sizeof raw, 0};
            fpga_cmd(FPGA_WF_READ, (uintptr_t) &q, raw);
            reads++;
        }
    });
    int before = sim_fpga_state(f).scene_loads;
    for (int i = 0; i < 1000; i++) {
        root.write("/sim/scene.json", i % 2 ? a : b);
        sim_fpga_reload_scene(f);
    }
    stop = true;
    rx.join();
    wf.join();
    // The readers also reload when they see the file change, so at least the explicit ones.
    EXPECT_GE(sim_fpga_state(f).scene_loads, before + 1000);
    EXPECT_EQ(sim_fpga_state(f).scene_sources, 2);
    EXPECT_GT(reads.load(), 10);
}

// The clock the board code programs into the synthesiser is the clock the FPGA runs on:
// with GPS correction on, the loop pulls a 2 ppm fast clock in and keeps it there.
class ZynqSimSimFpgaClock : public CfgTest {
  protected:
    SimFpga *f = nullptr;
    void TearDown() override {
        clock_set_synth(nullptr);
        fpga_dev_install(nullptr);
        if (f) sim_fpga_destroy(f);
        si5351_sim_reset();
        CfgTest::TearDown();
        adc_clock_init();
    }
};

TEST_F(ZynqSimSimFpgaClock, GpsCorrectionConvergesAndStaysBounded) {
    load("{}", R"({"gps_corr": true})");
    root.write("/sim/answers/fw_printenv", "0\n24576000\n");
    root.write("/sim/fpga.json", R"({"adc_ppm": 2})");
    si5351_sim_reset();
    LinuxInterface iface(0, 0x60);
    Si5351 si(0x60, &iface);
    ASSERT_TRUE(si.init(SI5351_CRYSTAL_LOAD_8PF, 24576000, 0));
    ASSERT_EQ(si.set_freq(12288000000ULL, SI5351_CLK0), 0);
    clock_set_synth(&si);
    adc_clock_init();
    clock_corr_reset();
    f = sim_fpga_create(ADC);
    auto err_ppb = [&] { return (sim_fpga_state(f).adc_clock / ADC - 1) * 1e9; };
    EXPECT_NEAR(err_ppb(), 2000, 1);  // uncorrected: the reference's error
    double t = 1797552000;  // 2026-12-18 00:00:00 UTC
    double worst_late = 0;
    int max_corr = 0;
    for (int n = 0; n < 3600; n++) {
        // What the FPGA counts between two pulses: its clock, as the synthesiser makes it.
        clock_gps_measure((u64) std::llround(sim_fpga_state(f).adc_clock), t + n);
        int corr = si.get_correction(SI5351_PLL_INPUT_XO);
        max_corr = std::max(max_corr, std::abs(corr));
        if (n >= 1800) worst_late = std::max(worst_late, std::fabs(err_ppb()));
        if (n + 1 == 10 || n + 1 == 30 || n + 1 == 60 || n + 1 == 120 || n + 1 == 300 || n + 1 == 600 || n + 1 == 3600)
            printf("after %4d s: clock %+8.1f ppb, correction %+6d ppb, base %+8.1f ppb\n", n + 1, err_ppb(), corr,
                   (clk.adc_clock_base / ADC - 1) * 1e9);
    }
    EXPECT_LT(worst_late, 100);     // converged: within 0.1 ppm over the second half hour
    EXPECT_LT(max_corr, 20000);     // bounded: never beyond 20 ppm
    EXPECT_NEAR(clk.adc_clock_base, sim_fpga_state(f).adc_clock, ADC * 1e-7);
}

// Waterfall samples to 16 bits, in vectors: the same as rounding each to the nearest even
// integer and clamping, at every position of a vector.
TEST(ZynqSimWfSamples, RoundedToEvenAndClampedToSixteenBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::pair<float, int> cases[] = {
        {0.0f, 0},          {-0.0f, 0},          {0.5f, 0},           {1.5f, 2},         {2.5f, 2},
        {-0.5f, 0},         {-1.5f, -2},         {-2.5f, -2},         {0.49999997f, 0},  {1234.7f, 1235},
        {32766.5f, 32766},  {32767.0f, 32767},   {32767.2f, 32767},   {40000.0f, 32767}, {inf, 32767},
        {-32767.5f, -32768}, {-32768.0f, -32768}, {-1e9f, -32768},     {-inf, -32768},    {nan, -32768},
        {-32767.4f, -32767}, {17.25f, 17},       {-17.75f, -18},      {3e-8f, 0}};
    const int n = (int) (sizeof cases / sizeof cases[0]);
    for (int shift = 0; shift < 9; shift++) {  // each case at every lane of a vector and in the tail
        std::vector<float> in(shift, 0.0f);
        for (auto &c : cases) in.push_back(c.first);
        std::vector<int16_t> out(in.size(), 99);
        sim_wf_to_s16(in.data(), (int) in.size(), out.data());
        for (int i = 0; i < n; i++) EXPECT_EQ(out[shift + i], cases[i].second) << cases[i].first << " at " << shift + i;
    }
}
