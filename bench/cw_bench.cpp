// CW decoder cost per second of audio: one channel, and a decoder on each of 8 channels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "extensions/CW_decoder/cw.h"
#include "support/log.h"

namespace {

// 10 s of keyed 700 Hz tone at 20 wpm with noise, 12 kHz, in 512-sample blocks.
std::vector<s2_t> keyed_audio() {
    const int rate = 12000, n = 10 * rate, dot = rate * 60 / 1000;  // 60 ms dots
    std::vector<s2_t> a(n);
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0, 1500);
    for (int i = 0; i < n; i++) {
        int u = (i / dot) % 8;  // dot, gap, dash (3), gap (3)
        bool on = u == 0 || (u >= 2 && u <= 4);
        double v = (on ? 12000 * sin(2 * M_PI * 700 * i / rate) : 0) + g(rng);
        a[i] = (s2_t) std::lrint(std::fmax(-32767, std::fmin(32767, v)));
    }
    return a;
}

void start(int ch) {
    char m1[] = "SET cw_train=100", m2[] = "SET cw_pboff=700", m3[] = "SET cw_auto_thresh=1";
    cw_msgs(m1, ch);
    cw_msgs(m2, ch);
    cw_msgs(m3, ch);
}

void run(benchmark::State &state, int chans) {
    static bool logs = (log_save_init(), true);
    (void) logs;
    static std::vector<s2_t> a = keyed_audio();
    for (int ch = 0; ch < chans; ch++) start(ch);
    size_t nblk = a.size() / 512;
    for (auto _ : state)
        for (size_t b = 0; b < nblk; b++)
            for (int ch = 0; ch < chans; ch++) cw_decode_block(ch, &a[b * 512], 512);
    // Real time is seconds of audio per channel; the share of one core follows from it.
    state.counters["audio_s_per_iter"] = (double) nblk * 512 / 12000;
    state.counters["channels"] = chans;
}

void BM_CwDecodeOneChannel(benchmark::State &s) { run(s, 1); }
void BM_CwDecodeEightChannels(benchmark::State &s) { run(s, 8); }
BENCHMARK(BM_CwDecodeOneChannel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CwDecodeEightChannels)->Unit(benchmark::kMillisecond);

}  // namespace
