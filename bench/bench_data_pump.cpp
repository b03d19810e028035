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
        sim::render(sc, 7029e3, sim::Response::receiver(12000), n0, 512, 1.0, noise, scratch, out.data());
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
    scratch.freq_domain = st.range(1) != 0;
    s64 n0 = 0;
    for (auto _ : st) {
        std::fill(out.begin(), out.end(), sim::cf32(0, 0));
        sim::render(sc, start, sim::Response::waterfall(122880000.0, 1 << std::max(zoom - 1, 0)), n0, 8192, 1.0, noise, scratch, out.data());
        n0 += 8192;
        benchmark::DoNotOptimize(out.data());
    }
    // At 23 frames a second: the share of one CPU a waterfall channel costs.
    st.counters["frames"] = benchmark::Counter((double) st.iterations(), benchmark::Counter::kIsRate);
}
// Second argument: 1 sums narrow signals as spectra (the default), 0 mixes every one.
BENCHMARK(BM_SimWaterfallFrame)->ArgsProduct({{0, 4, 10, 14}, {1, 0}});
}  // namespace

// ---- The whole simulated board in real time: 8 receiver channels at 12 kHz and two
// waterfalls at 23 frames a second, read through the device interface as the server
// reads it, on the default scene. Reported: the share of one core the simulation takes.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/board.h"
#include "support/log.h"
#include "zynq/fpga.h"
#include "zynq/fpga_dev.h"
#include "zynq/sim/sim_fpga.h"

namespace {
double mono_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}
double cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A board root holding the default scene the run command writes.
std::string bench_root() {
    char tmpl[] = "/tmp/sondrel-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Sources named relative to the build folder, where the binary lives.
    std::string src = __FILE__;
    src = src.substr(0, src.rfind("/bench/"));
    if (src.empty() || src[0] != '/') {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string bin = n > 0 ? std::string(exe, (size_t) n) : ".";
        src = bin.substr(0, bin.rfind('/')) + "/" + src;
    }
    std::string cmd = "bash " + src + "/scripts/sim_root.d/20-scene.sh " + dir;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "bench: no default scene\n");
    return dir;
}

void BM_SimBoardRealTime(benchmark::State &st) {
    const int zoom_b = (int) st.range(0);
    log_save_init();
    std::string root = bench_root();
    board_set_root(root.c_str(), true);
    const double adc = 122880000.0, p48 = 281474976710656.0;
    SimFpga *f = sim_fpga_create(adc);
    fpga_dev_install(sim_fpga_device(f));
    fpga_dev_open();
    const double khz[8] = {7030, 14200, 9500, 3700, 10000, 21300, 28500, 1830};
    for (int k = 0; k < 8; k++) {
        fpga_rx_freq_t r{(u32) k, (u64) std::llround((khz[k] * 1e3 - 0) / adc * p48)};
        fpga_cmd(FPGA_RX_SET_FREQ, (uintptr_t) &r);
    }
    fpga_cmd(FPGA_RX_START, 40);
    static u8 rx_buf[512 * 8 * 8];
    static int16_t wf_buf[8192 * 2];
    // Waterfall 0 shows the whole band, waterfall 1 a zoomed span of 40 m.
    struct Wf {
        u16 ch, decim;
        u64 pinc;
    } wfs[2] = {{0, 1, 0}, {1, (u16) (1 << std::max(zoom_b - 1, 0)), (u64) (7000e3 / adc * p48)}};
    double cpu = 0, wall = 0;
    for (auto _ : st) {
        double w0 = mono_s(), c0 = cpu_s();
        double next_frame = w0;
        u32 got = 0;
        while (mono_s() - w0 < 3.0) {
            fpga_rx_read_t r{(u32) (uintptr_t) (rx_buf + got), (u32) sizeof rx_buf - got, 0};
            fpga_cmd(FPGA_RX_READ, (uintptr_t) &r, rx_buf + got);
            got = (got + r.delivered) % sizeof rx_buf;
            if (mono_s() >= next_frame) {
                next_frame += 1.0 / 23;
                for (Wf &w : wfs) {
                    fpga_wf_params_t p{w.ch, w.decim, w.pinc};
                    fpga_cmd(FPGA_WF_PARAMS, (uintptr_t) &p);
                    fpga_cmd(FPGA_WF_START, w.ch);
                    u32 wgot = 0;
                    while (wgot < sizeof wf_buf) {
                        fpga_wf_read_t q{w.ch, (u32) (uintptr_t) ((u8 *) wf_buf + wgot), (u32) sizeof wf_buf - wgot, 0};
                        if (fpga_cmd(FPGA_WF_READ, (uintptr_t) &q, (u8 *) wf_buf + wgot) < 0) break;
                        wgot += q.delivered;
                        if (wgot < sizeof wf_buf) usleep(1000);
                    }
                }
            }
            usleep(2000);
        }
        cpu += cpu_s() - c0;
        wall += mono_s() - w0;
    }
    st.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    fpga_dev_install(nullptr);
    sim_fpga_destroy(f);
    std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0) fprintf(stderr, "bench: %s left behind\n", root.c_str());
}
// Argument: the zoom of the second waterfall (one-shot captures up to zoom 9).
BENCHMARK(BM_SimBoardRealTime)->Arg(4)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace
