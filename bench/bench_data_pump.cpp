// Data pump conversion per block, and the simulated board's cost per channel-second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rx/data_pump.h"
#include "zynq/sim/scene.h"

namespace {
std::vector<s32> raw_block(int nch) {
    std::vector<s32> raw((size_t) 512 * nch * 2);
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (s32) (i * 2654435761u);
    return raw;
}

void BM_DataPumpConvert(benchmark::State &st) {
    int nch = (int) st.range(0);
    auto raw = raw_block(nch);
    std::vector<iq_f32_t> out((size_t) 512 * nch);
    iq_f32_t *dst[N_CHANS_MAX];
    for (int k = 0; k < nch; k++) dst[k] = out.data() + (size_t) k * 512;
    for (auto _ : st) {
        data_pump_convert(raw.data(), 512, nch, dst, -0.02f, -0.02f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.counters["blocks"] = benchmark::Counter((double) st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataPumpConvert)->Arg(1)->Arg(8)->Arg(16);

// Reference: the same conversion one value at a time.
void BM_DataPumpConvertScalarRef(benchmark::State &st) {
    int nch = (int) st.range(0);
    auto raw = raw_block(nch);
    std::vector<iq_f32_t> out((size_t) 512 * nch);
    for (auto _ : st) {
        for (int n = 0; n < 512; n++)
            for (int k = 0; k < nch; k++) {
                out[(size_t) k * 512 + n].re = (float) raw[((size_t) n * nch + k) * 2] * 3.0517578125e-05f - 0.02f;
                out[(size_t) k * 512 + n].im = (float) raw[((size_t) n * nch + k) * 2 + 1] * 3.0517578125e-05f - 0.02f;
            }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DataPumpConvertScalarRef)->Arg(1)->Arg(8)->Arg(16);

// A scene as busy as the default one: about 60 signals of every kind from LF to 6 m.
const sim::Scene &busy_scene() {
    static sim::Scene sc = [] {
        const char *kinds[] = {"am", "usb", "lsb", "cw", "carrier", "nbfm"};
        std::string j = R"({"noise_dbm": -125, "signals": [)";
        for (int i = 0; i < 60; i++) {
            double khz = 150 + i * 850.0;
            if (i % 7 == 0) khz = 7030 + (i % 3) * 2;  // a crowded CW band
            j += (i ? "," : "") + std::string(R"({"kind": ")") + kinds[i % 6] + R"(", "freq_khz": )" +
                 std::to_string(khz) + R"(, "dbm": -70, "tone_hz": 900, "text": "CQ TEST"})";
        }
        j += "]}";
        sim::Scene s;
        std::string err;
        sim::parse_scene(j, &s, &err, nullptr);
        return s;
    }();
    return sc;
}

// One receiver channel: 512-sample blocks at 12 kHz, tuned into the crowded CW band.
void BM_SimRxChannelBlock(benchmark::State &st) {
    const sim::Scene &sc = busy_scene();
    std::vector<sim::cf32> out(512);
    sim::Noise noise(3);
    sim::RenderScratch scratch;
    s64 n0 = 0;
    for (auto _ : st) {
        std::fill(out.begin(), out.end(), sim::cf32(0, 0));
        sim::render(sc, 7029e3, 12000, n0, 512, 1.0, noise, scratch, out.data());
        n0 += 512;
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds of one channel's samples made per CPU second.
    st.counters["chan_s_per_s"] = benchmark::Counter((double) st.iterations() * 512 / 12000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimRxChannelBlock);

// One waterfall frame (8192 samples) at a zoom: decimation 1 << max(zoom - 1, 0).
void BM_SimWaterfallFrame(benchmark::State &st) {
    int zoom = (int) st.range(0);
    double fs = 122880000.0 / (1 << std::max(zoom - 1, 0));
    double start = zoom == 0 ? 0 : 7000e3;
    const sim::Scene &sc = busy_scene();
    std::vector<sim::cf32> out(8192);
    sim::Noise noise(5);
    sim::RenderScratch scratch;
    s64 n0 = 0;
    for (auto _ : st) {
        std::fill(out.begin(), out.end(), sim::cf32(0, 0));
        sim::render(sc, start, fs, n0, 8192, 1.0, noise, scratch, out.data());
        n0 += 8192;
        benchmark::DoNotOptimize(out.data());
    }
    // At 23 frames a second: the share of one CPU a waterfall channel costs.
    st.counters["frames"] = benchmark::Counter((double) st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimWaterfallFrame)->Arg(0)->Arg(4)->Arg(10)->Arg(14);
}  // namespace
