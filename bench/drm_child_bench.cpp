// The DRM child's input: CPU share while it waits on a silent channel's I/Q ring (each read
// gives up after its 1 s time-out, as in the child), and while it runs the input chain on
// the ring of a 12 or 24 kHz channel. Counter core_pct: per cent of one core. And the AM
// chain unpaced, per input block: rt_factor is seconds of signal per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>

#include "extensions/DRM/drm_iq_in.h"
#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "init/globals.h"
#include "support/log.h"
#include "support/shmem.h"

namespace {

double cpu_s() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + t.tv_nsec * 1e-9;
}
double wall_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec + t.tv_nsec * 1e-9;
}

void BM_DrmChildIdleWait(benchmark::State &st) {
    static bool logs = (log_save_init(), shmem_init(), true);
    (void) logs;
    audio_rate = 12000;
    drm_shmem_t *d = drm_shmem_rec(0);
    d->rx_chan = 4;
    d->debug = 0;
    __atomic_store_n(&shmem->rx_shmem[4].wr_pos, 0u, __ATOMIC_SEQ_CST);
    CAudioFileIn in(d);
    in.SetFileName("drm.dat");
    in.Init(24000, 1280, false);
    CVector<short> v(1280);
    double cpu = 0, wall = 0;
    for (auto _ : st) {
        const double c0 = cpu_s(), w0 = wall_s();
        benchmark::DoNotOptimize(in.Read(v));
        cpu += cpu_s() - c0;
        wall += wall_s() - w0;
    }
    st.counters["core_pct"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_DrmChildIdleWait)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DrmChildInputChain(benchmark::State &st) {
    static bool logs = (log_save_init(), shmem_init(), true);
    (void) logs;
    audio_rate = (int) st.range(0);
    drm_shmem_t *d = drm_shmem_rec(1);
    d->rx_chan = 5;
    rx_shmem_t *ring = &shmem->rx_shmem[5];
    unsigned s = 1;
    for (auto &slot : ring->bufs)
        for (auto &x : slot) {
            s = s * 1664525u + 1013904223u;
            x = {(float) ((int) (s >> 16) - 32768), (float) ((int) (s & 0xffff) - 32768)};
        }
    CAudioFileIn in(d);
    in.SetFileName("drm.dat");
    // The child's chain: 24 kHz signal rate, quarter-rate I/Q selection, half-symbol blocks
    // (320 samples, 13.3 ms), paced to real time as in the child.
    CDRMReceiver rx;
    CParameter &P = *rx.GetParameters();
    P.iSigSampleRate = 24000;
    P.CellMappingTable.BuildTable(1, 3, 24000);
    rx.ReceiveData.SetInChanSel(CReceiveData::CS_IQ_POS_SPLIT);
    rx.SetSoundInput(&in);
    rx.RestartAcquisition();
    double cpu = 0;
    for (auto _ : st) {
        // The writer stays ahead of the slots a block may need.
        __atomic_store_n(&ring->wr_pos, (u4_t) ((d->iq_rd_slot + 3) & 127), __ATOMIC_SEQ_CST);
        const double c0 = cpu_s();
        rx.Run();
        cpu += cpu_s() - c0;
    }
    const double block_s = 320.0 / 24000.0;
    st.counters["core_pct"] = 100.0 * (cpu / (double) st.iterations()) / block_s;
}
BENCHMARK(BM_DrmChildInputChain)->Arg(12000)->Arg(24000)->Iterations(300)->Unit(benchmark::kMillisecond);

// An AM carrier at the tuned frequency, modulated by 1 kHz, as fast as it is asked for.
class AmSource : public CSoundInInterface {
  public:
    int GetSampleRate() const override { return 24000; }
    bool Init(int, int, bool) override { return true; }
    bool Read(CVector<short> &d) override {
        for (int i = 0; i + 1 < d.Size(); i += 2, n++) {
            d[i] = short(8000.0f * (1.0f + 0.5f * std::cos(0.2617994f * float(n % 24))));
            d[i + 1] = 0;
        }
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "am"; }
    long n = 0;
};

void BM_DrmReceiverAmChain(benchmark::State &st) {
    static bool logs = (log_save_init(), true);
    (void) logs;
    CSettings S;
    S.WriteInt("Receiver", "sampleratesig", 24000);
    S.WriteInt("Receiver", "samplerateaud", (int) st.range(0));
    S.WriteInt("Receiver", "inchansel", CReceiveData::CS_IQ_POS_SPLIT);
    S.WriteInt("Receiver", "mode", RM_AM);
    AmSource in;
    CSoundOutNull out;
    CDRMReceiver rx(&S);
    rx.SetSoundInput(&in);
    rx.SetSoundOutput(&out);
    rx.ApplySettings();
    rx.InitReceiverMode();
    for (auto _ : st) rx.Run();
    const double block_s = 320.0 / 24000.0;
    st.counters["rt_factor"] = benchmark::Counter(block_s * (double) st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrmReceiverAmChain)->Arg(12000)->Arg(24000)->Unit(benchmark::kMicrosecond);

}  // namespace
