// ADC clock choice, PPS measurement windows and averaging, the correction schedule, the
// connection pushes and the synthesiser correction loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "support/pid.h"
#include "support/log.h"
#include "support/timer.h"
#include "tests/test_util.h"
#include "zynq/clock.h"
#include "zynq/i2c.h"
#include "zynq/si5351.h"
#include "zynq/sim/si5351_sim.h"

namespace {

// The clock reads its settings from the store: each case gives the two documents.
void use_config(const std::string &main_json, const std::string &admin_json = "{}") {
    // Both stores are emptied first so that no key of an earlier case survives into the new
    // documents. A failed ASSERT here leaves just this helper: the calling test runs on, with
    // stores that may be half loaded.
    cfg_reset_for_test(cfg);
    cfg_reset_for_test(adm);
    ASSERT_EQ(cfg_init(cfg, CFG_IN_MEMORY, main_json.c_str(), "sondrel.json"), 1);
    ASSERT_EQ(cfg_init(adm, CFG_IN_MEMORY, admin_json.c_str(), "admin.json"), 1);
}

// Substring search over the saved lines, so callers give a fragment. It cannot tell which step of
// a test wrote the line, so a text that an earlier step may have logged proves nothing about a
// later one.
bool log_has(const char *text) {
    for (int i = 0; i < N_LOG_SAVE && i < log_save_p->idx; i++)
        if (strstr(log_save_p->arr[i], text)) return true;
    return false;
}

// UNIX seconds of 2026-12-18 hh:mm:ss UTC.
double utc(int h, int m, int s) { return 1797552000.0 + h * 3600 + m * 60 + s; }

// One ppm of this is 122.88 Hz, so off_ppm(0.1) is 12.288 Hz rounded to 12 counts, 122880012, and
// off_ppm(50) is 122886144.
constexpr double NOM = 122880000.0;

// The clock, its connections, the settings and the synthesiser pointer are globals, so both ends
// of every case put them back to a known state. SetUp leaves adc_clock_init to the test, which can
// change settings or files first.
class ZynqClock : public ::testing::Test {
  protected:
    testutil::TempRoot root{true};

