// The DRM receive road at the child's 24 kHz: CPU share of one core for each robustness mode
// (16-QAM and 64-QAM, linear estimation) from the real input signal to MSC bits, tracking
// only (acquisition cost apart: BM_DrmRoadAcquisition, the first seconds of a signal). And the
// MSC bit error rate against SNR for the standard's channels 1-6 (BM_DrmRoadBer, counters
// ber, bits, snr_db, channel; bench/drm_road_ber_plot.py turns them into a table and a plot).
#include <benchmark/benchmark.h>

#include <ctime>

#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/sim/RoadSim.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"

namespace {
double cpu_s() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<float> Signal(int mode, int msc, int seconds) {
    CDRMTxConfig c;
    c.iMode = mode, c.iMSCScheme = msc, c.iSampleRate = 24000, c.iInterleaverDepth = 0;
    CDRMTransmitter T(c);
    const std::vector<int16_t> s = T.Render(int(seconds / 1.2) + 1);
    return std::vector<float>(s.begin(), s.end());
}

// A road at 24 kHz, acquisition started.
struct CRoad {
    CParameter P;
    CReceiveRoad road;
    CRoad() {
        P.iSigSampleRate = 24000;
        P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
        road.Restart(P);
    }
    void Feed(const float *x, size_t n) {
        for (size_t i = 0; i + 4800 <= n; i += 4800) {
            road.Process(P, x + i, 4800);
            road.MSCFrames.clear();
        }
    }
};

// Args: mode 0..3, MSC scheme 1 (16-QAM) or 2 (64-QAM).
void BM_DrmRoadTracking(benchmark::State &st) {
    const int mode = int(st.range(0)), msc = int(st.range(1));
    const std::vector<float> x = Signal(mode, msc, 24);
    const size_t warm = 24000 * 6;  // acquired and the interleaver full
    double cpu = 0, secs = 0;
    for (auto _ : st) {
        CRoad r;
        r.Feed(x.data(), warm);
        const double t0 = cpu_s();
        r.Feed(x.data() + warm, x.size() - warm);
        cpu += cpu_s() - t0;
        secs += double(x.size() - warm) / 24000.0;
        if (r.road.iMSCFrames == 0) st.SkipWithError("no MSC frames");
    }
    st.counters["core_pct"] = 100.0 * cpu / secs;
    st.counters["rt_factor"] = secs / cpu;
}
BENCHMARK(BM_DrmRoadTracking)->ArgsProduct({{0, 1, 2, 3}, {1, 2}})->Unit(benchmark::kMillisecond)->Iterations(2);

// The first 3 s of a mode B signal: frequency and time acquisition, frame synchronisation.
void BM_DrmRoadAcquisition(benchmark::State &st) {
    const std::vector<float> x = Signal(1, 2, 3);
    double cpu = 0, secs = 0;
    for (auto _ : st) {
        CRoad r;
        const double t0 = cpu_s();
        r.Feed(x.data(), 24000 * 3);
        cpu += cpu_s() - t0;
        secs += 3;
    }
    st.counters["core_pct"] = 100.0 * cpu / secs;
}
BENCHMARK(BM_DrmRoadAcquisition)->Unit(benchmark::kMillisecond)->Iterations(3);

// Args: channel 1..6, SNR dB, estimation (0 linear in time and frequency, 1 Wiener in both,
// 2 the simulation's true channel). Mode B (mode D on channel 6, whose paths outlast B's
// guard), 16-QAM protection level 1, long interleaving, 24 s after a 2 s warm-up.
void BM_DrmRoadBer(benchmark::State &st) {
    CRoadSimResult r;
    const int est = int(st.range(2));
    for (auto _ : st) {
        CRoadSimCase c;
        c.model = int(st.range(0)), c.snr = float(st.range(1)), c.seconds = 26, c.seed = 11, c.depth = 0;
        c.mode = c.model == 6 ? 3 : 1, c.rate = 24000;
        // 0 linear, 1 Wiener, 2 ideal, 3 DFT in frequency with Wiener in time.
        c.freqint = est == 0 ? 0 : est == 3 ? 1 : 2, c.timeint = est == 0 ? 0 : 1, c.ideal = est == 2;
        r = RunRoadSim(c);
    }
    st.counters["channel"] = double(st.range(0));
    st.counters["snr_db"] = double(st.range(1));
    st.counters["estimation"] = double(est);
    st.counters["doppler_hz"] = double(r.dopplerHz);
    st.counters["delay_ms"] = double(r.delayMs);
    st.counters["bits"] = double(r.bits);
    st.counters["ber"] = r.bits ? double(r.bitErrors) / double(r.bits) : 0.5;
}
BENCHMARK(BM_DrmRoadBer)->ArgsProduct({{1, 2, 3, 4, 5, 6}, {6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}, {0, 1, 2, 3}})
    ->Unit(benchmark::kSecond)->Iterations(1);
}  // namespace
