// The audio task's block and frame steps driven directly: every mode demodulates its
// signal, sideband rejection, squelch flags, frame sizes and sequence steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "pkgs/mg/mg.h"
#include "net/ndesc.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/dsp/dsp_prims.h"
#include "rx/dsp/demod/sam.h"
#include "rx/rx_util.h"
#include "rx/snd/snd_dsp.h"
#include "zynq/clock.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/support/core_test_util.h"
#include "tests/test_util.h"
#include "rx/dsp/ima_adpcm.h"
#include "rx/snd/snd.h"
#include "rx/snd/snd_task.h"
#include "rx/stream_env.h"
#include <fftw3.h>

#include <memory>

#include "support/shmem.h"
#include "extensions/DRM/drm_shmem.h"
#include "tests/spectrum_util.h"
#include "tests/zynq/fpga_test_device.h"

namespace {

const int kRate = 12000;
// Amplitude of a -60 dBm carrier in data-pump units (S-meter scale and calibration).
const double kA60 = std::sqrt(std::pow(10, (-60 + 13) / 10.0) / 1.4904801e-08);

struct Signal {
    // Complex baseband sample n (relative to the tuned frequency).
    std::function<std::complex<double>(int)> at;
};

struct RxSndTask : testing::Test {
    int ch = 5;
    conn_t c{};
    snd_local_t L;
    TestFpgaDevice dev;
    FpgaDeviceScope scope{&dev};
    std::mt19937 rng{3};
    int saved_rate = audio_rate;
    u1_t saved_drm = drm_enable;
    void SetUp() override {
        audio_rate = kRate;
        drm_enable = 1;
        c.magic = CONN_MAGIC;
        c.valid = 1;
        c.type = STREAM_SOUND;
        c.rx_channel = ch;
        c.adc_clock = 66.665e6;
        snd_chan_start(ch, kRate);
        snd_local_init(&L, ch, kRate);
    }
    void TearDown() override {
        audio_rate = saved_rate;
        drm_enable = saved_drm;
    }
    void cmd(const std::string &t) { ASSERT_TRUE(snd_cmd(&c, ch, t.c_str(), kRate)) << t; }
    void tune(const char *mode, int lo, int hi, bool agc = true) {
        cmd(std::string("SET mod=") + mode + " low_cut=" + std::to_string(lo) + " high_cut=" + std::to_string(hi) +
            " freq=10000");
        cmd(agc ? "SET agc=1 hang=0 thresh=-110 slope=6 decay=500 manGain=50"
                : "SET agc=0 hang=0 thresh=-110 slope=6 decay=500 manGain=60");
        cmd("SET AR OK in=12000 out=48000");
    }
    // Runs blocks of the signal plus noise (amplitude per component) through the task's
    // steps; returns the frames' payload bytes and counts frames as the task does.
    struct Run {
        std::vector<u1_t> payload;
        std::vector<std::vector<u1_t>> frames;
    };
    Run run(const Signal &sig, double noise, int blocks) {
        Run r;
        std::normal_distribution<double> g(0, noise);
        std::vector<TYPECPX> in(512);
        bool two = mode_flags(snd_inst[ch].mode) & MODE_STEREO;
        int want = two ? SND_PAYLOAD_IQ : SND_PAYLOAD;
        int len = 0;
        static int n0 = 0;
        for (int b = 0; b < blocks; b++) {
            for (int i = 0; i < 512; i++) {
                std::complex<double> v = sig.at(n0++);
                in[i] = {(float) (v.real() + g(rng)), (float) (v.imag() + g(rng))};
            }
            u1_t *pl = snd_frame_buf(ch, two);
            int k = snd_block(ch, &c, &L, in.data(), 512, pl + len);
            r.payload.insert(r.payload.end(), pl + len, pl + len + k);
            len += k;
            if (len >= want) {
                int fl = snd_frame_finish(ch, &L, len);
                u1_t *f = two ? (u1_t *) &snd_inst[ch].out_iq : (u1_t *) &snd_inst[ch].out_mono;
                r.frames.emplace_back(f, f + fl);
                len = 0;
            }
        }
        return r;
    }
    std::vector<float> audio_of(const Run &r) {
        std::vector<float> a;
        snd_t *s = &snd_inst[ch];
        if (s->compression) {
            ima_adpcm_state_t st{};
            std::vector<int16_t> out(r.payload.size() * 2);
            ima_decode_audio(r.payload.data(), out.data(), (int) r.payload.size(), &st);
            for (auto v : out) a.push_back(v);
        } else {
            for (size_t i = 0; i + 1 < r.payload.size(); i += 2) a.push_back((int16_t) (r.payload[i] << 8 | r.payload[i + 1]));
        }
        return a;
    }
};

// Tone power over the rest of the audio band (DC excluded), dB. A Blackman-Harris window
// keeps the tone's own leakage 90 dB down outside its +-6 bins.
double tone_over_rest(const std::vector<float> &a, double hz, double *tone_db = nullptr) {
    const int N = 8192;
    EXPECT_GE(a.size(), (size_t) N + 4096);
    std::vector<float> x(N);
    for (int i = 0; i < N; i++) {
        double t = 2 * M_PI * i / N;
        x[i] = (float) a[a.size() - N + i] * (float) (0.35875 - 0.48829 * cos(t) + 0.14128 * cos(2 * t) - 0.01168 * cos(3 * t));
    }
    std::vector<std::complex<float>> X(N / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(N, x.data(), reinterpret_cast<fftwf_complex *>(X.data()), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    int c = (int) lround(hz * N / kRate);
    double tone = 0, rest = 0;
    for (int k = 8; k <= N / 2; k++) (std::abs(k - c) <= 6 ? tone : rest) += std::norm(std::complex<double>(X[k]));
    if (tone_db) *tone_db = 10 * log10(tone + 1e-30);
    return 10 * log10(tone / (rest + 1e-30));
}

Signal am(double a, double depth, double hz) {
    return {[=](int n) { return std::complex<double>(a * (1 + depth * sin(2 * M_PI * hz * n / kRate)), 0); }};
}
Signal tone(double a, double hz) {
    return {[=](int n) { return a * std::polar(1.0, 2 * M_PI * hz * n / kRate); }};
}
Signal fm(double a, double dev, double hz) {
    return {[=](int n) { return a * std::polar(1.0, dev / hz * sin(2 * M_PI * hz * n / kRate)); }};
}

TEST_F(RxSndTask, EveryModeDemodulatesItsSignal) {
    struct Case {
        const char *mode;
        int lo, hi;
        Signal sig;
        double audio_hz;
        double noise = 1;
    };
    const Case cases[] = {
        {"am", -4900, 4900, am(kA60, 0.5, 1000), 1000},    {"usb", 300, 2700, tone(kA60, 1200), 1200},
        {"lsb", -2700, -300, tone(kA60, -1500), 1500},     {"cw", 300, 700, tone(kA60, 500), 500},
        {"nbfm", -6000, 6000, fm(kA60, 500, 1000), 1000, 0.1}, {"usb", 300, 2700, tone(kA60 * 3, 1000), 1000},
        {"sam", -4900, 4900, am(kA60, 0.5, 1000), 1000},   {"amn", -2500, 2500, am(kA60, 0.5, 800), 800},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode);
        snd_chan_start(ch, kRate);
        snd_local_init(&L, ch, kRate);
        tune(k.mode, k.lo, k.hi);
        Run r = run(k.sig, kA60 / 1000 * k.noise, 80);
        // Decoded IMA-ADPCM: a reference codec alone leaves a 1 kHz tone at 12 kHz only
        // about 25 dB over its own error, so the 40 dB is shown on the PCM stream below.
        std::vector<float> a = audio_of(r);
        EXPECT_GT(tone_over_rest(a, k.audio_hz), 20.0);
        cmd("SET compression=0");
        r = run(k.sig, kA60 / 1000 * k.noise, 80);
        EXPECT_GT(tone_over_rest(audio_of(r), k.audio_hz), 40.0) << "pcm";
    }
}

TEST_F(RxSndTask, UsbRejectedInLsb) {
    Signal s = tone(kA60, 1200);
    tune("usb", 300, 2700, false);
    double in_usb = 0, in_lsb = 0;
    tone_over_rest(audio_of(run(s, 0.0, 60)), 1200, &in_usb);
    snd_chan_start(ch, kRate);
    snd_local_init(&L, ch, kRate);
    tune("lsb", -2700, -300, false);
    tone_over_rest(audio_of(run(s, 0.0, 60)), 1200, &in_lsb);
    EXPECT_GT(in_usb - in_lsb, 60.0) << in_usb << " " << in_lsb;
}

TEST_F(RxSndTask, FrameSizesSequenceAndFlags) {
    // ADPCM: 1034-byte frames, sequence +1 per four blocks.
    tune("am", -4900, 4900);
    Run r = run(am(kA60, 0.5, 1000), 0, 17);
    ASSERT_EQ(r.frames.size(), 4u);
    for (size_t i = 0; i < r.frames.size(); i++) {
        EXPECT_EQ(r.frames[i].size(), 1034u);
        u32 seq = r.frames[i][4] | r.frames[i][5] << 8 | r.frames[i][6] << 16 | (u32) r.frames[i][7] << 24;
        EXPECT_EQ(seq, i + 1);
        EXPECT_TRUE(r.frames[i][3] & SND_FLAG_COMPRESSED);
    }
    // One-shots only in the first frame.
    EXPECT_EQ(r.frames[0][3] & (SND_FLAG_LPF | SND_FLAG_NEW_FREQ), SND_FLAG_LPF | SND_FLAG_NEW_FREQ);
    EXPECT_EQ(r.frames[1][3] & (SND_FLAG_LPF | SND_FLAG_NEW_FREQ), 0);

    // PCM: one block per frame.
    cmd("SET compression=0");
    r = run(am(kA60, 0.5, 1000), 0, 3);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0].size(), 1034u);
    EXPECT_EQ(r.frames[0][3] & SND_FLAG_COMPRESSED, 0);
    cmd("SET little-endian");
    r = run(am(kA60, 0.5, 1000), 0, 1);
    EXPECT_TRUE(r.frames[0][3] & SND_FLAG_LITTLE_ENDIAN);

