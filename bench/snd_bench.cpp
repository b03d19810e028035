// The audio task's cost per block in each mode with every processing step on, and the
// load of 16 listeners plus 2 waterfalls at top speed: CPU share of one core and the
// real-time factor (seconds of signal per CPU second).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "rx/conn.h"
#include "rx/snd/snd.h"
#include "rx/snd/snd_task.h"
#include "rx/wf/wf.h"
#include "support/log.h"

namespace {

const int kRate = 12000;
const double kBlockSec = 512.0 / kRate;

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// 64 blocks of a -60 dBm AM signal with noise and clicks, in data-pump units.
const std::vector<TYPECPX> &signal_blocks() {
    static std::vector<TYPECPX> v = [] {
        std::vector<TYPECPX> s(64 * 512);
        std::mt19937 rng(1);
        std::normal_distribution<double> g(0, 0.2);
        double a = std::sqrt(std::pow(10, (-60 + 13) / 10.0) / 1.4904801e-08);
        for (size_t n = 0; n < s.size(); n++) {
            double m = a * (1 + 0.5 * sin(2 * M_PI * 1000 * n / kRate));
            double ph = 2 * M_PI * 300 * n / kRate;
            s[n] = {(float) (m * cos(ph) + g(rng) * a / 10), (float) (m * sin(ph) + g(rng) * a / 10)};
            if (n % 3000 == 0) s[n].re += (float) (50 * a);  // impulse for the blanker
        }
        return s;
    }();
    return v;
}

struct Chan {
    conn_t c{};
    snd_local_t L;
    std::vector<TYPECPX> in = std::vector<TYPECPX>(512);
    std::vector<u1_t> payload = std::vector<u1_t>(SND_PAYLOAD_IQ + 4096);
    int len = 0, blk = 0;
};

void cmd(Chan &k, int ch, const std::string &t) { snd_cmd(&k.c, ch, t.c_str(), kRate); }

// Every processing step the mode allows: impulse blanker, de-emphasis, noise reduction,
// signal squelch, overload mute, compression.
void setup(Chan &k, int ch, const char *mode, int lo, int hi) {
    static bool logs = (log_save_init(), true);
    (void) logs;
    audio_rate = kRate;
    k.c.rx_channel = ch;
    // A frame begun in the mode before is dropped: its length would run past the new mode's buffer.
    k.len = 0;
    k.c.adc_clock = 122.88e6;
    snd_chan_start(ch, kRate);
    snd_local_init(&k.L, ch, kRate);
    cmd(k, ch, std::string("SET mod=") + mode + " low_cut=" + std::to_string(lo) + " high_cut=" + std::to_string(hi) +
                   " freq=10000");
    cmd(k, ch, "SET agc=1 hang=0 thresh=-110 slope=6 decay=500 manGain=50");
    cmd(k, ch, "SET AR OK in=12000 out=48000");
    cmd(k, ch, "SET nb algo=1");
    cmd(k, ch, "SET nb type=0 param=0 pval=100");
    cmd(k, ch, "SET nb type=0 param=1 pval=50");
    cmd(k, ch, "SET nb type=0 en=1");
    cmd(k, ch, "SET nr algo=3");
    cmd(k, ch, "SET nr type=0 param=0 pval=1");
    cmd(k, ch, "SET nr type=0 param=1 pval=0.95");
    cmd(k, ch, "SET nr type=0 param=2 pval=8");
    cmd(k, ch, "SET nr type=0 en=1");
    cmd(k, ch, "SET de_emp=1");
    cmd(k, ch, "SET squelch=10 param=0.2");
    cmd(k, ch, "SET ovld_mute=1");
}

void one_block(Chan &k, int ch);
// First blocks make the FFT plans and fill the filters; they are not the steady cost.
void warm(Chan &k, int ch) {
    for (int i = 0; i < 16; i++) one_block(k, ch);
}

void one_block(Chan &k, int ch) {
    const auto &sig = signal_blocks();
    memcpy(k.in.data(), &sig[(size_t) (k.blk++ % 64) * 512], 512 * sizeof(TYPECPX));
    bool two = mode_flags(snd_inst[ch].mode) & MODE_STEREO;
    int want = two ? SND_PAYLOAD_IQ : SND_PAYLOAD;
    k.len += snd_block(ch, &k.c, &k.L, k.in.data(), 512, snd_frame_buf(ch, two) + k.len);
    if (k.len >= want) {
        benchmark::DoNotOptimize(snd_frame_finish(ch, &k.L, k.len));
        k.len = 0;
    }
}

struct ModeRow {
    const char *mode;
    int lo, hi;
};
const ModeRow kModes[] = {{"am", -4900, 4900}, {"usb", 300, 2700}, {"lsb", -2700, -300}, {"cw", 300, 700},
                          {"nbfm", -6000, 6000}, {"sam", -4900, 4900}, {"sas", -4900, 4900}, {"iq", -5000, 5000}};

void BM_SndBlock(benchmark::State &st) {
    const ModeRow &m = kModes[st.range(0)];
    st.SetLabel(m.mode);
    static Chan k;
    setup(k, 0, m.mode, m.lo, m.hi);
    warm(k, 0);
    double c0 = cpu_now();
    long a0 = bench_thread_allocs();
    for (auto _ : st) one_block(k, 0);
    double per_block = (cpu_now() - c0) / (double) st.iterations();
    st.counters["allocs_per_block"] = (double) (bench_thread_allocs() - a0) / (double) st.iterations();
    st.counters["us_per_block"] = per_block * 1e6;
    st.counters["rt_factor"] = kBlockSec / per_block;
}
BENCHMARK(BM_SndBlock)->DenseRange(0, (int) (sizeof kModes / sizeof kModes[0]) - 1);

// One second of signal (24 blocks) on 16 channels in mixed modes plus 24 lines on each of
// two waterfalls at zoom 0 and zoom 8 (23 frames per second at top speed).
void BM_Snd16Wf2(benchmark::State &st) {
    static Chan ks[16];
    for (int ch = 0; ch < 16; ch++) {
        const ModeRow &m = kModes[ch % 6];
        setup(ks[ch], ch, m.mode, m.lo, m.hi);
        warm(ks[ch], ch);
    }
    wf_tables_init();
    for (int w = 0; w < 2; w++) {
        wf_t *wf = &wf_inst.wf[w];
        memset((void *) wf, 0, sizeof *wf);
        wf->rx_chan = w;
        wf->zoom = w ? 8 : 0;
        wf->compression = 1;
        wf_geometry(wf, 122.88e6, 61.44e6, false, true);
        wf_pixel_gains(wf, 61.44e6, {nullptr, 0}, false);
        std::mt19937 rng(w);
        for (int n = 0; n < WF_NSAMPS; n++) wf_inst.samps[w][n][0] = (s2_t) (rng() % 2000), wf_inst.samps[w][n][1] = 0;
    }
    const int kBlocks = 24;
    double c0 = cpu_now();
    for (auto _ : st) {
        for (int b = 0; b < kBlocks; b++)
            for (int ch = 0; ch < 16; ch++) one_block(ks[ch], ch);
        for (int l = 0; l < kBlocks; l++)
            for (int w = 0; w < 2; w++) {
                wf_window_input(w);
                wf_compute(w, 0, false);
            }
    }
    double per_iter = (cpu_now() - c0) / (double) st.iterations();
    double signal_sec = kBlocks * kBlockSec;
    st.counters["cpu_share"] = per_iter / signal_sec;
    st.counters["rt_factor"] = signal_sec / per_iter;
}
BENCHMARK(BM_Snd16Wf2)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- end-to-end latency -------------------------------------------------------------------
// From a block leaving the data pump (written into the channel's ring and the channel's
// audio task woken, as the pump does) to its PCM frame in the connection's outbound
// queue, where the web server takes it for the socket. The real audio task runs on every
// channel; a stand-in pump writes blocks at the real rate.
#include <algorithm>
#include <atomic>
#include <thread>

#include "net/ndesc.h"
#include "rx/data_pump.h"
#include "support/task.h"

namespace {

double mono_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

void enqueue(conn_t *c, const std::string &s) { nbuf_enqueue(&c->c2s, s.data(), (int) s.size()); }

// The real audio task on the last n connection records, set up as a browser would (AM, PCM).
void start_channels(int n, conn_t **cs) {
    static bool once = (log_save_init(), true);
    (void) once;
    if (!conn_lock.init) lock_init(&conn_lock, "conn", true);
    snd_pump_wakes = true;  // the stand-in pump below wakes the tasks
    rx_chans = rx_chans_served = 16;
    nrx_samps = 512;
    rx_decim = 10240;
    audio_rate = kRate;
    static web_conn *dummy = reinterpret_cast<web_conn *>(&dummy);
    static bool started[16];
    for (int ch = 0; ch < n; ch++) {
        conn_t *c = &conns[N_CONNS - 1 - ch];
        cs[ch] = c;
        if (started[ch]) continue;
        memset((void *) c, 0, sizeof *c);
        c->magic = CONN_MAGIC;
        c->self_idx = N_CONNS - 1 - ch;
        c->valid = 1;
        c->type = STREAM_SOUND;
        c->rx_channel = ch;
        c->auth = c->auth_norva = 1;
        c->internal_conn = 1;
        c->iconn_snd_capture = 1;
        c->arrived = 1;
        c->adc_clock = 122.88e6;
        ndesc_init(&c->c2s, dummy);
        ndesc_init(&c->s2c, dummy);
        rx_dpump[ch].wr_pos = rx_dpump[ch].rd_pos = 0;
        rx_channels[ch].conn = c;
        c->task_func = rx_sound_task;
        enqueue(c, "SET mod=am low_cut=-4900 high_cut=4900 freq=9500");
        enqueue(c, "SET agc=1 hang=0 thresh=-110 slope=6 decay=500 manGain=50");
        enqueue(c, "SET compression=0");
        enqueue(c, "SET nb algo=1");
        enqueue(c, "SET nb type=0 param=0 pval=100");
        enqueue(c, "SET nb type=0 param=1 pval=50");
        enqueue(c, "SET nb type=0 en=1");
        enqueue(c, "SET nr algo=3");
        enqueue(c, "SET nr type=0 en=1");
        enqueue(c, "SET AR OK in=12000 out=48000");
        c->task_id = create_task(rx_sound_task, "SND", c, 70, ch | TASK_CHAN, 0);
        started[ch] = true;
    }
}

// A stand-in pump: blocks at the real rate into every streaming channel's ring, then the
// wake-ups, as the data pump does; on_block(k) sees each block's time.
struct pump_t {
    std::atomic<bool> stop{false};
    std::thread th;
    template <typename F>
    void start(int n, conn_t **cs, F on_block) {
        th = std::thread([this, n, cs, on_block] {
            const auto &sig = signal_blocks();
            double t0 = mono_now();
            for (int k = 0; !stop; k++) {
                double due = t0 + k * kBlockSec;
                double now = mono_now();
                if (due > now) {
                    timespec d{(time_t) (due - now), (long) ((due - now - (time_t) (due - now)) * 1e9)};
                    nanosleep(&d, nullptr);
                }
                for (int ch = 0; ch < n; ch++) {
                    if (!rx_channels[ch].streaming) continue;
                    rx_dpump_t &d = rx_dpump[ch];
                    int wr = d.wr_pos.load();
                    memcpy(d.in_samps[wr], &sig[(size_t) (k % 64) * 512], 512 * sizeof(iq_f32_t));
                    on_block(ch, mono_now());
                    d.wr_pos.store((wr + 1) % N_DPBUF);
                }
                for (int ch = 0; ch < n; ch++)
                    if (rx_channels[ch].enabled) TaskWakeup(cs[ch]->task_id, 0, 0);
            }
        });
    }
    void join() {
        stop = true;
        th.join();
    }
};

void drain(conn_t *c) {
    nbuf_t *nb;
    while (conn_queue_next(c, &nb, true) > 0) conn_queue_done(c, nb);
}

void BM_SndLatency(benchmark::State &st) {
    const int n = (int) st.range(0);
    conn_t *cs[16];
    start_channels(n, cs);
    const int kFrames = 120;
    std::vector<double> lat;
    for (auto _ : st) {
        std::vector<std::vector<double>> t_block(n, std::vector<double>(kFrames + 400, 0));
        std::vector<int> written(n, 0);
        std::vector<u32> seq0(n, 0);
        // Frames already queued belong to an earlier round.
        for (int ch = 0; ch < n; ch++) {
            drain(cs[ch]);
            seq0[ch] = snd_inst[ch].seq;
        }
        pump_t pump;
        pump.start(n, cs, [&](int ch, double t) {
            if (written[ch] < (int) t_block[ch].size()) t_block[ch][written[ch]] = t;
            written[ch]++;
        });
        // The consumer: the web server's side of the outbound queue.
        std::vector<int> got(n, 0);
        std::vector<int> first_block(n, -1);
        double end = mono_now() + 30;
        while (mono_now() < end) {
            bool all = true;
            for (int ch = 0; ch < n; ch++) {
                nbuf_t *nb;
                while (conn_queue_next(cs[ch], &nb, true) > 0) {
                    double t = mono_now();
                    const u1_t *f = (const u1_t *) nb->buf;
                    u32 s = f[4] | f[5] << 8 | f[6] << 16 | (u32) f[7] << 24;
                    // Block b since this round's start fills frame seq0 + 1 + b (one PCM block a
                    // frame); the first frame of the round fixes the offset.
                    if (first_block[ch] < 0) first_block[ch] = (int) (written[ch] - 1) - (int) (s - seq0[ch] - 1);
                    int b = first_block[ch] + (int) (s - seq0[ch] - 1);
                    if (b >= 0 && b < (int) t_block[ch].size() && t_block[ch][b] > 0 && got[ch] > 4)
                        lat.push_back(t - t_block[ch][b]);
                    got[ch]++;
                    conn_queue_done(cs[ch], nb);
                }
                if (got[ch] < kFrames) all = false;
            }
            if (all) break;
            usleep(20);
        }
        pump.join();
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        st.counters["p50_us"] = lat[lat.size() / 2] * 1e6;
        st.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1e6;
        st.counters["frames"] = (double) lat.size();
    }
}
BENCHMARK(BM_SndLatency)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// From a tuning command arriving (queued and the task woken, as the web layer does) to the
// first frame made with it (the new-frequency flag) in the outbound queue: the server's part
// of the delay between tuning and hearing.
void BM_SndTuneLatency(benchmark::State &st) {
    conn_t *cs[16];
    start_channels(1, cs);
    conn_t *c = cs[0];
    std::vector<double> lat;
    for (auto _ : st) {
        drain(c);
        pump_t pump;
        pump.start(1, cs, [](int, double) {});
        u32 rnd = 12345;
        for (int i = 0; i < 60; i++) {
            rnd = rnd * 1103515245u + 12345u;
            usleep(60000 + (rnd >> 16) % 50000);  // a new phase against the block clock
            drain(c);
            char cmd[96];
            snprintf(cmd, sizeof cmd, "SET mod=am low_cut=-4900 high_cut=4900 freq=%d", i % 2 ? 9500 : 9510);
            double t0 = mono_now();
            enqueue(c, cmd);
            TaskWakeup(c->task_id);
            double end = t0 + 2;
            bool seen = false;
            while (!seen && mono_now() < end) {
                nbuf_t *nb;
                while (conn_queue_next(c, &nb, true) > 0) {
                    if (!seen && nb->len > 3 && (((const u1_t *) nb->buf)[3] & SND_FLAG_NEW_FREQ)) {
                        lat.push_back(mono_now() - t0);
                        seen = true;
                    }
                    conn_queue_done(c, nb);
                }
                usleep(20);
            }
        }
        pump.join();
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        st.counters["p50_ms"] = lat[lat.size() / 2] * 1e3;
        st.counters["p95_ms"] = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)] * 1e3;
        st.counters["max_ms"] = lat.back() * 1e3;
        st.counters["block_ms"] = kBlockSec * 1e3;
    }
}
BENCHMARK(BM_SndTuneLatency)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
