// Receiver DSP blocks: cost per 512-sample block, and the audio chain for 16 channels beside the
// same chain built from liquid-dsp (when the library is installed: bench/dsp_bench.sh).
//
// Chain per channel and block: impulse blanker on the raw I/Q, passband filter (513 taps, 1024-point
// fast convolution), AGC to 16-bit audio, LMS noise reduction (64 taps), IMA-ADPCM. liquid-dsp has
// no impulse blanker and no ADPCM coder, so both chains run ours for those two stages; the other
// three are liquid's fftfilt_cccf, agc_crcf and eqlms_rrrf.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "rx/dsp/level/agc.h"
#include "rx/dsp/dsp_prims.h"
#include "rx/dsp/filter/fastfir.h"
#include "rx/dsp/filter/fir.h"
#include "rx/dsp/squelch/fm_squelch.h"
#include "rx/dsp/ima_adpcm.h"
#include "rx/dsp/nr/lms_nr.h"
#include "rx/dsp/blank/nb2.h"
#include "rx/dsp/blank/noiseproc.h"
#include "rx/dsp/demod/fm.h"
#include "rx/dsp/demod/sam.h"
#include "rx/dsp/nr/specnr.h"
#include "support/fft_rigor.h"

#ifdef SONDREL_HAVE_LIQUID
#include <liquid/liquid.h>
// eqlms_rrrf_push is marked deprecated in liquid 1.5 but is still the way to feed one sample.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

// N is also built into the masks of the LMS loops and the filter sizes: 513 taps in a 1024-point
// transform leave 1024 - 512 = 512 new samples, one transform per block. At 12 kHz a block lasts
// 42.7 ms.
constexpr int N = 512, NCH = 16;
constexpr double FS = 12000;

// A channel's raw block: SSB-like tones, noise and a few impulses.
struct Input {
    TYPECPX iq[NCH][N];
    int16_t audio[NCH][N];
    // A fixed seed gives the same samples in each run, so timings of different runs and of both
    // chains compare like with like.
    Input() {
        uint32_t s = 1;
        for (int c = 0; c < NCH; c++)
            for (int i = 0; i < N; i++) {
                s = s * 1664525u + 1013904223u;
                // The top 24 bits of s, 0 to 16777215, scale to 0..2; less 1 and times 300 that is
                // noise within ±300. The unsigned product above wraps modulo 2^32, which the
                // generator relies on.
                float nz = (float) ((s >> 8) * (1.0 / 8388608.0) - 1.0) * 300;
                double t = i / FS;
                iq[c][i] = {(float) (3000 * cos(2 * M_PI * (700 + 50 * c) * t)) + nz,
                            (float) (3000 * sin(2 * M_PI * (700 + 50 * c) * t)) - nz};
                // Samples 0, 173 and 346 are hit, so every block gives the blankers three
                // impulses.
                if (i % 173 == 0) iq[c][i].re += 40000;
                // The peak stays near 5000 + 900 = 5900, well inside 16 bits, so the cast never
                // overflows.
                audio[c][i] = (int16_t) (5000 * sin(2 * M_PI * 900 * t) + nz * 3);
            }
    }
};
// The signal is built on the first call and then shared by all the benchmarks. It is const, so a
// stage that works in place needs its own copy.
const Input &input() {
    static Input in;
    return in;
}

void per_block(benchmark::State &st, int blocks_per_iter = 1) {
    st.counters["x_realtime"] =
        benchmark::Counter((double) st.iterations() * blocks_per_iter * N / FS, benchmark::Counter::kIsRate);
}

// ---- single blocks ----