    void SetUp() override {
        use_config("{}");
        // The number on the second line comes back as clk.ref_clk when no external clock is set,
        // so it has to be in place before a test calls adc_clock_init.
        root.write("/sim/answers/fw_printenv", "0\n24576000\n");
        server_flags.airband = false;
        for (conn_t &c : conns) memset(&c, 0, sizeof(c));
        clock_set_synth(nullptr);
        log_save_init();
    }
    void TearDown() override {
        use_config("{}");
        // The synthesiser in the correction test is a local of the test body and is destroyed by
        // now, so the pointer goes before adc_clock_init runs again. The airband flag is also
        // cleared before that call because it selects the nominal rate.
        clock_set_synth(nullptr);
        for (conn_t &c : conns) memset(&c, 0, sizeof(c));
        server_flags.airband = false;
        adc_clock_init();
        cfg_reset_for_test(cfg);
        cfg_reset_for_test(adm);
    }
    // Measurement `ppm` off the current base (or nominal).
    static u64 off_ppm(double ppm, double from = NOM) { return (u64) llround(from * (1 + ppm * 1e-6)); }
};

TEST_F(ZynqClock, NominalChoiceAndSettings) {
    adc_clock_init();
    EXPECT_EQ(clk.adc_clk_nom, NOM);
    EXPECT_EQ(adc_clock_nom, NOM);
    EXPECT_EQ(clk.adc_clock_base, NOM);
    EXPECT_EQ(clk.adc_clk_corr, ADC_CLK_CORR_CONTINUOUS);
    EXPECT_FALSE(clk.ext_ADC_clk);
    EXPECT_EQ(clk.ext_ADC_freq, 0);
    EXPECT_EQ(clk.ref_clk, 24576000);
    EXPECT_FALSE(clk.clk_debug);
    EXPECT_TRUE(log_has("ADC_CLOCK: 122.880000 MHz \n"));

    use_config("{\"ADC_clk2_corr\":3,\"ext_ADC_clk\":true,\"ext_ADC_freq\":10000000}", "{\"narrowband\":true}");
    // An empty file is enough to turn the debug flag on, and it takes effect at the next
    // adc_clock_init.
    root.write("/root/config/clk.debug", "");
    adc_clock_init();
    EXPECT_EQ(clk.adc_clk_nom, 61440000.0);
    EXPECT_EQ(clk.adc_clk_corr, 3);
    EXPECT_TRUE(clk.ext_ADC_clk);
    EXPECT_EQ(clk.ext_ADC_freq, 10000000);
    // With the external clock enabled its configured frequency replaces the 24576000 read from the
    // boot environment.
    EXPECT_EQ(clk.ref_clk, 10000000);
    EXPECT_TRUE(clk.clk_debug);
    EXPECT_TRUE(log_has("ADC_CLOCK: 61.440000 MHz (ext clk connector)"));

    server_flags.airband = true;  // wins over narrowband
    adc_clock_init();
    EXPECT_EQ(clk.adc_clk_nom, 100761600.0);
    EXPECT_EQ(adc_clock_nom, 100761600.0);
}

TEST_F(ZynqClock, DisabledModeKeepsNominalPlusManual) {
    use_config("{\"ADC_clk2_corr\":0}");
    adc_clock_init();
    conns[3].valid = 1;
    conn_adc_clock_init(&conns[3]);
    EXPECT_EQ(conns[3].adc_clock, NOM);
    EXPECT_EQ(conns[3].adc_clock_valid, 1);
    // The offset is in Hz and reaches a connection at once, without waiting for a measurement.
    adc_clock_set_manual_adj(50);
    EXPECT_EQ(conns[3].adc_clock, NOM + 50);
    // Mode 0 still records the ticks and the fix time, but the 12 Hz difference must not move the
    // base: the system clock stays at nominal plus 50.
    clock_gps_measure(off_ppm(0.1), utc(12, 0, 0));
    EXPECT_EQ(clk.is_corr, 0);
    EXPECT_EQ(clk.adc_gps_clk_corrections, 0);
    EXPECT_EQ(clk.pps_ticks, off_ppm(0.1));
    EXPECT_EQ(clk.gps_fix_time, utc(12, 0, 0));
    EXPECT_EQ(adc_clock_system(), NOM + 50);
    EXPECT_EQ(conns[3].adc_clock, NOM + 50);
}

TEST_F(ZynqClock, AcceptanceWindows) {
    adc_clock_init();
    // Nothing changed the clock yet: 100 ppm window.
    clock_gps_measure(off_ppm(150), utc(12, 0, 1));
    EXPECT_EQ(clk.bad_count, 1);
    EXPECT_EQ(clk.adc_clock_base, NOM);
    EXPECT_EQ(clk.pps_ticks, off_ppm(150));  // stored even when rejected
    clock_gps_measure(off_ppm(50), utc(12, 0, 2));
    EXPECT_EQ(clk.bad_count, 0);
    EXPECT_EQ(clk.clk_avg, (double) off_ppm(50));  // first average is the measurement
    EXPECT_EQ(clk.adc_clock_base, (double) off_ppm(50));
    EXPECT_EQ(adc_clock_system(), (double) off_ppm(50));

    // Now 1 ppm: a 2 ppm jump is refused nine times, then taken through the wide window.
    double base = clk.adc_clock_base;
    // The base is 122886144 here, so 2 ppm is about 246 Hz and the jump is 122886390. The tenth
    // try is averaged in with weight 1/32, which moves the base by 246 / 32 = 7.6875 Hz rather
    // than the whole way.
    u64 jump = off_ppm(2, base);
    for (int i = 1; i <= 9; i++) {
        clock_gps_measure(jump, utc(12, 0, 2 + i));
        EXPECT_EQ(clk.bad_count, i);
        EXPECT_EQ(clk.adc_clock_base, base);
    }
    clock_gps_measure(jump, utc(12, 0, 12));
    EXPECT_EQ(clk.bad_count, 0);
    EXPECT_DOUBLE_EQ(clk.adc_clock_base, ((double) jump + 31 * base) / 32);
    // Counts the two accepted measurements, not the ten refused ones.
    EXPECT_EQ(clk.adc_gps_clk_corrections, 2);
}

TEST_F(ZynqClock, ManualAdjustmentNarrowsFirstWindow) {
    adc_clock_init();
    adc_clock_set_manual_adj(20);
    EXPECT_EQ(adc_clock_system(), NOM + 20);
    // On an untouched clock 2 ppm would pass the 100 ppm window. A manual change of just 20 Hz,
    // about 0.16 ppm, is enough to bring in the 1 ppm window.
    clock_gps_measure(off_ppm(2), utc(12, 0, 0));
    EXPECT_EQ(clk.bad_count, 1);
    clock_gps_measure(off_ppm(0.5), utc(12, 0, 1));
    EXPECT_EQ(clk.bad_count, 0);
    EXPECT_EQ(clk.manual_adj, 0);  // cleared by the accepted measurement
    EXPECT_EQ(adc_clock_system(), (double) off_ppm(0.5));
}

TEST_F(ZynqClock, AveragingOnPpsSeries) {
    adc_clock_init();
    // A clock 3.2 ppm fast with +-1 Hz of count jitter.
    const double truth = NOM * (1 + 3.2e-6);
    double avg = 0;
    u32 seed = 1;
    for (int n = 0; n < 400; n++) {
        // A fixed seed with wrapping 32-bit arithmetic gives the same jitter on every run.
        seed = seed * 1103515245 + 12345;
        // The remainder is 0, 1 or 2. Subtracting a double gives -1, 0 or 1, where an unsigned
        // subtraction would wrap for 0.
        double jitter = ((seed >> 16) % 3) - 1.0;
        u64 ticks = (u64) llround(truth + jitter);
        clock_gps_measure(ticks, utc(13, n / 60, n % 60));
        // Zero marks that there is no average yet, so the first measurement is taken whole. After
        // that the model must use the same 1/32 weight as the clock, since every later comparison
        // builds on this value.
        avg = avg == 0 ? (double) ticks : ((double) ticks + 31 * avg) / 32;
        ASSERT_EQ(clk.bad_count, 0) << n;
        ASSERT_DOUBLE_EQ(clk.clk_avg, avg) << n;
    }
    EXPECT_EQ(clk.adc_gps_clk_corrections, 400);
    EXPECT_NEAR(adc_clock_system(), truth, 1.0);
}

TEST_F(ZynqClock, PeriodicSchedule) {
    // Neighbouring rows bracket the limits of a mode: mode 3 refuses 34:50 and takes 39:51, and
    // mode 2 refuses 33:51 but takes 33:52. Other rows have a late second in a minute that is not
    // due, such as 34:55 in mode 2.
    struct {
        int mode, min, sec;
        bool applied;
    } cases[] = {
        {3, 34, 55, true}, {3, 35, 10, false}, {3, 34, 50, false}, {3, 39, 51, true},
        {2, 33, 52, true}, {2, 33, 51, false}, {2, 34, 55, false},
        {4, 44, 51, true}, {4, 45, 59, false}, {5, 29, 53, true}, {5, 59, 52, false},
        {6, 34, 55, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at 12:" << c.min << ":" << c.sec);
        use_config("{\"ADC_clk2_corr\":" + std::to_string(c.mode) + "}");
        // Starts the count of initial corrections afresh, so each row gets its own six before the
        // schedule decides.
        adc_clock_init();
        conns[1].valid = 1;
        conns[1].adc_clock_valid = 1;
        // The first six are applied whatever the time (initial temperature settling).
        for (int i = 0; i < 6; i++) {
            clock_gps_measure(off_ppm(0.1), utc(12, 10, i));
            EXPECT_EQ(clk.is_corr, 1);
        }
        // Zero cannot be a real clock, so any other value afterwards shows that the seventh
        // measurement was pushed.
        conns[1].adc_clock = 0;
        clock_gps_measure(off_ppm(0.1), utc(12, c.min, c.sec));
        EXPECT_EQ(clk.is_corr, c.applied ? 1 : 0);
        EXPECT_EQ(conns[1].adc_clock, c.applied ? clk.adc_clock_base : 0.0);
    }
}

TEST_F(ZynqClock, ContinuousPushesAtMostEveryTenSeconds) {
    root.write("/root/config/clk.debug", "");
    adc_clock_init();
    conns[2].valid = 1;  // no clock yet: pushed on the first acceptance only
    conns[5].valid = 1;
    conns[5].adc_clock_valid = 1;
    // Puts the last push 11 s into the past, so a push is due now without the test having to wait.
    // It follows adc_clock_init so that the initialisation cannot overwrite it.
    clk.last_push = timer_sec() - 11;
    clock_gps_measure(off_ppm(1), utc(12, 0, 0));
    EXPECT_EQ(clk.is_corr, 1);
    EXPECT_EQ(conns[2].adc_clock, clk.adc_clock_base);
    EXPECT_EQ(conns[5].adc_clock, clk.adc_clock_base);
    EXPECT_TRUE(log_has("CONN 2 5"));
    EXPECT_TRUE(log_has("APPLY clk="));

    conns[2].adc_clock = conns[5].adc_clock = 0;
    clock_gps_measure(off_ppm(1.2), utc(12, 0, 1));  // within 10 s of the push
    // Accepting a correction and pushing it are separate: the base follows this measurement
    // although the connections are not told.
    EXPECT_EQ(clk.is_corr, 1);
    EXPECT_EQ(conns[5].adc_clock, 0.0);

    clk.last_push = timer_sec() - 11;
    clock_gps_measure(off_ppm(1.2), utc(12, 0, 2));
    // Slot 2 did receive a clock from the first push, but adc_clock_valid, which the test sets for
    // slot 5 alone, is what later pushes go by.
    EXPECT_EQ(conns[2].adc_clock, 0.0);  // later pushes go only to clocked connections
    EXPECT_EQ(conns[5].adc_clock, clk.adc_clock_base);
    EXPECT_TRUE(log_has("CLK CORR "));
}

TEST_F(ZynqClock, SynthesiserCorrectionLoop) {
    si5351_sim_reset();
    LinuxInterface iface(0, 0x60);
    Si5351 si(0x60, &iface);
    ASSERT_TRUE(si.init(SI5351_CRYSTAL_LOAD_8PF, 24576000, 0));
    // The library counts in hundredths of a hertz, so this is 122.88 MHz. The PLL runs at six
    // times that, 737.28 MHz, which is the 73728000000 checked at the end.
    ASSERT_EQ(si.set_freq(12288000000ULL, SI5351_CLK0), 0);
    clock_set_synth(&si);
    use_config("{}", "{\"gps_corr\":true}");
    adc_clock_init();
    // Restarts the controller's history and its count of inputs, so that its first step falls on n
    // = 0 like the reference below.
    clock_corr_reset();

    // Reference: the PID in positional form, run on every fourth input from the first.
    double sum = 0, prev = 0, want = 0;
    int applied = 0;
    for (int n = 0; n < 13; n++) {
        // The ticks are scripted and do not react to the correction. Falling by 0.05 ppm a step,
        // they end at 1.4 ppm, less than 1 ppm from the lagging average, so none is refused.
        u64 ticks = off_ppm(2.0 - 0.05 * n);
        clock_gps_measure(ticks, utc(12, 1, n));
        ASSERT_EQ(clk.bad_count, 0) << n << " " << clk.adc_clk_corrections;
        // The error is in parts per billion. At n = 0 the count is 246 Hz high, which gives
        // 2001.95, and the three gains add up to 1.56 on the first step, so about 3123 is wanted.
        float e = (float) ((clk.clk_avg - NOM) * 1e6 / NOM * 1000);
        if (n % 4 == 0) {
            sum += e;
            want = 1.4 * e + 0.15 * sum + 0.01 * (e - prev);
            prev = e;
            applied++;
        }
        // Between steps the synthesiser must hold the last value, so this is checked on every
        // input. The tolerance of 1 covers rounding where the fraction is cut off.
        EXPECT_NEAR(si.get_correction(SI5351_PLL_INPUT_XO), (int) want, 1) << n;
    }
    EXPECT_EQ(applied, 4);
    EXPECT_GT(si.get_correction(SI5351_PLL_INPUT_XO), 1000);  // about 2 ppm fast, in ppb

    // Without "gps_corr" the next measurement returns the synthesiser to 0.
    use_config("{}");
    // No adc_clock_init comes in between, so "gps_corr" has to be read at measurement time. The
    // measurement is taken from the current base to stay inside the 1 ppm window.
    clock_gps_measure(off_ppm(0.1, clk.adc_clock_base), utc(12, 2, 0));
    EXPECT_EQ(si.get_correction(SI5351_PLL_INPUT_XO), 0);
    EXPECT_NEAR((double) si.plla_freq, 73728000000.0, 1);
}

TEST_F(ZynqClock, DebugLinesForRejectsAndDisabled) {
    root.write("/root/config/clk.debug", "");
    adc_clock_init();
    clock_gps_measure(off_ppm(300), utc(12, 0, 0));
    EXPECT_TRUE(log_has("CLK BAD    1 offHz"));
    use_config("{\"ADC_clk2_corr\":0}");
    adc_clock_init();
    clock_gps_measure(off_ppm(0), utc(12, 0, 0));
    EXPECT_TRUE(log_has("CLK CORR DISABLED"));
    adc_clock_set_manual_adj(7);
    // 7 Hz on 122.88 MHz shows in the sixth decimal, 122.880007.
    EXPECT_TRUE(log_has("adc_clock_system() base=122.880000 man_adj=7 clk=122.880007(0)"));
}

}  // namespace
