// The display extensions' per-block work on the channel's audio task: the I/Q display's and
// the time code's loops on a 512-sample block, the FFT display's conversion of one
// spectrum, and Loran-C's folding of a block into two traces.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "extensions/FFT/fft_core.h"
#include "extensions/IQ_display/iq_display_core.h"
#include "extensions/Loran_C/loran_c_core.h"
#include "extensions/timecode/timecode_core.h"

namespace {

// One 512-sample stretch of a complex tone of magnitude 1000, sampled at 12 kHz. The callers
// replay it unchanged, so a tone that doesn't fit a whole number of turns jumps in phase at each
// repeat: 3.2 Hz covers only about 0.14 turn per block. At 0 Hz every sample is 1000 + 0i and the
// seam vanishes.
std::vector<TYPECPX> block(double hz) {
    std::vector<TYPECPX> b(512);
    for (int i = 0; i < 512; i++) {
        std::complex<double> v = std::polar(1000.0, 2 * M_PI * hz * i / 12000.0);
        b[i] = TYPECPX{(float) v.real(), (float) v.imag()};
    }
    return b;
}

void BM_IqDisplayBlock(benchmark::State &state) {
    IqDisplay d;
    d.run(12000);
    // Argument 2 selects mode 2 with 200 as the second value; the others select mode 1 and pass
    // themselves on, so 4 gives (1, 4).
    d.set_pll_mode(state.range(0) == 2 ? 2 : 1, state.range(0) == 2 ? 200 : (int) state.range(0));
    d.set_draw(1);
    auto b = block(3.2);
    std::vector<std::vector<u1_t>> frames;
    std::vector<iq_status_t> st;
    for (auto _ : state) {
        d.process(b.data(), 512, frames, st);
        // Emptied each pass, or the output would pile up over the run and its growth would be
        // timed too.
        frames.clear();
        st.clear();
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_IqDisplayBlock)->Arg(1)->Arg(4)->Arg(2);

void BM_TimecodeBlock(benchmark::State &state) {
    TimeCode t;
    t.run(12000);
    auto b = block(3.2);
    u1_t out[512];
    for (auto _ : state) benchmark::DoNotOptimize(t.process(b.data(), 512, out));
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_TimecodeBlock);

void BM_FftDisplaySpectrum(benchmark::State &state) {
    FftDisplay d;
    d.set_func((int) state.range(0), false);
    d.set_itime(1.0);
    std::vector<TYPECPX> X(FFT_BINS, TYPECPX{100, 50});
    // Advances 43 ms per call, about the length of 512 samples at 12 kHz (42.7 ms).
    u32 ms = 0;
    for (auto _ : state) benchmark::DoNotOptimize(d.spectrum(0, X.data(), 12000, ms += 43));
}
BENCHMARK(BM_FftDisplaySpectrum)->Arg(FFT_WF)->Arg(FFT_INTEG);

void BM_LoranCBlock(benchmark::State &state) {
    LoranC l;
    l.init(12000, 12000);
    l.set_gri(0, 9940);
    l.set_gri(1, 7499);
    l.set_avg_algo(0, (int) state.range(0));
    l.set_avg_algo(1, (int) state.range(0));
    l.set_avg_param(0, 16);
    l.set_avg_param(1, 16);
    l.start();
    auto b = block(0);
    std::vector<loran_frame_t> frames;
    for (auto _ : state) {
        l.process(b.data(), 512, frames);
        frames.clear();
    }
    // Items are samples, so real time corresponds to 12000 items per second.
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_LoranCBlock)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
