// DRM channel decoding: Viterbi throughput per code rate, the bit metrics scalar and 4-lane,
// and the multilevel decoder per multiplex frame (mode B, occupancy 3, every MSC scheme). A
// 64-QAM super frame (three multiplex frames, 1.2 s of signal) should decode in well under
// 5 % of its duration on one core.
#include <benchmark/benchmark.h>

#include <random>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/mlc/MLC.h"

namespace {

// Encodes random bits once, adds noise once, then decodes the same metrics in each iteration, so
// only the decoder is timed. The argument is an index into McCodeRates, not a rate itself. Encoder
// and decoder must get identical Init arguments, because the metric vector takes its length from
// the encoder's coded bit count.
void BM_DrmViterbi(benchmark::State &state) {
    const int rate = int(state.range(0));
    const int bits = 4000;
    CViterbiDecoder v;
    v.Init(CS_16QAM, CT_MSC, 0, 3000, 0, bits, 0, rate, 1);
    CConvEncoder e;
    e.Init(CS_16QAM, CT_MSC, 0, 3000, 0, bits, 0, rate, 1);
    std::mt19937 rng(1);
    CVector<unsigned char> in(bits), coded(e.NumCodedBits()), out(bits);
    for (int i = 0; i < bits; i++) in[i] = rng() & 1;
    e.Encode(in, coded);
    std::normal_distribution<float> g(0.0f, 0.4f);
    CVector<CDistance> m(coded.Size());
    for (int i = 0; i < coded.Size(); i++) {
        const float x = (coded[i] ? -1.0f : 1.0f) + g(rng);
        // Each pair holds the distance to +1 (bit 0), then to -1 (bit 1). A coded 1 with noise 0.3
        // gives x = -0.7 and the pair {1.7, 0.3}; the smaller second value points to 1.
        m[i] = {std::fabs(x - 1.0f), std::fabs(x + 1.0f)};
    }
    for (auto _ : state) benchmark::DoNotOptimize(v.Decode(m, out));
    // Counts decoded information bits, not coded ones, so rates with different redundancy compare
    // directly.
    state.counters["bits/s"] = benchmark::Counter(double(bits) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(McCodeRates[rate].iRX) + "/" + std::to_string(McCodeRates[rate].iRY));
}
BENCHMARK(BM_DrmViterbi)->DenseRange(0, MC_NUM_CODE_RATES - 1);

// Noisy cells of one multiplex frame of the given scheme.
struct CFrame {
    CParameter P;
    CMLCDecoder dec;
    CVector<CEquSig> cells;
    CVector<unsigned char> out;
    // Encoder and decoder are configured from the same P, after their channel type is set. The
    // fixed seed gives the scalar and SIMD runs of a scheme identical cells, so their times differ
    // by the metric code and not by the data.
    CFrame(int scheme, bool simd) {
        P.SetModeAndOccupancy(1, 3);
        P.eMSCCodingScheme = scheme;
        P.MSCPrLe[0] = P.MSCPrLe[1] = P.MSCPrLe[2] = 1;
        CMLCEncoder enc;
        enc.eChannelType = CT_MSC;
        dec.eChannelType = CT_MSC;
        enc.Configure(P);
        dec.Configure(P);
        dec.MLCMetric.bUseSimd = simd;
        std::mt19937 rng(2);
        CVector<unsigned char> bits(enc.NumInputBits());
        for (int i = 0; i < bits.Size(); i++) bits[i] = rng() & 1;
        CVector<std::complex<float>> c(enc.iNumCells);
        enc.Encode(bits, c);
        std::normal_distribution<float> g(0.0f, 0.02f);
        cells.Init(enc.iNumCells);
        for (int k = 0; k < enc.iNumCells; k++) cells[k] = {c[k] + std::complex<float>(g(rng), g(rng)), 1.0f};
        out.Init(dec.NumOutputBits());
    }
};

// A frame lasts 0.4 s, so real time needs 2.5 frames/s. Divide 2.5 by the counter for the share of
// a core: 250 frames/s means 1 %.
void BM_DrmMlcFrame(benchmark::State &state) {
    CFrame f(int(state.range(0)), state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(f.dec.Decode(f.cells, f.out));
    // Share of the 400 ms frame's duration one core spends on it.
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(state.range(1) ? "simd" : "scalar") + " scheme " + std::to_string(state.range(0)));
}
BENCHMARK(BM_DrmMlcFrame)->ArgsProduct({{1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_DrmMetric(benchmark::State &state) {
    CFrame f(2, state.range(0) != 0);
    // A separate metric object is timed here; the frame only supplies noisy cells, and its own
    // decoder is not run. The SIMD flag therefore has to be set on this object as well.
    CMLCMetric m;
    m.Init(f.cells.Size(), CS_64QAM_SM);
    m.bUseSimd = state.range(0) != 0;
    // Two entries per cell, one for each of its real and imaginary parts.
    CVector<CDistance> d(2 * f.cells.Size());
    CVector<unsigned char> sub[6];
    for (auto &s : sub) s.Init(2 * f.cells.Size());
    for (auto _ : state) {
        m.ComputeMetrics(f.cells, d, sub, 0, false);
        benchmark::DoNotOptimize(d[0]);
    }
    state.SetLabel(state.range(0) ? "simd" : "scalar");
}
BENCHMARK(BM_DrmMetric)->Arg(0)->Arg(1);

}  // namespace

namespace {
// Bit error rate after decoding, MSC cells through white noise at a cell SNR (Es/N0, dB),
// mode B occupancy 3, equal error protection, one extra decoding sweep. Table and plot:
// bench/drm_ber_plot.py.
void BM_DrmMscBer(benchmark::State &state) {
    const int scheme = int(state.range(0)), pl = int(state.range(1));
    // The argument counts half decibels, since benchmark arguments are integers: 5 would mean 2.5
    // dB.
    const float snr = float(state.range(2)) / 2.0f;
    if (scheme == 1 && pl > 1) {
        state.SkipWithError("16-QAM has protection levels 0 and 1");
        return;
    }
    CParameter P;
    P.SetModeAndOccupancy(1, 3);
    P.eMSCCodingScheme = scheme;
    P.MSCPrLe[0] = P.MSCPrLe[1] = P.MSCPrLe[2] = pl;
    CMLCEncoder enc;
    CMLCDecoder dec;
    enc.eChannelType = dec.eChannelType = CT_MSC;
    enc.Configure(P);
    dec.Configure(P);
    // Each combination gets its own repeatable noise. The SNR argument stays below 100 and the
    // level below 10, so seeds don't collide: scheme 2, level 1, argument 20 gives 2120.
    std::mt19937 rng(uint32_t(scheme * 1000 + pl * 100 + state.range(2)));
    // Noise deviation per real or imaginary part, for cells of unit mean energy: N0 is split
    // evenly between the two. At 10 dB this is sqrt(0.05), about 0.224.
    const float sd = std::sqrt(0.5f / std::pow(10.0f, snr / 10.0f));
    std::normal_distribution<float> g(0.0f, sd);
    CVector<unsigned char> bits(enc.NumInputBits()), out(dec.NumOutputBits());
    CVector<std::complex<float>> cells(enc.iNumCells);
    CVector<CEquSig> rx(enc.iNumCells);
    long errs = 0, total = 0;
    for (auto _ : state)
        for (int f = 0; f < 20; f++) {
            for (int i = 0; i < bits.Size(); i++) bits[i] = rng() & 1;
            enc.Encode(bits, cells);
            for (int k = 0; k < cells.Size(); k++) rx[k] = {cells[k] + std::complex<float>(g(rng), g(rng)), 1.0f};
            dec.Decode(rx, out);
            // Compares by position, so the decoder must return the bits in the order the encoder
            // took them.
            for (int i = 0; i < bits.Size(); i++) errs += out[i] != bits[i];
            total += bits.Size();
        }
    state.counters["ber"] = double(errs) / double(total);
    state.counters["bits"] = double(total);
    state.counters["snr_db"] = snr;
}
// Registers the 16-QAM scheme with two protection levels and the others with four, each from 0 to
// 24 dB in 1 dB steps: 14 pairs times 25 points, 350 runs.
void BerArgs(benchmark::internal::Benchmark *b) {
    for (int scheme = 1; scheme <= 4; scheme++)
        for (int pl = 0; pl < (scheme == 1 ? 2 : 4); pl++)
            for (int s2 = 0; s2 <= 48; s2 += 2) b->Args({scheme, pl, s2});
}
// The error counts add up over iterations, so fixing one iteration makes every point rest on
// exactly 20 frames and repeat from its seed. With no errors the rate reads 0, which only says it
// lies below what that many bits can show.
BENCHMARK(BM_DrmMscBer)->Apply(BerArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace
