// Waterfall commands: zoom and pan limits, speeds, windows, interpolation, the automatic
// range and the bad-command log.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "tests/zynq/fpga_test_device.h"

namespace {
// Present, but no connection of the web layer: writes to it find no slot.
web_conn fake_mc = [] { web_conn m{}; m.conn_id = ~0u; return m; }();

// Each test feeds command text straight to wf_cmd for a hand-made connection on channel 1, then
// reads the outcome from that channel's wf_t, from the connection or from the captured log. The
// wf_t lives in the global wf_inst and is zeroed by SetUp, so nothing carries over between tests,
// though commands within one test build on each other.
struct RxWfCmd : testing::Test {
    int ch = 1;
    wf_t *w = &wf_inst.wf[1];
    conn_t c{};
    TestFpgaDevice dev;
    // Declared after dev, so that it is destroyed first and never outlives the device it points
    // to.
    FpgaDeviceScope scope{&dev};
    double saved_bw = bandwidth;
    void SetUp() override {
        memset((void *) w, 0, sizeof *w);
        w->rx_chan = ch;
        // No zoom command leaves -1 behind, since the limits are 0 and 14. The zoom=0 case
        // therefore proves a store, which the zero from memset would have hidden.
        w->zoom = -1;
        w->has_fpga_wf = 1;
        c.type = STREAM_WATERFALL;
        c.rx_channel = ch;
        // Twice the bandwidth set below. The phase increments expected in the inversion test rest
        // on this ratio.
        c.adc_clock = 122.88e6;
        c.mc = &fake_mc;  // a browser connection the web layer does not know (nothing is sent)
        strcpy(c.remote_ip, "192.0.2.9");
        bandwidth = 61.44e6;
        wf_zoom_max = WF_ZOOM_MAX;
    }
    void TearDown() override { bandwidth = saved_bw; }
    bool cmd(const std::string &t) { return wf_cmd(&c, ch, t.c_str()); }
    std::string logged(const std::string &t) {
        testing::internal::CaptureStdout();
        cmd(t);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(RxWfCmd, ZoomAndStartLimits) {
    // At zoom 14 each of the 1024 pixels is one bin wide, and the band holds 1024 << 14 = 2^24 of
    // them. At zoom 3 the window spans 1024 << 11 = 2097152 bins, so the start can be 14680064 at
    // most. For cf=10000 the window at zoom 10 is 60 kHz wide, so it starts at 9970 kHz, which is
    // bin 2722474 after truncation.
    const s64 full = (s64) 1 << 24;  // max-zoom bins over the band
    struct Case {
        const char *cmd;
        int zoom, start;
    } cases[] = {
        {"SET zoom=0 start=0", 0, 0},
        {"SET zoom=20 start=0", 14, 0},                                   // zoom clamped
        {"SET zoom=-3 start=5000", 0, 0},                                 // zoom 0 has no room to pan
        {"SET zoom=3 start=-100", 3, 0},                                  // negative start
        {"SET zoom=3 start=99999999", 3, (int) (full - (1024 << 11))},   // beyond the end
        {"SET zoom=10 cf=10000", 10, (int) ((10000e3 - 61.44e6 * 0.5 / 1024) / (61.44e6 / full))},
    };
    // The cases run in order on the same wf_t. The checks after the loop describe the last one,
    // the cf form at zoom 10.
    for (auto &k : cases) {
        EXPECT_TRUE(cmd(k.cmd)) << k.cmd;
        EXPECT_EQ(w->zoom, k.zoom) << k.cmd;
        EXPECT_EQ(w->start, k.start) << k.cmd;
    }
    EXPECT_EQ(w->setup_bits & 0x03, 0x03);
    EXPECT_EQ(c.freq_hz, 10000000);
    // The decimation is 2^(zoom - 1), here 512 for zoom 10.
    EXPECT_EQ(w->decim, 1 << 9);
    // Non-numbers are ignored and change nothing.
    int start = w->start;
    // The zoom of 5 is valid by itself, so this also shows that a bad second number drops the
    // whole command instead of half of it.
    EXPECT_TRUE(cmd("SET zoom=5 start=nan"));
    EXPECT_TRUE(cmd("SET zoom=5 cf=inf"));
    EXPECT_EQ(w->zoom, 10);
    EXPECT_EQ(w->start, start);
}

TEST_F(RxWfCmd, InversionMirrorsTheDownConverter) {
    cmd("SET zoom=4 start=1000");
    u64 straight = w->phase_inc;
    server_flags.spectral_inversion = 1;
    // The same zoom and start again: the increment must be worked out anew although neither number
    // changed.
    cmd("SET zoom=4 start=1000");
    u64 mirrored = w->phase_inc;
    // The flag is global, so it is cleared before the checks and other tests do not inherit it.
    server_flags.spectral_inversion = 0;
    double W = 61.44e6 / (1 << 24);
    s64 max_start = ((s64) 1 << 24) - (1024 << 10);
    // The increment is the window's start frequency as a fraction of the ADC clock, scaled by
    // 2^48. Start 1000 is 1000 / 2^25 of the clock, which gives 1000 x 2^23 = 8388608000.
    EXPECT_NEAR((double) straight, 1000 * W / 122.88e6 * 281474976710656.0, 2);
    EXPECT_NEAR((double) mirrored, (max_start - 1000) * W / 122.88e6 * 281474976710656.0, 2);
}

TEST_F(RxWfCmd, SpeedWindowInterpAndRange) {
    struct Case {
        const char *cmd;
        std::function<bool()> ok;
    } cases[] = {
        {"SET wf_speed=-1", [&] { return w->speed == 4; }},
        {"SET wf_speed=2", [&] { return w->speed == 2; }},
        {"SET wf_speed=7", [&] { return w->speed == 2; }},  // kept, still answered
        {"SET window_func=2", [&] { return w->window_func == 2; }},
        {"SET window_func=9", [&] { return w->window_func == 0; }},
        {"SET window_func=-1", [&] { return w->window_func == 0; }},
        {"SET interp=14", [&] { return w->interp == 4 && w->cic_comp == 1; }},
        {"SET interp=9", [&] { return w->interp == 0 && w->cic_comp == 0; }},
        {"SET interp=-5", [&] { return w->interp == 0; }},
        {"SET interp=3", [&] { return w->interp == 3 && w->cic_comp == 0; }},
        {"SET maxdb=-10 mindb=-110", [&] { return w->maxdb == -10 && w->mindb == -110 && (w->setup_bits & 4); }},
        {"SET aper=1 algo=2 param=8", [&] { return w->aper == 1 && w->aper_param == 8 && w->aper_reset && w->aper_eval_target == 1; }},
        {"SET send_dB=1", [&] { return w->send_dB == 1; }},
        {"SET cmap=3", [] { return true; }},
        {"SET ext_blur=1", [] { return true; }},
    };
    // The order matters: speed 7 is seen to be ignored only because speed 2 came before it, and
    // interp=9 has to clear the cic_comp that interp=14 set. In 14 the tens carry the CIC
    // compensation and the units the method, 4.
    for (auto &k : cases) {
        EXPECT_TRUE(cmd(k.cmd)) << k.cmd;
        EXPECT_TRUE(k.ok()) << k.cmd;
    }
    EXPECT_EQ(w->setup_bits & 0x08, 0x08);
    std::string out = logged("SET interp=14");
    EXPECT_NE(out.find("WF interp=4(cma) cic_comp=1"), std::string::npos) << out;
}

TEST_F(RxWfCmd, BadAndUnknownCommandsAreLogged) {
    // The word "band" is known and has a key, but no case handles it here; an unknown word gets
    // key 0.
    std::string out = logged("SET band=3");
    EXPECT_NE(out.find("#### WF key=5 DEFAULT CASE <SET band=3>"), std::string::npos) << out;
    out = logged("SET nothing=1");
    EXPECT_NE(out.find("#### WF key=0 DEFAULT CASE <SET nothing=1>"), std::string::npos) << out;
    // The line gives the length of the text, 27 characters, and the codes of its first three, 83,
    // 69 and 84 for "SET".
    out = logged("SET aper=1 algo=0 param=nan");
    EXPECT_NE(out.find("WF BAD PARAMS: sl=27 83|69|84 [SET aper=1 algo=0 param=nan] ip=192.0.2.9"), std::string::npos)
        << out;
    // One for all three commands above, so not every logged command adds to the count.
    EXPECT_EQ(c.bad_cmds, 1);
    EXPECT_TRUE(logged("SET zoom=x").empty());  // both zoom forms fail: ignored silently
}

}  // namespace

// A centre far outside the band: the start is held at the end, the listed frequency
// saturates instead of overflowing its int.
TEST_F(RxWfCmd, FarOutCentreSaturatesTheListedHertz) {
    // 2933530 kHz is about 2.93e9 Hz, above INT_MAX at 2147483647.
    EXPECT_TRUE(cmd("SET zoom=10 cf=2933530"));
    EXPECT_EQ(c.freq_hz, INT_MAX);
    // As kHz this still fits a float, but times 1000 it would not.
    EXPECT_TRUE(cmd("SET zoom=10 cf=-3e38"));
    EXPECT_EQ(c.freq_hz, INT_MIN);
    EXPECT_EQ(w->start, 0);
}
