// The CW skimmer: CPU per second of one channel's audio through all 128 lanes, with three
// keyed carriers in noise, and the memory a running skimmer holds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "extensions/CW_skimmer/cws_core.h"

namespace {

constexpr int RATE = 12000;

std::vector<s2_t> one_second() {
    std::vector<s2_t> s(RATE);
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0, 300);
    const double hz[] = {600, 900, 1400};
    for (int i = 0; i < RATE; i++) {
        double v = n(rng);
        // Keyed at 20 wpm: 60 ms on, 60 ms off.
        bool on = (i / (RATE * 60 / 1000)) % 2 == 0;
        if (on)
            for (double f : hz) v += 4000 * sin(2 * M_PI * f * i / RATE);
        s[i] = (s2_t) lrint(v);
    }
    return s;
}

void BM_CwsOneChannelSecond(benchmark::State &state) {
    std::vector<s2_t> audio = one_second();
    CwSkimmer sk;
    sk.start(RATE);
    cws_chars_t out;
    for (auto _ : state) {
        for (int i = 0; i < RATE; i += 512) sk.process(audio.data() + i, std::min(512, RATE - i), out);
        out.clear();
    }
    state.counters["MB_held"] = (double) sk.memory() / 1e6;
}

}  // namespace

BENCHMARK(BM_CwsOneChannelSecond)->Unit(benchmark::kMillisecond);
