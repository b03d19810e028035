// The ALE 2G decoder: cost per 512-sample block of 12 kHz audio (resampling to 8 kHz, the
// sliding DFT, the 17 rows' votes and Golay decodes), on noise and on a stream of words,
// for one channel and for 16 channels in turn; rt_factor: seconds of audio per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "extensions/ALE_2G/ale_core.h"

namespace {

// 8-FSK at 125 baud on the decoder's bins (tones 125 + 250 k Hz), the tones drawn at random,
// or noise.
std::vector<s2_t> audio(bool tones, int n) {
    std::vector<s2_t> v(n);
    unsigned s = 1;
    double ph = 0;
    int tone = 0;
    for (int i = 0; i < n; i++) {
        s = s * 1664525u + 1013904223u;
        if (!tones) {
            v[i] = (s2_t) (((int) (s >> 16) - 32768) / 8);
            continue;
        }
        if (i % 96 == 0) tone = (int) (s >> 29);
        ph += 2 * M_PI * (125 + 250 * tone) / 12000;
        v[i] = (s2_t) (9000 * sin(ph));
    }
    return v;
}

void run(benchmark::State &st, bool tones) {
    const int chans = (int) st.range(0);
    std::vector<std::unique_ptr<ale::AleDecoder>> d;
    ale::events_t ev;
    for (int c = 0; c < chans; c++) {
        d.push_back(std::make_unique<ale::AleDecoder>());
        d.back()->init(true, 512, 12000, false, ev);
    }
    std::vector<s2_t> a = audio(tones, 512 * 240);
    size_t i = 0;
    for (auto _ : st) {
        for (auto &x : d) x->input_block(&a[i], 512, 0, ev);
        ev.clear();
        i = (i + 512) % a.size();
    }
    st.counters["rt_factor"] =
        benchmark::Counter(512.0 / 12000 * chans, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AleBlockNoise(benchmark::State &st) { run(st, false); }
void BM_AleBlockTones(benchmark::State &st) { run(st, true); }
BENCHMARK(BM_AleBlockNoise)->Arg(1)->Arg(16);
BENCHMARK(BM_AleBlockTones)->Arg(1)->Arg(16);

}  // namespace