    // Two-channel: 2068 bytes, bytes 10-19 zero without time stamps.
    cmd("SET mod=iq low_cut=-5000 high_cut=5000 freq=10000");
    r = run(tone(kA60, 1000), 0, 3);
    ASSERT_GE(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[1].size(), 2068u);
    EXPECT_TRUE(r.frames[1][3] & SND_FLAG_MODE_IQ);
    for (int i = 10; i < 20; i++) EXPECT_EQ(r.frames[1][i], 0) << i;
}

TEST_F(RxSndTask, SmeterBytesForAKnownLevel) {
    tune("am", -4900, 4900);
    Run r = run(tone(kA60, 0), 0, 40);
    const auto &f = r.frames.back();
    int v = f[8] << 8 | f[9];
    EXPECT_NEAR(v / 10.0 - 140, -60.0, 1.0);
}

TEST_F(RxSndTask, NbfmNoiseClosesTheSquelch) {
    tune("nbfm", -6000, 6000);
    cmd("SET squelch=80 param=0");
    Run r = run(Signal{[](int) { return std::complex<double>(0, 0); }}, kA60, 40);
    EXPECT_TRUE(r.frames.back()[3] & SND_FLAG_SQUELCH_UI);
    r = run(fm(kA60 * 10, 500, 1000), kA60 / 100, 40);
    EXPECT_FALSE(r.frames.back()[3] & SND_FLAG_SQUELCH_UI);
}

TEST_F(RxSndTask, SignalSquelchWaitsForItsHistoryAndOverloadMutes) {
    tune("usb", 300, 2700);
    cmd("SET squelch=10 param=0.1");
    Run r = run(tone(kA60 / 100, 1000), kA60 / 300, 64 * 4);
    for (auto &f : r.frames) EXPECT_TRUE(f[3] & SND_FLAG_SQUELCH_UI);  // 64 levels: history not full
    r = run(tone(kA60 * 10, 1000), kA60 / 300, 80);
    EXPECT_FALSE(r.frames.back()[3] & SND_FLAG_SQUELCH_UI);

    cmd("SET squelch=0 param=0");
    cmd("SET ovld_mute=1");
    r = run(tone(kA60 * 1000, 1000), 0, 40);  // -0 dBm > -15
    EXPECT_TRUE(r.frames.back()[3] & SND_FLAG_SQUELCH_UI);
    r = run(tone(kA60, 1000), 0, 120);
    EXPECT_FALSE(r.frames.back()[3] & SND_FLAG_SQUELCH_UI);
}

TEST_F(RxSndTask, DrmAboveChannelThreeCarriesFilteredIq) {
    cmd("SET mod=drm low_cut=-5000 high_cut=5000 freq=3965");
    cmd("SET agc=0 hang=0 thresh=-110 slope=6 decay=500 manGain=60");
    cmd("SET AR OK in=12000 out=48000");
    ASSERT_EQ(snd_inst[ch].mode, MODE_IDX_DRM);
    Run r = run(tone(kA60 * 30, 1000), 0, 8);
    ASSERT_GE(r.frames.size(), 4u);
    const auto &f = r.frames.back();
    EXPECT_EQ(f.size(), 2068u);
    EXPECT_TRUE(f[3] & SND_FLAG_MODE_IQ);
    // A 1 kHz complex tone: I and Q a quarter period apart, not constant.
    std::vector<std::complex<float>> iq;
    for (int i = 20; i + 3 < 2068; i += 4) iq.emplace_back((int16_t) (f[i] << 8 | f[i + 1]), (int16_t) (f[i + 2] << 8 | f[i + 3]));
    testspec::Spectrum sp = testspec::spectrum(iq, kRate);
    EXPECT_EQ(sp.peak(), sp.bin_of(1000));
}

