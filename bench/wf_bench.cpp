// The waterfall's cost per line (window, 8192-point FFT, bins to pixels, bytes,
// compression) at zoom 0 and a deep zoom, against a plain FFTW transform of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "rx/wf/wf.h"

namespace {

void setup_line(int ch, int zoom, int interp) {
    wf_tables_init();
    wf_t *w = &wf_inst.wf[ch];
    memset((void *) w, 0, sizeof *w);
    w->rx_chan = ch;
    w->zoom = zoom;
    w->interp = interp;
    w->compression = 1;
    wf_geometry(w, 122.88e6, 61.44e6, false, true);
    wf_pixel_gains(w, 61.44e6, {nullptr, 0}, false);
    std::mt19937 rng(ch);
    for (int n = 0; n < WF_NSAMPS; n++) {
        wf_inst.samps[ch][n][0] = (s2_t) (rng() % 4000 - 2000);
        wf_inst.samps[ch][n][1] = (s2_t) (rng() % 4000 - 2000);
    }
}

void BM_WfLine(benchmark::State &st) {
    int zoom = (int) st.range(0), interp = (int) st.range(1);
    setup_line(0, zoom, interp);
    for (auto _ : st) {
        wf_window_input(0);
        wf_compute(0, 0, false);
        benchmark::DoNotOptimize(wf_inst.wf[0].out.buf);
    }
    // Lines per second one core makes; top speed needs 23 per waterfall.
    st.counters["lines"] = benchmark::Counter((double) st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WfLine)->Args({0, WF_MAX})->Args({8, WF_MAX})->Args({8, WF_CMA})->Args({8, WF_DROP});

// A line with the impulse blanker and the test pulse on.
void BM_WfLineBlanked(benchmark::State &st) {
    setup_line(0, 8, WF_MAX);
    wf_t *w = &wf_inst.wf[0];
    w->nb_enable[WF_NB_BLANKER] = w->nb_enable[WF_NB_BLANKER_WF] = w->nb_enable[WF_NB_TEST] = 1;
    w->nb_param[WF_NB_BLANKER][0] = 100;
    w->nb_param[WF_NB_BLANKER][1] = 50;
    w->nb_param[WF_NB_TEST][0] = 0.5f;
    w->nb_param[WF_NB_TEST][1] = 3;
    w->nb_param_changed[WF_NB_BLANKER] = 1;
    u32 sec = 0;
    for (auto _ : st) {
        wf_window_input(0);
        wf_noise_input(0, sec++);
        wf_compute(0, 0, false);
        benchmark::DoNotOptimize(w->out.buf);
    }
    st.counters["lines"] = benchmark::Counter((double) st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WfLineBlanked);

// Reference: the transform alone.
void BM_WfFftwRef(benchmark::State &st) {
    setup_line(0, 0, WF_MAX);
    for (auto _ : st) {
        fftwf_execute_dft(wf_inst.plan, wf_inst.fft_in[0], wf_inst.fft_out[0]);
        benchmark::DoNotOptimize(wf_inst.fft_out[0]);
    }
}
BENCHMARK(BM_WfFftwRef);

}  // namespace
