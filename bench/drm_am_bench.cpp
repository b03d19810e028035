// DRM child's AM road: the AM demodulation module per input block in each mode (with and
// without noise reduction) and the AMSS chain (phase demodulation, bits, decoding), on a
// 48 kHz AM carrier. "rt_factor" is seconds of signal per CPU second for one channel.
#include <benchmark/benchmark.h>

#include <cmath>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/amdemod/AMDemodulation.h"
#include "extensions/DRM/duzaz/amss/AMSSDemodulation.h"

namespace {

constexpr int kFs = 48000, kN = 1280;

void fill_block(CVectorEx<float> &w, long &t) {
    for (int i = 0; i < kN; i++, t++) {
        const double s = double(t) / kFs;
        w[i] = float(3000.0 * (1 + 0.4 * std::cos(2 * M_PI * 900 * s)) * std::cos(2 * M_PI * 12000 * s));
    }
}

void set_rt(benchmark::State &st) {
    st.counters["rt_factor"] = benchmark::Counter(double(kN) / kFs * double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_DrmAmDemodulation(benchmark::State &st) {
    CParameter P;
    P.iSigSampleRate = P.iAudSampleRate = kFs;
    P.CellMappingTable.symbolLength = kN;
    CAMDemodulation d;
    const int widths[] = {10000, 5000, 5000, 150, 6000};
    d.SetDemodulationType(int(st.range(0)));
    d.SetFilterBandwidth(widths[st.range(0)]);
    d.SetAGCType(2);
    d.SetNoiseReductionType(int(st.range(1)));
    d.SetInitFlag();
    CSingleBuffer<float> in;
    CCyclicBuffer<short> out;
    in.Init(kN);
    long t = 0;
    for (auto _ : st) {
        fill_block(*in.GetWriteBuffer(), t);
        in.Put(kN);
        d.ProcessData(P, in, out);
        out.Clear();
    }
    set_rt(st);
}
BENCHMARK(BM_DrmAmDemodulation)->ArgNames({"type", "noisered"})->ArgsProduct({{0, 1, 2, 3, 4}, {0, 2}});

void BM_DrmAmssChain(benchmark::State &st) {
    CParameter P;
    P.eReceiverMode = RM_AM;
    P.iSigSampleRate = kFs;
    P.CellMappingTable.symbolLength = kN;
    CAMSSPhaseDemod demod;
    CAMSSExtractBits bits;
    CAMSSDecode dec;
    demod.SetInitFlag(), bits.SetInitFlag(), dec.SetInitFlag();
    CSingleBuffer<float> in, phase;
    CCyclicBuffer<unsigned char> b, out;
    in.Init(kN);
    long t = 0;
    for (auto _ : st) {
        fill_block(*in.GetWriteBuffer(), t);
        in.Put(kN);
        demod.ProcessData(P, in, phase);
        bits.ProcessData(P, phase, b);
        while (b.GetFillLevel() >= 2) dec.ProcessData(P, b, out);
        out.Clear();
    }
    set_rt(st);
}
BENCHMARK(BM_DrmAmssChain);

}  // namespace
