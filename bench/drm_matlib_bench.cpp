// DRM mathematics library: the transforms at the receiver's sizes beside the same FFTW plan
// run directly (copy in, execute, copy out), and the filters per block. The filters' numpy/scipy
// figures for the same sizes come from bench/drm_matlib_bench.py.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"
#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

namespace {

// OFDM symbol lengths of modes A-D at 24 and 48 kHz, and the filter transforms.
const std::vector<int64_t> kSizes = {224, 352, 448, 512, 576, 704, 1024, 1152, 2048};

// Seeding with the length gives a size the same noise in each run, so figures from two runs come
// from equal input.
CComplexVector random_complex(int n) {
    std::mt19937 rng(n);
    std::normal_distribution<float> d;
    CComplexVector v(n);
    for (int i = 0; i < n; i++) v[i] = CComplex(d(rng), d(rng));
    return v;
}

CRealVector random_real(int n) {
    // The seed is one off from random_complex's, so real and complex inputs of one length don't
    // start from the same draws.
    std::mt19937 rng(n + 1);
    std::normal_distribution<float> d;
    CRealVector v(n);
    for (int i = 0; i < n; i++) v[i] = d(rng);
    return v;
}

void BM_DrmFft(benchmark::State &state) {
    const int n = int(state.range(0));
    const CComplexVector x = random_complex(n);
    // The cache is made outside the loop, so what Fft keeps in it lasts through the timed calls
    // instead of being rebuilt in each.
    CFftPlanCache cache;
    for (auto _ : state) benchmark::DoNotOptimize(Fft(x, cache));
    // One item is one transform here. The filter benchmarks multiply by n and so report samples,
    // and the two rates can't be compared directly.
    state.SetItemsProcessed(state.iterations());
}

// The receiver's form: the result vector kept from call to call.
void BM_DrmFftInto(benchmark::State &state) {
    const int n = int(state.range(0));
    const CComplexVector x = random_complex(n);
    CFftPlanCache cache;
    CComplexVector y;
    for (auto _ : state) {
        Fft(x, y, cache);
        benchmark::DoNotOptimize(y.Data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareFftwComplex(benchmark::State &state) {
    const int n = int(state.range(0));
    const CComplexVector x = random_complex(n);
    // The plan is tied to these two arrays, which is why the loop must copy in and out. FFTW's
    // allocator aligns them for its SIMD code.
    fftwf_complex *in = fftwf_alloc_complex(n), *out = fftwf_alloc_complex(n);
    // FFTW_ESTIMATE chooses a plan without timing trial runs. FFTW_DESTROY_INPUT lets the
    // execution overwrite in, which does no harm because the loop refills it before each one.
    fftwf_plan p = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    CComplexVector y(n);
    for (auto _ : state) {
        memcpy(in, x.Data(), sizeof(fftwf_complex) * n);
        fftwf_execute(p);
        // The raw copy relies on CComplex being two adjacent floats, real part first, just as
        // fftwf_complex is.
        memcpy(static_cast<void *>(y.Data()), out, sizeof(fftwf_complex) * n);
        benchmark::DoNotOptimize(y.Data());
    }
    fftwf_destroy_plan(p);
    fftwf_free(in), fftwf_free(out);
    state.SetItemsProcessed(state.iterations());
}

void BM_DrmRealFft(benchmark::State &state) {
    const int n = int(state.range(0));
    const CRealVector x = random_real(n);
    CFftPlanCache cache;
    for (auto _ : state) benchmark::DoNotOptimize(RealFft(x, cache));
    state.SetItemsProcessed(state.iterations());
}

void BM_DrmRealFftInto(benchmark::State &state) {
    const int n = int(state.range(0));
    const CRealVector x = random_real(n);
    CFftPlanCache cache;
    CComplexVector y;
    for (auto _ : state) {
        RealFft(x, y, cache);
        benchmark::DoNotOptimize(y.Data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareFftwR2HC(benchmark::State &state) {
    const int n = int(state.range(0));
    const CRealVector x = random_real(n);
    float *in = fftwf_alloc_real(n), *out = fftwf_alloc_real(n);
    fftwf_plan p = fftwf_plan_r2r_1d(n, in, out, FFTW_R2HC, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    // A real input of n samples has n / 2 + 1 distinct bins; the others are their conjugates.
    CComplexVector y(n / 2 + 1);
    for (auto _ : state) {
        memcpy(in, x.Data(), sizeof(float) * n);
        fftwf_execute(p);
        y[0] = out[0];
        // R2HC stores real parts upwards from out[0] and imaginary parts downwards from the end.
        // For n = 224, bin 1 is out[1] with out[223], and the last pass, k = 111, takes out[111]
        // with out[113].
        for (int k = 1; k < (n + 1) / 2; k++) y[k] = CComplex(out[k], out[n - k]);
        // With even n the middle element, out[112] for n = 224, is the purely real Nyquist bin and
        // has no imaginary partner. Odd lengths have no such bin.
        if (n % 2 == 0) y[n / 2] = out[n / 2];
        benchmark::DoNotOptimize(y.Data());
    }
    fftwf_destroy_plan(p);
    fftwf_free(in), fftwf_free(out);
    state.SetItemsProcessed(state.iterations());
}

// One block of the DRM band-pass (two real overlap-save filters).
void BM_DrmBandpass(benchmark::State &state) {
    const int n = int(state.range(0));
    CDrmBandpassFilter f;
    f.Init(24000, n, 3, 6000, true);
    CVector<std::complex<float>> v(n);
    const CComplexVector x = random_complex(n);
    for (auto _ : state) {
        // Process works on v in place, so the input is restored before each call; otherwise the
        // filter would be fed its own output. This copy is part of the measured time.
        for (int i = 0; i < n; i++) v[i] = x[i];
        f.Process(v);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Biquad IIR and a 64-tap FIR over blocks of n samples.
void BM_DrmFilterIir(benchmark::State &state) {
    const int n = int(state.range(0));
    CRealVector b(3), a(3), z(3);
    // In the usual transfer-function form the poles have magnitude sqrt(0.3), about 0.55, so the
    // filter is stable however many blocks are run.
    b[0] = 0.2f, b[1] = 0.4f, b[2] = 0.2f, a[0] = 1, a[1] = -0.6f, a[2] = 0.3f;
    const CRealVector x = random_real(n);
    for (auto _ : state) benchmark::DoNotOptimize(Filter(b, a, x, z));
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_DrmFilterFir64(benchmark::State &state) {
    const int n = int(state.range(0));
    const CRealVector b = FirLowPass(HammingWindow(64), 0.2f);
    CRealVector a(1), z(64);
    // A lone a[0] = 1 means no feedback, which makes the general Filter act as a plain FIR.
    a[0] = 1;
    const CRealVector x = random_real(n);
    for (auto _ : state) benchmark::DoNotOptimize(Filter(b, a, x, z));
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_DrmDecimatingFir(benchmark::State &state) {
    const int n = int(state.range(0));
    const CComplexVector h = random_complex(64), x = random_complex(n);
    CComplexVector z(0);
    for (auto _ : state) benchmark::DoNotOptimize(DecimatingFir(h, x, z, 4));
    // This counts samples going in, not the fewer that come out, so the rate compares with those
    // of the other filters.
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_DrmFft)->ArgsProduct({kSizes});
BENCHMARK(BM_DrmFftInto)->ArgsProduct({kSizes});
BENCHMARK(BM_BareFftwComplex)->ArgsProduct({kSizes});
BENCHMARK(BM_DrmRealFft)->ArgsProduct({kSizes});
BENCHMARK(BM_DrmRealFftInto)->ArgsProduct({kSizes});
BENCHMARK(BM_BareFftwR2HC)->ArgsProduct({kSizes});
BENCHMARK(BM_DrmBandpass)->Arg(512)->Arg(1024);
BENCHMARK(BM_DrmFilterIir)->Arg(512)->Arg(4096);
BENCHMARK(BM_DrmFilterFir64)->Arg(512)->Arg(4096);
BENCHMARK(BM_DrmDecimatingFir)->Arg(512)->Arg(4096);