void BM_Cfft512(benchmark::State &st) {
    alignas(32) float buf[2 * 512];
    // Copied once only: the transform has a single buffer for input and output, so each pass
    // starts from the result of the one before.
    memcpy(buf, input().iq[0], sizeof(buf));
    cfft(&cfft_inst_512, buf, false, true);  // plans are made on first use
    for (auto _ : st) {
        cfft(&cfft_inst_512, buf, false, true);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Cfft512);

// Its peer: FFTW's own out-of-place 512-point transform, no copy, no order change.
void BM_Cfft512FftwRef(benchmark::State &st) {
    fftwf_complex *a = fftwf_alloc_complex(512), *b = fftwf_alloc_complex(512);
    fftwf_plan p = fftwf_plan_dft_1d(512, a, b, FFTW_FORWARD, fft_plan_rigor() | FFTW_DESTROY_INPUT);
    // The input is filled in after planning, since FFTW overwrites both arrays while it plans
    // unless it merely estimates.
    memcpy(a, input().iq[0], 512 * sizeof(fftwf_complex));
    for (auto _ : st) {
        fftwf_execute(p);
        benchmark::DoNotOptimize(b);
    }
    fftwf_destroy_plan(p);
    fftwf_free(a);
    fftwf_free(b);
}
BENCHMARK(BM_Cfft512FftwRef);

// The filter object lives across the iterations, so its design cost stays outside the loop and
// each pass continues from the history of the last block.
void BM_FastFir(benchmark::State &st) {
    auto f = std::make_unique<CFastFIR>();
    f->Design(0, 300, 2700, 0, FS);
    TYPECPX out[N];
    for (auto _ : st) {
        f->Filter(0, N, input().iq[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_FastFir);

// The type of out picks the Apply overload: complex output here, 16-bit audio in BM_AgcReal. Of
// the Configure arguments only the second differs between the two.
void BM_AgcComplex(benchmark::State &st) {
    auto a = std::make_unique<CAgc>();
    a->Configure(true, false, -100, 50, 0, 500, FS);
    TYPECPX out[N];
    for (auto _ : st) {
        a->Apply(N, input().iq[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_AgcComplex);

void BM_AgcReal(benchmark::State &st) {
    auto a = std::make_unique<CAgc>();
    a->Configure(true, true, -100, 50, 0, 500, FS);
    int16_t out[N];
    for (auto _ : st) {
        a->Apply(N, input().iq[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_AgcReal);

void BM_FirLowPass(benchmark::State &st) {
    CFir f;
    f.DesignLowPass(0, false, 1, 50, 2700, 4860, FS);
    float in[N], out[N];
    // Converted ahead of the loop, so that the timing holds the filter and its 16-bit output but
    // not the conversion of the input.
    for (int i = 0; i < N; i++) in[i] = input().audio[0][i];
    int16_t o16[N];
    for (auto _ : st) {
        f.Run(N, in, o16);
        benchmark::DoNotOptimize(o16);
    }
    (void) out;
    // The design chooses the number of taps, so it is reported beside the time; BM_Liquid_FirFilt
    // designs with the same arguments and so runs the same length.
    st.counters["taps"] = f.ntaps;
    per_block(st);
}
BENCHMARK(BM_FirLowPass);

void BM_Biquad(benchmark::State &st) {
    CBiquad b;
    b.DesignLowPass(2000, 0.707f, FS);
    int16_t out[N];
    for (auto _ : st) {
        b.Process(N, input().audio[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_Biquad);

void BM_FmSquelch(benchmark::State &st) {
    auto sq = std::make_unique<fm_squelch>();
    fm_squelch_init(sq.get(), 0, FS);
    fm_squelch_set(sq.get(), 50, 0);
    float in[N];
    for (int i = 0; i < N; i++) in[i] = input().audio[0][i];
    int16_t out[N];
    for (auto _ : st) {
        fm_squelch_process(sq.get(), N, in, out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_FmSquelch);

void BM_FmDemod(benchmark::State &st) {
    FmDemod fm;
    fm.configure(FS);
    float out[N];
    for (auto _ : st) {
        fm.execute(N, input().iq[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_FmDemod);

void BM_NoiseBlanker(benchmark::State &st) {
    auto np = std::make_unique<CNoiseProc>();
    // The same settings as in both chains. Here the result goes to a separate buffer, so the
    // shared input needs no copy; the chains blank in place.
    float p[2] = {1000, 50};
    np->Setup("SND", p, FS);
    TYPECPX out[N];
    for (auto _ : st) {
        np->Blank(N, input().iq[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_NoiseBlanker);

void BM_SamDemod(benchmark::State &st) {
    sam_init_globals(12000);
    sam_pll_set(0, 1);
    sam_pll_set(0, -1);
    int mode = (int) st.range(0);
    TYPECPX iq[N];
    int16_t out[N];
    for (auto _ : st) {
        // sam_demod gets a writable buffer, so a fresh copy gives every pass the same input. The
        // copy is part of the measured time.
        memcpy(iq, input().iq[0], sizeof(iq));
        sam_demod(0, mode, 0, N, iq, out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_SamDemod)->Arg(SAM_MODE_SAM)->Arg(SAM_MODE_SAU);

void BM_PredictiveBlanker(benchmark::State &st) {
    float p[3] = {0.95f, 10, 7};
    nb2_init(0, p);
    int16_t out[N];
    for (auto _ : st) {
        nb2_process(0, N, input().audio[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_PredictiveBlanker);

void BM_SpectralNr(benchmark::State &st) {
    float p[3] = {1, 0.95f, 30};
    specnr_passband(0, 300, 2700);
    specnr_init(0, p, 12000);
    int16_t out[N];
    for (auto _ : st) {
        specnr_process(0, N, input().audio[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_SpectralNr);

void BM_LeakyLms(benchmark::State &st) {
    // Google Benchmark may call this function several times while it looks for an iteration count;
    // the static state is therefore initialised again on each call, before the loop.
    static lms_nr_t nr;
    float p[3] = {48, 0.125f, 0.99915f};
    lms_nr_init(&nr, NR_NOTCH, p);
    int16_t out[N];
    for (auto _ : st) {
        lms_nr_process(&nr, N, input().audio[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_LeakyLms);

void BM_NormalisedLms(benchmark::State &st) {
    // 64 taps, a delay of 16 samples, a step of 0.08192 / 1024 = 8e-5 and a last value of 8192 /
    // 65536 = 0.125, the same as in OurChain. The filter's state is found by channel number, so
    // this run and the chain's channel 0 use the same one and each must call anr_init first.
    float q[4] = {64, 16, (float) (0.08192 / 1024), (float) (8192.0 / 65536)};
    anr_init(0, NR_DENOISE, q);
    int16_t out[N];
    for (auto _ : st) {
        anr_process(0, NR_DENOISE, N, input().audio[0], out);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_NormalisedLms);

void BM_ImaAdpcm(benchmark::State &st) {
    ima_adpcm_state_t s{0, 0, 0, 0};
    // Four bits per sample: 512 samples become 256 bytes. The coder state s runs on from block to
    // block.
    uint8_t out[N / 2];
    for (auto _ : st) {
        ima_encode_audio(input().audio[0], out, N, &s);
        benchmark::DoNotOptimize(out);
    }
    per_block(st);
}
BENCHMARK(BM_ImaAdpcm);

// ---- the chain, 16 channels ----

struct OurChain {
    CNoiseProc nb[NCH];
    CFastFIR pbf[NCH];
    CAgc agc[NCH];
    // Coder states start at zero and then carry over between blocks, as do the states of the other
    // stages; one object per channel keeps the channels apart.
    ima_adpcm_state_t adpcm[NCH] = {};
    TYPECPX raw[NCH][N], filt[NCH][N];
    int16_t audio[NCH][N];
    uint8_t enc[NCH][N / 2];
    OurChain() {
        float p[2] = {1000, 50};
        float q[4] = {64, 16, (float) (0.08192 / 1024), (float) (8192.0 / 65536)};
        for (int c = 0; c < NCH; c++) {
            nb[c].Setup("SND", p, FS);
            pbf[c].Design(0, 300, 2700, 0, FS);
            agc[c].Configure(true, false, -100, 50, 0, 500, FS);
            // The only stage whose state is not a member: it is selected by c, so two OurChain
            // objects alive at once would share it.
            anr_init(c, NR_DENOISE, q);
        }
    }
    void block() {
        for (int c = 0; c < NCH; c++) {
            // Blank works in place on raw, so the shared input is copied first. LiquidChain makes
            // the same copy, which keeps the two timings comparable.
            memcpy(raw[c], input().iq[c], sizeof(raw[c]));
            nb[c].Blank(N, raw[c], raw[c]);
            pbf[c].Filter(c, N, raw[c], filt[c]);
            agc[c].Apply(N, filt[c], audio[c]);
            // The noise reduction reads and writes the same audio buffer, and the coder then takes
            // its result.
            anr_process(c, NR_DENOISE, N, audio[c], audio[c]);
            ima_encode_audio(audio[c], enc[c], N, &adpcm[c]);
        }
    }
};

void BM_Chain16_Ours(benchmark::State &st) {
    auto ch = std::make_unique<OurChain>();
    for (auto _ : st) {
        ch->block();
        benchmark::DoNotOptimize(ch->enc);
    }
    per_block(st);
}
BENCHMARK(BM_Chain16_Ours);

#ifdef SONDREL_HAVE_LIQUID

using lcpx = std::complex<float>;

// The same three filter/AGC/LMS stages from liquid-dsp, with the same taps and sizes.
struct LiquidChain {
    // The blanker and the ADPCM coder are the same code as in OurChain, so a difference between
    // the two chains comes from the filter, AGC and LMS stages.
    CNoiseProc nb[NCH];
    fftfilt_cccf pbf[NCH];
    agc_crcf agc[NCH];
    eqlms_rrrf lms[NCH];
    float dline[NCH][32] = {};
    int didx[NCH] = {};
    ima_adpcm_state_t adpcm[NCH] = {};
    lcpx raw[NCH][N], filt[NCH][N], agced[NCH][N];
    int16_t audio[NCH][N];
    uint8_t enc[NCH][N / 2];
    LiquidChain() {
        // The passband filter's own taps: an impulse through one of ours.
        auto probe = std::make_unique<CFastFIR>();
        // Must come before Design, which computes the response that the impulse then reads out.
        probe->SetCicCompensation(false);
        probe->Design(0, 300, 2700, 0, FS);
        // The response is 513 samples long, one more than a block, so the probe runs two blocks of
        // 512 and the first 513 outputs become the taps.
        std::vector<TYPECPX> imp(1024, TYPECPX{0, 0}), h(1024);
        imp[0].re = 1;
        probe->Filter(0, 1024, imp.data(), h.data());
        std::vector<lcpx> taps(513);
        for (int i = 0; i < 513; i++) taps[i] = {h[i].re, h[i].im};
        float p[2] = {1000, 50};
        for (int c = 0; c < NCH; c++) {
            nb[c].Setup("SND", p, FS);
            // liquid needs a block of at least taps - 1 samples, here 513 - 1 = 512, which N just
            // meets. Each execute call then consumes exactly N samples.
            pbf[c] = fftfilt_cccf_create(taps.data(), 513, N);
            agc[c] = agc_crcf_create();
            agc_crcf_set_bandwidth(agc[c], 1e-3f);
            // The loop steers towards unit level, so the scale puts the output near 0.7 * 32767 =
            // 22937; the denoiser below divides by 32767 again.
            agc_crcf_set_scale(agc[c], 0.7f * 32767);
            lms[c] = eqlms_rrrf_create(nullptr, 64);
            // Equal to the step 0.08192 / 1024 given to anr_init in OurChain.
            eqlms_rrrf_set_bw(lms[c], 8e-5f);
        }
    }
    // The liquid handles are plain pointers owned by this object, so it must not be copied: each
    // would be destroyed twice.
    ~LiquidChain() {
        for (int c = 0; c < NCH; c++) {
            fftfilt_cccf_destroy(pbf[c]);
            agc_crcf_destroy(agc[c]);
            eqlms_rrrf_destroy(lms[c]);
        }
    }
    void block() {
        for (int c = 0; c < NCH; c++) {
            // The blanker takes TYPECPX and liquid takes std::complex<float>; the cast relies on
            // both being two floats, real part first.
            TYPECPX *r = reinterpret_cast<TYPECPX *>(raw[c]);
            memcpy(r, input().iq[c], sizeof(raw[c]));
            nb[c].Blank(N, r, r);
            fftfilt_cccf_execute(pbf[c], raw[c], filt[c]);
            agc_crcf_execute_block(agc[c], filt[c], N, agced[c]);
            for (int i = 0; i < N; i++) {
                // Denoiser: predict the sample from the input 16 samples back, keep the prediction.
                float x = agced[c][i].real() * (1.0f / 32767);
                float *dl = dline[c];
                // Read before the slot is overwritten: the index wraps at 16, so the slot still
                // holds the sample written 16 steps ago. The first 16 reads give the initial
                // zeros.
                float past = dl[didx[c]];
                dl[didx[c]] = x;
                didx[c] = (didx[c] + 1) & 15;
                eqlms_rrrf_push(lms[c], past);
                float y;
                eqlms_rrrf_execute(lms[c], &y);
                // The order push, execute, step matters: y is the prediction from the samples
                // pushed so far, and step adapts the weights from its error against x.
                eqlms_rrrf_step(lms[c], x, y);
                float v = 4 * y * 32767;
                // With the gain of 4, y = 0.3 gives 39320, more than 16 bits hold; converting such
                // a float directly is undefined, hence the limits.
                audio[c][i] = (int16_t) (v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
            ima_encode_audio(audio[c], enc[c], N, &adpcm[c]);
        }
    }
};

void BM_Chain16_Liquid(benchmark::State &st) {
    auto ch = std::make_unique<LiquidChain>();
    for (auto _ : st) {
        ch->block();
        benchmark::DoNotOptimize(ch->enc);
    }
    per_block(st);
}
BENCHMARK(BM_Chain16_Liquid);

// The liquid stages one by one, for the per-block comparison.
void BM_Liquid_FftFilt(benchmark::State &st) {
    // Flat taps will do here, as the cost of a fast convolution follows from its length and not
    // from the tap values.
    std::vector<lcpx> taps(513, lcpx(0.001f, 0));
    fftfilt_cccf f = fftfilt_cccf_create(taps.data(), 513, N);
    lcpx in[N], out[N];
    memcpy(in, input().iq[0], sizeof(in));
    for (auto _ : st) {
        fftfilt_cccf_execute(f, in, out);
        benchmark::DoNotOptimize(out);
    }
    fftfilt_cccf_destroy(f);
    per_block(st);
}
BENCHMARK(BM_Liquid_FftFilt);

void BM_Liquid_Agc(benchmark::State &st) {
    agc_crcf a = agc_crcf_create();
    agc_crcf_set_bandwidth(a, 1e-3f);
    lcpx in[N], out[N];
    memcpy(in, input().iq[0], sizeof(in));
    for (auto _ : st) {
        agc_crcf_execute_block(a, in, N, out);
        benchmark::DoNotOptimize(out);
    }
    agc_crcf_destroy(a);
    per_block(st);
}
BENCHMARK(BM_Liquid_Agc);

void BM_Liquid_EqLms(benchmark::State &st) {
    eqlms_rrrf q = eqlms_rrrf_create(nullptr, 64);
    float in[N];
    for (int i = 0; i < N; i++) in[i] = input().audio[0][i] / 32767.0f;
    for (auto _ : st) {
        float acc = 0;
        for (int i = 0; i < N; i++) {
            // Adding 496 modulo 512 is going back 16: i = 0 takes sample 496, i = 16 takes sample
            // 0. The block acts as its own circular delay line, without the ring buffer of the
            // chain.
            eqlms_rrrf_push(q, in[(i + 496) & 511]);
            float y;
            eqlms_rrrf_execute(q, &y);
            eqlms_rrrf_step(q, in[i], y);
            // The sum makes every prediction count as used, so the compiler can't drop the work.
            acc += y;
        }
        benchmark::DoNotOptimize(acc);
    }
    eqlms_rrrf_destroy(q);
    per_block(st);
}
BENCHMARK(BM_Liquid_EqLms);

void BM_Liquid_FirFilt(benchmark::State &st) {
    CFir ours;
    // Our own design supplies the coefficients, so both libraries run the same filter.
    int n = ours.DesignLowPass(0, false, 1, 50, 2700, 4860, FS);
    firfilt_rrrf f = firfilt_rrrf_create(ours.coef, n);
    float in[N], out[N];
    for (int i = 0; i < N; i++) in[i] = input().audio[0][i];
    for (auto _ : st) {
        firfilt_rrrf_execute_block(f, in, N, out);
        benchmark::DoNotOptimize(out);
    }
    firfilt_rrrf_destroy(f);
    per_block(st);
}
BENCHMARK(BM_Liquid_FirFilt);

#endif

}  // namespace