// Channels 0-3 in drm: the frames carry the DRM child's decoded stereo audio from the
// shared ring, byte-swapped; an empty ring gives frames of ones and counts an underrun.
TEST_F(RxSndTask, DrmChannelReadsTheDecodedAudioRing) {
    shmem_t *saved = shmem;
    std::unique_ptr<shmem_t> region(new shmem_t());
    shmem = region.get();
    int dch = 2;
    snd_chan_start(dch, kRate);
    snd_local_t L2;
    snd_local_init(&L2, dch, kRate);
    conn_t c2 = c;
    c2.rx_channel = dch;
    snd_cmd(&c2, dch, "SET mod=drm low_cut=-5000 high_cut=5000 freq=3965", kRate);
    drm_audio_ring_t &ring = *drm_audio_ring(dch);
    ring.frames_per_slot = 4800;
    std::vector<TYPECPX> in(512, TYPECPX{100, 0});
    std::vector<u1_t> out(4096);
    // Empty ring.
    snd_block(dch, &c2, &L2, in.data(), 512, out.data());
    EXPECT_EQ(out[0] << 8 | out[1], 1);
    // Counted on the channel's own record.
    EXPECT_EQ(drm_shmem_rec(dch)->audio_underruns, 1u);
    EXPECT_EQ(drm_shmem_rec(0)->audio_underruns, 0u);
    // Two full slots: frames come from the read slot onward.
    for (int i = 0; i < 4800; i++) ring.slots[0][i] = {(s2_t) i, (s2_t) -i};
    ring.wr_slot = 2;
    int k = snd_block(dch, &c2, &L2, in.data(), 512, out.data());
    ASSERT_EQ(k, 2048);
    for (int i = 0; i < 512; i += 101) {
        EXPECT_EQ((int16_t) (out[4 * i] << 8 | out[4 * i + 1]), i);
        EXPECT_EQ((int16_t) (out[4 * i + 2] << 8 | out[4 * i + 3]), -i);
    }
    EXPECT_EQ(ring.rd_pos, 512);
    shmem = saved;
}

