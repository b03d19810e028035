// Audio stream commands: the keyword table's effects, tuning, refusals that leave every
// array untouched, and the bad-command log.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/snd/snd.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/fpga.h"

namespace {
// Present, but no connection of the web layer: writes to it find no slot.
web_conn fake_mc = [] { web_conn m{}; m.conn_id = ~0u; return m; }();

// Passed to snd_cmd as the channel's rate and also stored in the global audio_rate. Half of it,
// 6000 Hz, is the bound that the passband limits in TuningEdgeCases are checked against.
const int kRate = 12000;

// Feeds command texts straight to snd_cmd for channel 2, with a hand-built connection in place of
// a real client. A test FPGA device records the requests so that tuning can be read back. The
// audio and waterfall state are globals that outlive each test, so SetUp resets both. The scope is
// declared after the device it points to, so it is destroyed first.
struct RxSndCmd : testing::Test {
    int ch = 2;
    snd_t *s = &snd_inst[2];
    conn_t c{};
    TestFpgaDevice dev;
    FpgaDeviceScope scope{&dev};
    // Member initialisers run at construction, before SetUp overwrites audio_rate, so these hold
    // the values from outside the test. TearDown must put them back, because other tests in the
    // process share the globals.
    int saved_audio_rate = audio_rate, saved_test_flag = test_flag;
    u1_t saved_drm = drm_enable;
    void SetUp() override {
        snd_defaults(s);
        // Noise blanker commands also write to the waterfall state of the same channel, and the
        // tests expect untouched entries there to be zero.
        memset((void *) &wf_inst.wf[ch], 0, sizeof(wf_t));
        c.magic = CONN_MAGIC;
        c.valid = 1;
        c.type = STREAM_SOUND;
        c.rx_channel = ch;
        c.adc_clock = 66.665e6;
        c.mc = &fake_mc;  // a browser connection (only tested for presence)
        strcpy(c.remote_ip, "192.0.2.7");
        audio_rate = kRate;
    }
    void TearDown() override {
        audio_rate = saved_audio_rate;
        test_flag = saved_test_flag;
        drm_enable = saved_drm;
    }
    // True means the command was accepted, which is not the same as carried out as asked: an
    // unknown mode name still returns true. False means it was refused as a bad command.
    bool cmd(const std::string &t) { return snd_cmd(&c, ch, t.c_str(), kRate); }
    // Runs one command and returns what it printed to stdout, with the command's own result put in
    // ok when given. Captures in googletest do not nest, so a test that already holds one must
    // call cmd instead.
    std::string logged(const std::string &t, bool *ok = nullptr) {
        testing::internal::CaptureStdout();
        bool r = cmd(t);
        if (ok) *ok = r;
        return testing::internal::GetCapturedStdout();
    }
    // Searches the recorded device calls from the newest back, so it yields the increment now in
    // force even when other requests followed the tuning.
    u64 last_phase_inc() {
        for (auto it = dev.calls.rbegin(); it != dev.calls.rend(); ++it)
            if (it->req == FPGA_RX_SET_FREQ) {
                fpga_rx_freq_t r;
                // The record is kept as raw bytes, so it is copied into a typed struct rather than
                // read through a cast pointer.
                memcpy(&r, it->rec.data(), sizeof r);
                return r.phase_inc;
            }
        // All ones stands for "never tuned".
        return ~0ull;
    }
};

TEST_F(RxSndCmd, DefaultsAtTaskStart) {
    EXPECT_EQ(s->freq_kHz, -1);
    EXPECT_EQ(s->mode, -1);
    EXPECT_EQ(s->agc, 1);
    EXPECT_EQ(s->thresh, -90);
    EXPECT_EQ(s->decay, 50);
    EXPECT_EQ(s->compression, 1);
    EXPECT_EQ(s->squelch_open_seq, (u32) -1);
    EXPECT_EQ(std::string((char *) s->out_mono.id, 3), "SND");
    // Only three characters are compared, so the id needs no terminating null.
    EXPECT_EQ(std::string((char *) s->out_iq.id, 3), "SND");
}

TEST_F(RxSndCmd, SetupCompletesWithTuneAgcAndAudioRate) {
    EXPECT_TRUE(cmd("SET mod=usb low_cut=300 high_cut=2700 freq=14200.000"));
    // One tuning command supplies three of the setup bits at once. The AGC command below adds
    // 0x08, giving 0x0f, and the audio rate confirmation completes the mask.
    EXPECT_EQ(s->setup_mask, 0x07);
    EXPECT_EQ(s->mode, MODE_IDX_USB);
    EXPECT_EQ(c.mode, MODE_IDX_USB);
    EXPECT_TRUE(s->flag_new_freq && s->flag_lpf);
    EXPECT_EQ(last_phase_inc(), snd_phase_inc(14200e3, c.adc_clock));
    // 14200.000 kHz is listed as 14200000 Hz: this 2400 Hz wide passband leaves the frequency
    // unshifted, unlike the 400 Hz wide one in TuningEdgeCases.
    EXPECT_EQ(c.freq_hz, 14200000);
    EXPECT_TRUE(cmd("SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50"));
    EXPECT_EQ(s->thresh, -100);
    EXPECT_EQ(s->manGain, 50);
    EXPECT_EQ(s->setup_mask, 0x0f);
    EXPECT_TRUE(cmd("SET AR OK in=12000 out=0"));  // out 0 is not a confirmation
    EXPECT_EQ(s->setup_mask, 0x0f);
    EXPECT_TRUE(cmd("SET AR OK in=12000 out=48000"));
    EXPECT_EQ(s->setup_mask, SND_SETUP_DONE);
}

TEST_F(RxSndCmd, TuningEdgeCases) {
    ASSERT_TRUE(cmd("SET mod=am low_cut=-4900 high_cut=4900 freq=9500"));
    // The call count before the retune lets the later comparison show that mode x still reached
    // the device.
    size_t tunes = dev.calls.size();
    // The single letter x retunes, keeps mode, passband and the connection's mode.
    c.mode = 99;
    // The first tuning raised this flag. It is lowered by hand so that finding it still 0 proves
    // mode x left the filter alone.
    s->flag_lpf = 0;
    EXPECT_TRUE(cmd("SET mod=x low_cut=0 high_cut=0 freq=9600"));
    EXPECT_EQ(s->mode, MODE_IDX_AM);
    EXPECT_EQ(c.mode, 99);
    EXPECT_EQ(s->locut, -4900);
    EXPECT_EQ(s->flag_lpf, 0);
    EXPECT_GT(dev.calls.size(), tunes);
    EXPECT_EQ(c.freq_hz, 9600000);

    // Passband limited to just inside half the audio rate.
    EXPECT_TRUE(cmd("SET mod=am low_cut=-6000 high_cut=6000 freq=9600"));
    // Half of 12000 is 6000, and the edges stop 1 Hz short of it on both sides.
    EXPECT_EQ(s->locut, -5999);
    EXPECT_EQ(s->hicut, 5999);
    EXPECT_FLOAT_EQ(c.filter_edge, 5999);

    // A narrow passband moves the recorded frequency to its centre.
    EXPECT_TRUE(cmd("SET mod=cw low_cut=500 high_cut=900 freq=7000"));
    // The centre of 500 to 900 Hz is 700 Hz, so 7000 kHz is recorded as 7000000 + 700.
    EXPECT_EQ(c.freq_hz, 7000700);
    // The first two values are the lowest and highest audio frequency the passband yields once
    // negative offsets fold over: -2700 to -300 gives 300 and 2700, and a passband spanning zero
    // starts at 0. The third equals the second when the passband lies on one side of zero; for
    // -3000 to 2000 it is the nearer edge, 2000.
    const float want_cw[3] = {500, 900, 900};
    for (int i = 0; i < 3; i++) EXPECT_EQ(s->passband_audio[i], want_cw[i]);
    EXPECT_TRUE(cmd("SET mod=lsb low_cut=-2700 high_cut=-300 freq=7000"));
    const float want_lsb[3] = {300, 2700, 2700};
    for (int i = 0; i < 3; i++) EXPECT_EQ(s->passband_audio[i], want_lsb[i]);
    EXPECT_TRUE(cmd("SET mod=am low_cut=-3000 high_cut=2000 freq=7000"));
    const float want_am[3] = {0, 3000, 2000};
    for (int i = 0; i < 3; i++) EXPECT_EQ(s->passband_audio[i], want_am[i]);

    // Spectral inversion mirrors the programmed frequency.
    s->spectral_inversion = 1;
    EXPECT_TRUE(cmd("SET mod=am low_cut=-3000 high_cut=2000 freq=1000"));
    // With inversion on, 1000 kHz is programmed as bandwidth minus 1 MHz.
    EXPECT_EQ(last_phase_inc(), snd_phase_inc(bandwidth - 1e6, c.adc_clock));
}

TEST_F(RxSndCmd, BadModeAndDrmRefusal) {
    bool ok = false;
    std::string out = logged("SET mod=fm low_cut=-3000 high_cut=3000 freq=100", &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("SND bad mode <fm>"), std::string::npos) << out;
    // The mode was -1 before this command, so AM comes from the fallback and not from an earlier
    // setting.
    EXPECT_EQ(s->mode, MODE_IDX_AM);
    EXPECT_TRUE(s->flag_new_freq);

    drm_enable = 0;
    out = logged("SET mod=drm low_cut=-5000 high_cut=5000 freq=3965");
    EXPECT_NE(out.find("SND DRM not enabled, forcing mode to IQ"), std::string::npos) << out;
    EXPECT_EQ(s->mode, MODE_IDX_IQ);
    // A local connection gets DRM even while drm_enable is 0.
    c.is_local = 1;
    EXPECT_TRUE(cmd("SET mod=drm low_cut=-5000 high_cut=5000 freq=3965"));
    EXPECT_EQ(s->mode, MODE_IDX_DRM);
}

TEST_F(RxSndCmd, CompressionResetsTheEncoderOnlyWhenSwitchedOn) {
    // Non-zero values mark the encoder state, so a reset shows up as index 0. Compression is
    // already 1 by default, which makes the next command a repeat and not a switch.
    s->adpcm = {30, 1234, 0, 0};
    EXPECT_TRUE(cmd("SET compression=1"));  // already on: no reset
    EXPECT_EQ(s->adpcm.index, 30);
    EXPECT_TRUE(cmd("SET compression=0"));
    EXPECT_EQ(s->compression, 0);
    EXPECT_EQ(s->adpcm.index, 30);
    EXPECT_TRUE(cmd("SET compression=1"));
    EXPECT_EQ(s->adpcm.index, 0);
    EXPECT_EQ(s->adpcm.prev, 0);
    // Marks the state again after the reset, to show that repeating compression=1 leaves a running
    // encoder alone.
    s->adpcm.index = 12;
    EXPECT_TRUE(cmd("SET compression=1"));
    EXPECT_EQ(s->adpcm.index, 12);
    EXPECT_TRUE(cmd("SET reinit"));
    // Reinit clears the encoder without compression having changed.
    EXPECT_EQ(s->adpcm.index, 0);
    EXPECT_TRUE(s->flag_restart);
    EXPECT_FALSE(cmd("SET reinitx"));  // whole text only
    EXPECT_TRUE(cmd("SET little-endian"));
    EXPECT_TRUE(s->little_endian);
}

TEST_F(RxSndCmd, SettingsTable) {
    struct Case {
        const char *cmd;
        std::function<bool()> effect;
    };
    // The rows run in order on one shared state, and some rely on earlier ones: "nb algo=2" must
    // clear the enable set by "nb type=0 en=1". The lambdas capture by reference and so read the
    // state after their command. A window function of 7 or -2 ends as 0. Noise blanker type 3
    // reaches only the audio state, while types 0 and 2 reach the waterfall too. The value in
    // "underrun=3" is not added: the count rises by one. Rows that just return true check
    // acceptance alone.
    const Case cases[] = {
        {"SET window_func=3", [&] { return s->window_func == 3; }},
        {"SET window_func=7", [&] { return s->window_func == 0; }},
        {"SET window_func=-2", [&] { return s->window_func == 0; }},
        {"SET mute=1", [&] { return s->mute == 1; }},
        {"SET ovld_mute=1", [&] { return s->ovld_mute == 1; }},
        {"SET test=1", [&] { return s->test == 1 && test_flag == 1; }},
        {"SET de_emp=2 nfm=1", [&] { return s->de_emp_nfm == 2 && s->de_emp == 0; }},
        {"SET de_emp=1", [&] { return s->de_emp == 1; }},
        {"SET nb algo=1", [&] { return s->nb_algo == 1 && s->nb_enable[0] == 0; }},
        {"SET nb type=0 en=1", [&] { return s->nb_enable[0] == 1 && wf_inst.wf[ch].nb_enable[0] == 1; }},
        {"SET nb type=0 param=1 pval=0.75",
         [&] { return s->nb_param[0][1] == 0.75f && wf_inst.wf[ch].nb_param[0][1] == 0.75f && wf_inst.wf[ch].nb_param_changed[0]; }},
        {"SET nb algo=2", [&] { return s->nb_enable[0] == 0 && wf_inst.wf[ch].nb_enable[0] == 0; }},
        {"SET nb type=3 param=7 pval=-4", [&] { return s->nb_param[3][7] == -4 && wf_inst.wf[ch].nb_param[3][7] == 0; }},
        {"SET nb type=2 param=0 pval=0.5", [&] { return wf_inst.wf[ch].nb_param[2][0] == 0.5f; }},
        {"SET nr algo=3", [&] { return s->nr_algo == 3; }},
        {"SET nr type=1 en=1", [&] { return s->nr_enable[1] == 1; }},
        {"SET nr type=1 param=2 pval=3.5", [&] { return s->nr_param[1][2] == 3.5f; }},
        {"SET nr algo=2", [&] { return s->nr_enable[1] == 0; }},
        {"SET nb=40 th=50", [&] { return s->nb_param[0][0] == 40 && s->nb_param[0][1] == 50 && s->nb_enable[0] == 1; }},
        {"SET nb=0 th=50", [&] { return s->nb_enable[0] == 0; }},
        {"SET squelch=10 param=0.2", [&] { return s->squelch == 10 && s->squelch_tail == 2 && s->squelch_changed; }},
        {"SET sam_pll=2", [&] { return s->sam_pll == 2; }},
        {"SET spc_=2", [&] { return s->spectrum_hook == snd_spectrum_send; }},
        {"SET spc_=1", [&] { return s->spectrum_hook == nullptr; }},
        {"SET dbgAudioStart=1", [] { return true; }},
        {"SET UAR in=12000 out=48000", [] { return true; }},
        {"SET lms_autonotch=1", [] { return true; }},
        {"SET underrun=3", [&] { return c.underruns == 1; }},
    };
    // One capture spans the whole loop, and the log lines are looked for once it has ended.
    testing::internal::CaptureStdout();
    for (const auto &k : cases) {
        EXPECT_TRUE(cmd(k.cmd)) << k.cmd;
        EXPECT_TRUE(k.effect()) << k.cmd;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("test 1"), std::string::npos);
    EXPECT_NE(out.find("SND: audio underrun 1 192.0.2.7 -------------------------"), std::string::npos) << out;
    EXPECT_EQ(c.bad_cmds, 0);
}

// Out-of-range indices and non-finite numbers are refused as bad commands: no byte of the
// audio or waterfall state changes.
TEST_F(RxSndCmd, RefusalsWriteNothing) {
    // Gives the channel a valid tuning first, so there is a real phase increment to compare at the
    // end. AM also makes the squelch parameter a tail length, so its nan is refused outside FM
    // too.
    cmd("SET mod=am low_cut=-4000 high_cut=4000 freq=9500");
    // Index limits are probed just past the end: type 4 and param 8 are refused here, while type 3
    // with param 7 is accepted in SettingsTable. The rest are non-finite numbers, commands with
    // fields missing, a keyword that is known but not handled, and an unknown one.
    const char *bad[] = {
        "SET nb type=4 en=1",          "SET nb type=-1 en=1",           "SET nb type=0 param=8 pval=1",
        "SET nb type=0 param=-1 pval=1", "SET nb type=99999 param=0 pval=1", "SET nb type=0 param=0 pval=nan",
        "SET nb type=2 param=0 pval=inf", "SET nr type=4 en=1",            "SET nr type=1 param=9 pval=1",
        "SET nr type=0 param=0 pval=-inf", "SET de_emp=3",                  "SET de_emp=-1 nfm=1",
        "SET rf_attn=nan",             "SET rf_attn=inf",               "SET squelch=5 param=nan",
        "SET mod=am low_cut=nan high_cut=4000 freq=9500", "SET mod=am low_cut=-4000 high_cut=inf freq=9500",
        "SET mod=am low_cut=-4000 high_cut=4000 freq=nan", "SET agc=1 hang=0 thresh=-100",
        "SET seq=17",                  "SET bogus=1",                   "SET AR OK",
    };
    snd_t before_s;
    wf_t before_w;
    // Copied as raw bytes because memcmp below compares padding as well, which a struct assignment
    // need not preserve.
    memcpy((void *) &before_s, s, sizeof before_s);
    memcpy((void *) &before_w, &wf_inst.wf[ch], sizeof before_w);
    u64 pinc = last_phase_inc();
    for (const char *b : bad) {
        bool ok = true;
        std::string out = logged(b, &ok);
        EXPECT_FALSE(ok) << b;
        // The log gives the text's length, then its first three bytes in decimal (83, 69, 84 are
        // S, E, T), then the text itself. For "SET bogus=1" the length is 11.
        EXPECT_NE(out.find("SND BAD PARAMS: sl=" + std::to_string(strlen(b)) + " 83|69|84 [" + b +
                           "] ip=192.0.2.7 ####################################"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("#### SND hash=0x"), std::string::npos) << out;
    }
    // Each refusal counts exactly once, and the accepted tuning at the start adds nothing.
    EXPECT_EQ(c.bad_cmds, (int) (sizeof bad / sizeof bad[0]));
    EXPECT_EQ(memcmp(&before_s, s, sizeof before_s), 0);
    EXPECT_EQ(memcmp(&before_w, &wf_inst.wf[ch], sizeof before_w), 0);
    EXPECT_EQ(last_phase_inc(), pinc);
}

TEST_F(RxSndCmd, BadCommandLogFormatAndInternalConnections) {
    std::string out = logged("SET seq=1");
    // key 19 is known but not handled
    EXPECT_NE(out.find("key=19 \"SET seq=1\""), std::string::npos) << out;
    // A keyword that the table does not know is logged with key 0.
    out = logged("SET nosuch=1");
    EXPECT_NE(out.find("#### SND hash=0x"), std::string::npos);
    EXPECT_NE(out.find(" key=0 \"SET nosuch=1\""), std::string::npos) << out;
    // Without a web-server link nothing is logged or counted.
    c.mc = nullptr;
    // The two refusals above have already been counted, so the check is for no change rather than
    // for zero.
    int n = c.bad_cmds;
    out = logged("SET nosuch=1");
    EXPECT_EQ(out.find("BAD PARAMS"), std::string::npos);
    EXPECT_EQ(c.bad_cmds, n);
}

TEST_F(RxSndCmd, RfAttenuationNeedsALocalListener) {
    // Default rf_attn_allow 1: local connections only.
    std::string out = logged("SET rf_attn=-10.5");
    // For a remote listener the three flags read 0|1|1 and the attenuation stays at 0. Setting
    // is_local turns them into 1|1|0, and the same command then takes effect.
    EXPECT_NE(out.find("rf_attn SET -10.5 auth|allow|deny=0|1|1"), std::string::npos) << out;
    EXPECT_NE(out.find("rf_attn DENY"), std::string::npos);
    EXPECT_EQ(s->rf_attn, 0);
    c.is_local = 1;
    out = logged("SET rf_attn=-10.5");
    EXPECT_NE(out.find("rf_attn SET -10.5 auth|allow|deny=1|1|0"), std::string::npos) << out;
    EXPECT_EQ(s->rf_attn, -10.5f);
}

}  // namespace

// A tuning far outside every band is stored, and the user list's frequency saturates
// instead of overflowing its int.
TEST_F(RxSndCmd, FarOutFrequencySaturatesTheListedHertz) {
    // 14199500 kHz is 14199500000 Hz, well above the int maximum of 2147483647.
    EXPECT_TRUE(cmd("SET mod=usb low_cut=300 high_cut=2700 freq=14199500"));
    EXPECT_EQ(c.freq_hz, INT_MAX);
    EXPECT_TRUE(cmd("SET mod=usb low_cut=300 high_cut=2700 freq=-1e300"));
    EXPECT_EQ(c.freq_hz, INT_MIN);
    // An ordinary tuning afterwards is listed exactly, so saturation leaves nothing behind.
    EXPECT_TRUE(cmd("SET mod=usb low_cut=300 high_cut=2700 freq=7030"));
    EXPECT_EQ(c.freq_hz, 7030000);
}

// In an FM mode the squelch parameter is taken as an int: one that no int holds is refused
// as a bad command, nothing set (converting it was undefined).
TEST_F(RxSndCmd, FmSquelchParameterBeyondAnIntIsRefused) {
    // The mode must be set first, because it decides how the squelch parameter is read.
    ASSERT_TRUE(cmd("SET mod=nbfm low_cut=-6000 high_cut=6000 freq=29600"));
    ASSERT_TRUE(cmd("SET squelch=7 param=1000"));
    EXPECT_EQ(s->squelch, 7);
    testing::internal::CaptureStdout();
    // 2147483648 is the first whole number above the int range; the other two lie far outside it
    // on either side.
    for (const char *b : {"SET squelch=9 param=4e27", "SET squelch=9 param=-3e9", "SET squelch=9 param=2147483648"})
        EXPECT_FALSE(cmd(b)) << b;
    testing::internal::GetCapturedStdout();
    // Still the 7 from the accepted command: a refused parameter also discards the squelch level
    // sent with it.
    EXPECT_EQ(s->squelch, 7);
    EXPECT_EQ(c.bad_cmds, 3);
    // Outside an FM mode the parameter is a tail length, which saturates.
    ASSERT_TRUE(cmd("SET mod=am low_cut=-4000 high_cut=4000 freq=9500"));
    // The very parameter refused in FM is accepted here, and the tail stops at 1000000.
    EXPECT_TRUE(cmd("SET squelch=9 param=4e27"));
    EXPECT_EQ(s->squelch_tail, 1000000);
}
