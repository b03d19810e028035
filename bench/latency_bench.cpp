// How late the data pump has a block: from the moment the simulated board holds a whole
// receiver block to the return of the pump's read, with the reader as a task of the pump's
// priority and, optionally, busy threads beside it. Lateness of a block = its return against
// the schedule the earliest blocks set (as a listener's jitter buffer measures frames).
//   arguments: read (0 = asking again every 10 ms, the old way; 1 = fpga_rx_read), busy threads
// The whole path to a listener on loopback is measured by bench/latency_arrival.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/sim/sim_fpga.h"

namespace {

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

constexpr int kNch = 8;
constexpr double kAdc = 122880000.0;
constexpr int kDecim = 10240;
constexpr double kBlockS = 512.0 * kDecim / kAdc;

struct run_t {
    int mode = 1;
    double seconds = 10;
    std::vector<double> t_ret;
    std::atomic<bool> done{false};
};

void reader(void *p) {
    run_t *r = (run_t *) p;
    static u8 buf[512 * kNch * 8];
    double end = now_s() + r->seconds;
    while (now_s() < end) {
        if (r->mode == 1) {
            fpga_rx_read(buf, sizeof buf);
        } else {
            u32 got = 0;
            for (;;) {
                fpga_rx_read_t rec{(u32) (uintptr_t) (buf + got), (u32) sizeof buf - got, 0};
                if (fpga_cmd(FPGA_RX_READ, (uintptr_t) &rec, buf + got) < 0) break;
                got += rec.delivered;
                if (got >= sizeof buf) break;
                TaskSleep("TaskSleep", 10000);
            }
        }
        r->t_ret.push_back(now_s());
    }
    r->done = true;
    TaskRemove(TaskID());
}

void BM_PumpBlockLateness(benchmark::State &st) {
    static bool once = (log_save_init(), tasks_init(), true);
    (void) once;
    run_t run;
    run.mode = (int) st.range(0);
    const int busy = (int) st.range(1);
    nrx_samps = 512;
    rx_decim = kDecim;
    rx_chans = kNch;
    adc_clock_nom = kAdc;
    char tmpl[] = "/tmp/sondrel-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    board_set_root(root.c_str(), true);
    SimFpga *f = sim_fpga_create(kAdc);
    fpga_dev_install(sim_fpga_device(f));
    fpga_dev_open();
    fpga_cmd(FPGA_RX_START, kDecim / 256);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < busy; i++)
        load.emplace_back([&] {
            volatile unsigned x = 0;
            while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
    std::vector<double> lat;
    for (auto _ : st) {
        run.t_ret.clear();
        run.done = false;
        create_task(reader, "bench_pump", &run, 80, 0, 0);
        while (!run.done) usleep(20000);
        double x_min = INFINITY;
        for (size_t k = 0; k < run.t_ret.size(); k++) {
            double x = run.t_ret[k] - k * kBlockS;
            x_min = std::min(x_min, x);
            if (k >= 4) lat.push_back(x - x_min);
        }
    }
    stop = true;
    for (auto &t : load) t.join();
    fpga_dev_install(nullptr);
    sim_fpga_destroy(f);
    std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0) fprintf(stderr, "bench: %s left behind\n", root.c_str());
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) return;
    auto pct = [&](int p) { return lat[std::min(lat.size() - 1, lat.size() * p / 100)] * 1e3; };
    st.counters["p50_ms"] = pct(50);
    st.counters["p95_ms"] = pct(95);
    st.counters["p99_ms"] = pct(99);
    st.counters["max_ms"] = lat.back() * 1e3;
    st.counters["blocks"] = (double) lat.size();
}
BENCHMARK(BM_PumpBlockLateness)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