TEST_F(RxSndTask, MaskedFrequencySendsOnes) {
    tune("usb", 300, 2700);
    cmd("SET compression=0");
    int ranges[] = {10000500, 10001000};
    EXPECT_TRUE(snd_masked(ch, {ranges, 1, 1}));
    int elsewhere[] = {9000000, 9990000};
    EXPECT_FALSE(snd_masked(ch, {elsewhere, 1, 1}));
    L.masked = true;
    Run r = run(tone(kA60, 1000), 0, 4);
    ASSERT_GE(r.frames.size(), 3u);
    for (int i = 10; i < 1034; i += 2) ASSERT_EQ(r.frames[2][i] << 8 | r.frames[2][i + 1], 1) << i;
}

// The real task on a record of the connection table, commands through its inbound queue.
struct RxSndTaskLife : testing::Test {
    conn_t *c = &conns[N_CONNS - 30];
    int ch = 5;
    int saved_served = rx_chans_served, saved_chans = rx_chans;
    web_conn dummy_mc = [] { web_conn m{}; m.conn_id = ~0u; return m; }();  // unknown to the web layer
    web_conn *dummy = &dummy_mc;
    void SetUp() override {
        if (!conn_lock.init) lock_init(&conn_lock, "conn", true);
        memset((void *) c, 0, sizeof *c);
        c->magic = CONN_MAGIC;
        c->self_idx = N_CONNS - 30;
        c->valid = 1;
        c->type = STREAM_SOUND;
        c->rx_channel = ch;
        c->auth = 1;
        c->internal_conn = 1;
        ndesc_init(&c->c2s, dummy);
        ndesc_init(&c->s2c, dummy);
        rx_channels[ch].conn = c;
        rx_channels[ch].busy = 1;
        c->task_func = rx_sound_task;
    }
    void TearDown() override {
        rx_chans_served = saved_served;
        rx_chans = saved_chans;
        memset((void *) &rx_channels[ch], 0, sizeof rx_channels[ch]);
    }
    int start() {
        c->task_id = create_task(rx_sound_task, "SND", c, 70, ch | TASK_CHAN, 0);
        return c->task_id;
    }
};

TEST_F(RxSndTaskLife, ChannelAboveTheServedCountCloses) {
    rx_chans = 8;
    rx_chans_served = 4;
    log_test_reset();
    int id = start();
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
    EXPECT_EQ(coretest::ring_count("SND channel 5 not served (4 served), closing"), 1);
    EXPECT_FALSE(rx_channels[ch].busy);
}

TEST_F(RxSndTaskLife, PasswordTimeoutAndKeepAliveAge) {
    rx_chans = rx_chans_served = 8;
    c->internal_conn = 0;
    c->auth = 1;
    int id = start();
    ASSERT_TRUE(testutil::wait_for([&] { return rx_channels[ch].enabled == 1; }, 5000));
    c->keepalive_time = timer_sec() - 30;  // authenticated: 60 s allowed
    ASSERT_TRUE(testutil::wait_for([&] { return c->keepalive_age >= 30; }, 5000));
    EXPECT_TRUE(c->valid);
    c->killed = 1;
    ASSERT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));

    SetUp();
    c->internal_conn = 0;
    c->auth = 0;
    log_test_reset();
    id = start();
    ASSERT_TRUE(testutil::wait_for([&] { return rx_channels[ch].enabled == 1; }, 5000));
    c->keepalive_time = timer_sec() - 21;  // not authenticated: 20 s
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
    EXPECT_EQ(coretest::ring_count("PWD entry timeout"), 1);
}

