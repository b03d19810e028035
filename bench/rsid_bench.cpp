// The RSID detector and its resampler: cost per 512-sample audio block at 12 kHz, on noise
// (the usual case: no burst, every search runs to the end of the table).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "support/dsp/resample.h"
#include "rx/snd/rsid.h"
#include "support/log.h"

namespace {

std::vector<s2_t> noise(int n) {
    std::vector<s2_t> v(n);
    unsigned s = 1;
    for (s2_t &x : v) {
        s = s * 1664525u + 1013904223u;
        x = (s2_t) ((int) (s >> 16) - 32768) / 8;
    }
    return v;
}

void BM_RsidReceiveBlock(benchmark::State &st) {
    static bool logs = (log_save_init(), true);
    (void) logs;
    rsid_t *r = &rsid_inst[15];
    rsid_init_rate(r, 15, RSID_BLOCK, 12000);
    std::vector<s2_t> a = noise(RSID_BLOCK * 64);
    size_t i = 0;
    for (auto _ : st) {
        rsid_receive(r, RSID_BLOCK, &a[i]);
        i = (i + RSID_BLOCK) % a.size();
    }
    st.counters["rt_factor"] =
        benchmark::Counter((double) RSID_BLOCK / 12000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RsidReceiveBlock);

void BM_AudioResample512To470(benchmark::State &st) {
    CAudioResample r;
    r.InitWithRatio(512, 11025.0f / 12000.0f);
    std::vector<float> in(512), out(r.iOutputBlockSize);
    for (int k = 0; k < 512; k++) in[k] = (float) sin(0.1 * k);
    for (auto _ : st) {
        r.Resample(in, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_AudioResample512To470);

}  // namespace
