// The IP blacklist check that every request and new WebSocket makes: its cost with a
// full table of 512 entries, and its latency (p50, p99, max) while another thread
// rebuilds the table and swaps it in over and over. The rebuilds run on a simulated
// board root, so iptables-restore is recorded, never run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/blacklist.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"

namespace {

void once() {
    static bool done = false;
    if (done) return;
    done = true;
    tasks_init();
    log_save_init();
    char tmpl[] = "/tmp/sondrel-blbench-XXXXXX";
    static std::string dir;
    if (mkdtemp(tmpl)) dir = tmpl;
    if (dir.empty()) return;
    board_set_root(dir.c_str(), true);
    atexit([] { std::system(("rm -rf '" + dir + "'").c_str()); });
}

std::string entry(int i) { return "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"; }

void fill() {
    ip_blacklist_build_t b;
    for (int i = 0; i < N_IP_BLACKLIST; i++) b.add(entry(i).c_str());
    b.apply();
}

// An address that no entry holds: the whole table is scanned, the common case.
void BM_BlacklistCheckMiss(benchmark::State &state) {
    once();
    fill();
    for (auto _ : state) benchmark::DoNotOptimize(ip_blacklist_check("93.184.216.34", false));
    state.counters["entries"] = ip_blacklist_count();
}
BENCHMARK(BM_BlacklistCheckMiss);

// The oldest entry matches: a full scan plus the drop count.
void BM_BlacklistCheckHitLast(benchmark::State &state) {
    once();
    fill();
    for (auto _ : state) benchmark::DoNotOptimize(ip_blacklist_check("11.0.0.9", false));
}
BENCHMARK(BM_BlacklistCheckHitLast);

void BM_BlacklistCheckWhileRebuilt(benchmark::State &state) {
    once();
    fill();
    std::atomic<bool> stop{false};
    std::atomic<long> rebuilds{0};
    std::thread writer([&] {
        while (!stop) {
            fill();
            rebuilds++;
        }
    });
    std::vector<double> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ip_blacklist_check("93.184.216.34", false));
        auto t1 = std::chrono::steady_clock::now();
        if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    stop = true;
    writer.join();
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
        state.counters["p50_ns"] = ns[ns.size() / 2];
        state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
        state.counters["max_ns"] = ns.back();
    }
    state.counters["rebuilds"] = (double) rebuilds;
}
BENCHMARK(BM_BlacklistCheckWhileRebuilt)->UseRealTime();

}  // namespace