TEST_F(RxSndTaskLife, ClosingTheSocketFreesTheChannelAndEndsTheTask) {
    rx_chans = rx_chans_served = 8;
    int id = start();
    ASSERT_TRUE(testutil::wait_for([&] { return rx_channels[ch].enabled == 1; }, 5000));
    c->killed = 1;  // what the web layer sets when the socket closes
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
    EXPECT_EQ(rx_channels[ch].enabled, 0);
    EXPECT_EQ(rx_channels[ch].busy, 0);
    EXPECT_EQ(rx_channels[ch].conn, nullptr);
}

// The waterfall partner closed first and told the audio task to stop, and is still
// tearing its own record down when the audio task closes on its own: the audio task is the
// second of the pair and must free the channel, not leave it to the partner.
TEST_F(RxSndTaskLife, SecondOfThePairToCloseFreesTheChannel) {
    rx_chans = 8;
    rx_chans_served = 4;  // channel 5 closes at once
    conn_t *wf = &conns[N_CONNS - 31];
    memset((void *) wf, 0, sizeof *wf);
    wf->magic = CONN_MAGIC;
    wf->self_idx = N_CONNS - 31;
    wf->valid = 1;
    wf->type = STREAM_WATERFALL;
    wf->rx_channel = ch;
    wf->other = c;
    c->other = wf;
    c->stop_data = 1;
    rx_channels[ch].streaming = 1;
    int id = start();
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
    EXPECT_EQ(rx_channels[ch].busy, 0);
    EXPECT_EQ(rx_channels[ch].conn, nullptr);
    memset((void *) wf, 0, sizeof *wf);
}

// Held to a real-time limit: runs alone, after the rest.
struct RxSndTaskLifeTimed : RxSndTaskLife {};

// A command that comes while the task waits for its next block is taken at once (the web
// layer wakes the task), not after the block: here no block ever comes.
TEST_F(RxSndTaskLifeTimed, CommandWhileWaitingForDataIsTakenAtOnce) {
    rx_chans = rx_chans_served = 8;
    bool saved_wakes = snd_pump_wakes;
    snd_pump_wakes = true;  // untimed sleeps: only a wake-up ends the wait
    rx_dpump[ch].wr_pos = rx_dpump[ch].rd_pos = 0;
    auto cmd = [&](const char *t) {
        nbuf_enqueue(&c->c2s, t, (int) strlen(t));
        TaskWakeup(c->task_id);
    };
    int id = start();
    cmd("SET mod=am low_cut=-4900 high_cut=4900 freq=9500");
    cmd("SET agc=1 hang=0 thresh=-110 slope=6 decay=500 manGain=50");
    cmd("SET AR OK in=12000 out=48000");
    ASSERT_TRUE(testutil::wait_for([&] { return rx_channels[ch].streaming && snd_inst[ch].freq_kHz == 9500; }, 5000));
    ASSERT_TRUE(testutil::wait_for([&] { return strcmp(TaskSlot(id)->reason, "wait data") == 0; }, 5000));
    auto t0 = std::chrono::steady_clock::now();
    cmd("SET mod=usb low_cut=300 high_cut=2700 freq=14200");
    ASSERT_TRUE(testutil::wait_for([&] { return snd_inst[ch].freq_kHz == 14200; }, 5000));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
    EXPECT_EQ(snd_inst[ch].seq, 0u) << "no frame was made meanwhile";
    c->killed = 1;
    TaskWakeup(id);
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
    snd_pump_wakes = saved_wakes;
}

}  // namespace

