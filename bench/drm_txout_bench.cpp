// The transmit output per frame (band-pass, scaling, 16-bit stereo) in the real form and in
// the I/Q form with and without the 169-tap correction filter; real-time factor = seconds of
// signal per CPU second.
#include <benchmark/benchmark.h>

#include <vector>

#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "extensions/DRM/duzaz/tx/TransmitData.h"

namespace {
struct CTxOut : CTransmitData {
    using CTransmitData::InitInternal;
    void Feed(CParameter &P, CVectorEx<std::complex<float>> &v) {
        pInputVector = &v;
        ProcessBlock(P);
    }
};

void BM_DrmTxOutput(benchmark::State &state) {
    const int form = int(state.range(0));
    const bool corr = state.range(1) != 0;
    CDRMTxConfig c;
    CDRMTransmitter tx(c);
    std::vector<std::complex<float>> x;
    tx.GenerateSuperFrame(x);
    const CCellMappingTable &t = tx.P.CellMappingTable;
    CTxOut d;
    d.SetWriteToFile("/dev/null");
    d.SetIQOutput(form);
    d.SetHighQualityIQ(corr);
    d.InitInternal(tx.P);
    CVectorEx<std::complex<float>> sym;
    sym.Init(t.symbolLength);
    for (auto _ : state)
        for (int S = 0; S < t.symbolsPerFrame; S++) {
            for (int i = 0; i < t.symbolLength; i++) sym[i] = x[size_t(S * t.symbolLength + i)];
            d.Feed(tx.P, sym);
        }
    const double secs = double(t.symbolLength) * t.symbolsPerFrame / c.iSampleRate;
    state.counters["rt_factor"] = benchmark::Counter(secs * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(form == 0 ? "real" : corr ? "I/Q corrected" : "I/Q");
}
BENCHMARK(BM_DrmTxOutput)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
}  // namespace