// The spectral noise reduction set up through the audio commands takes the noise beside a steady
// carrier down, whether the passband lies on one side of the carrier or around it.
TEST_F(RxSndTask, SpectralNoiseReductionWorksInEveryPassband) {
    struct {
        const char *mode;
        int lo, hi;
    } rows[] = {{"am", -4900, 4900}, {"am", -2500, 3500}, {"usb", 300, 2700}, {"lsb", -2700, -300}};
    auto power_db = [](const std::vector<float> &a) {
        // AC power of the second half (the carrier's DC is not noise).
        size_t n = a.size() / 2;
        double m = 0, p = 0;
        for (size_t i = a.size() - n; i < a.size(); i++) m += a[i];
        m /= n;
        for (size_t i = a.size() - n; i < a.size(); i++) p += (a[i] - m) * (a[i] - m);
        return 10 * log10(p / n + 1e-30);
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " " + std::to_string(r.lo) + ".." + std::to_string(r.hi));
        double level[2];
        for (int on = 0; on < 2; on++) {
            snd_chan_start(ch, kRate);
            snd_local_init(&L, ch, kRate);
            tune(r.mode, r.lo, r.hi);
            cmd("SET compression=0");
            rng.seed(9);
            if (on) {
                cmd("SET nr algo=3");
                cmd("SET nr type=0 param=0 pval=1");
                cmd("SET nr type=0 param=1 pval=0.95");
                cmd("SET nr type=0 param=2 pval=30");
                cmd("SET nr type=0 en=1");
            }
            level[on] = power_db(audio_of(run(tone(kA60, 0), kA60 / 30, 120)));
        }
        EXPECT_LT(level[1] - level[0], -5) << "off " << level[0] << " dB, on " << level[1] << " dB";
    }
}

// The noise-filter panel's off button ("SET nr type=0 en=0") switches the spectral reduction off,
// and while it is on a steady AM tone heard for seconds keeps its level: a steady carrier is
// not noise, only the noise beside it is taken down.
TEST_F(RxSndTask, SpectralNoiseReductionOffCommandAndSteadyTone) {
    const int blocks = 12 * kRate / 512;  // 12 s: the tone has long been steady when measured
    double tone_db[3], snr_db[3];
    for (int k = 0; k < 3; k++) {  // 0 never on, 1 on, 2 switched on and then off
        snd_chan_start(ch, kRate);
        snd_local_init(&L, ch, kRate);
        tune("am", -4900, 4900);
        cmd("SET compression=0");
        rng.seed(11);
        if (k > 0) {
            cmd("SET nr algo=3");
            cmd("SET nr type=0 param=0 pval=1");
            cmd("SET nr type=0 param=1 pval=0.95");
            cmd("SET nr type=0 param=2 pval=30");
            cmd("SET nr type=0 en=1");
        }
        if (k == 2) cmd("SET nr type=0 en=0");
        snr_db[k] = tone_over_rest(audio_of(run(am(kA60, 0.5, 1000), kA60 / 40, blocks)), 1000, &tone_db[k]);
    }
    printf("tone %.1f / %.1f / %.1f dB, tone over the rest %.1f / %.1f / %.1f dB (never on / on / off)\n", tone_db[0],
           tone_db[1], tone_db[2], snr_db[0], snr_db[1], snr_db[2]);
    EXPECT_NEAR(tone_db[1], tone_db[0], 1.0) << "the steady tone passes";
    EXPECT_GT(snr_db[1] - snr_db[0], 5) << "the noise beside it is lowered";
    EXPECT_NEAR(tone_db[2], tone_db[0], 0.2) << "off is off";
    EXPECT_NEAR(snr_db[2], snr_db[0], 0.5) << "off is off";
}

// With time stamps on, two-channel frames carry the time of their samples: it advances by one
// block's duration from frame to frame (from the blocks' ADC ticks), never stands still.
TEST_F(RxSndTask, TimeStampsAdvanceWithTheBlocks) {
    double saved_base = clk.adc_clock_base;
    int saved_adj = clk.manual_adj;
    clk.adc_clock_base = 66.665e6, clk.manual_adj = 0;
    int saved_decim = rx_decim;
    rx_decim = 5555;
    tune("iq", -5000, 5000);
    L.gps_tstamp = true;
    const double R = adc_clock_system(), step = 512.0 * rx_decim / R;
    std::vector<double> t;
    std::vector<TYPECPX> in(512, TYPECPX{100, 0});
    u64 tick = dpump.ref_ticks + 123456789;
    for (int b = 0; b < 40; b++, tick += 512ULL * rx_decim) {
        L.t_in = data_pump_block_time(tick, R);
        int k = snd_block(ch, &c, &L, in.data(), 512, snd_frame_buf(ch, true));
        ASSERT_EQ(k, SND_PAYLOAD_IQ);
        snd_frame_finish(ch, &L, k);
        const snd_pkt_iq_t &f = snd_inst[ch].out_iq;
        u32 sec, ns;
        memcpy(&sec, f.gpssec, 4), memcpy(&ns, f.gpsnsec, 4);
        t.push_back(sec + ns * 1e-9);
    }
    // The first frame has no stamp yet; the second holds the first block's output time.
    double want0 = fmod(123456789.0 / R + dpump.ref_week_sec + 604799.9710731618 +
                            (512.0 - 512 - snd_dsp(ch).agc.Delay()) * rx_decim / R + 604800,
                        604800);
    EXPECT_NEAR(t[1], want0, 1e-6);
    for (int b = 2; b < 40; b++) EXPECT_NEAR(t[b] - t[b - 1], step, 1e-6) << b;
    rx_decim = saved_decim;
    clk.adc_clock_base = saved_base, clk.manual_adj = saved_adj;
}

// The channel's FFT plans exist once its audio starts: no block waits for FFTW's planner.
TEST_F(RxSndTask, FftPlansAreMadeBeforeTheFirstBlock) {
    snd_chan_start(ch, kRate);
    EXPECT_TRUE(cfft_prepared(SPECNR_FFT));
}

namespace {
// Until its set-up is complete the task sleeps for its period, not in a poll, and a command
// (with the web layer's wake-up) ends the sleep at once.
TEST_F(RxSndTaskLife, SetUpWaitSleepsItsPeriodAndWakesForCommands) {
    rx_chans = rx_chans_served = 8;
    int id = start();
    auto remaining_ms = [&] {
        const task_t *t = TaskSlot(id);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (t->deadline.tv_sec - now.tv_sec) * 1e3 + (t->deadline.tv_nsec - now.tv_nsec) / 1e6;
    };
    ASSERT_TRUE(testutil::wait_for([&] { return strcmp(TaskSlot(id)->reason, "wait setup") == 0; }, 5000));
    // A fresh sleep has most of its 100 ms ahead (a 2 ms poll never has).
    EXPECT_TRUE(testutil::wait_for([&] { return remaining_ms() > 50; }, 5000));
    const char *t = "SET mod=am low_cut=-4900 high_cut=4900 freq=9500";
    nbuf_enqueue(&c->c2s, t, (int) strlen(t));
    TaskWakeup(id, TW_TIMED);
    EXPECT_TRUE(testutil::wait_for([&] { return snd_inst[ch].freq_kHz == 9500; }, 5000));
    c->killed = 1;
    TaskWakeup(id, TW_TIMED);
    EXPECT_TRUE(testutil::wait_for([&] { return !c->valid && !TaskIsInUse(id); }, 5000));
}
}  // namespace

namespace {
// A new listener starts on the middle loop preset whatever the last one chose; the user list's
// carrier offset is the loop's estimate; entering the family (with or without the option value)
// starts the loop afresh.
TEST_F(RxSndTask, SynchronousAmPresetsAndCarrierOffset) {
    cmd("SET sam_pll=0");
    ASSERT_EQ(sam_state[ch].pll_type, 0);
    snd_chan_start(ch, kRate);
    snd_local_init(&L, ch, kRate);
    EXPECT_EQ(sam_state[ch].pll_type, 1);
    EXPECT_FLOAT_EQ(sam_state[ch].damping, 0.65f);

    tune("sam", -4900, 4900);
    run(tone(kA60, 100), kA60 / 1000, 120);
    EXPECT_NEAR(fabs(sam_carrier_offset(ch)), 100, 5);
    cmd("SET mod=am low_cut=-4900 high_cut=4900 freq=10000");
    EXPECT_NE(sam_carrier_offset(ch), 0);
    cmd("SET mod=sam low_cut=-4900 high_cut=4900 freq=10000");
    EXPECT_EQ(sam_carrier_offset(ch), 0);
    EXPECT_EQ(sam_state[ch].loop_int, 0);
}
}  // namespace
