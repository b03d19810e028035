// Locks and log lines: the most frequent operations of the server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/log.h"
#include "support/task.h"

namespace {

lock_t bench_lock;
struct lock_setup {
    lock_setup() { lock_init(&bench_lock, "bench"); }
} lock_setup_once;

void BM_lock_enter_leave(benchmark::State &state) {
    for (auto _ : state) {
        lock_enter(&bench_lock);
        benchmark::ClobberMemory();
        lock_leave(&bench_lock);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lock_enter_leave)->Name("lock_enter_leave/uncontended");
BENCHMARK(BM_lock_enter_leave)->Name("lock_enter_leave/8way")->Threads(8)->UseRealTime();

// Log lines from 8 threads with the ring already full (every line moves 127 slots);
// standard output goes to /dev/null meanwhile.
int saved_stdout = -1;
void BM_log_lines(benchmark::State &state) {
    if (state.thread_index() == 0) {
        log_save_init();
        fflush(stdout);
        saved_stdout = dup(1);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        close(nul);
        for (int i = 0; i < N_LOG_SAVE + 10; i++) log_printf("filling the ring %d\n", i);
    }
    int n = 0;
    for (auto _ : state) log_printf("bench line %d from thread %d with some text\n", n++, state.thread_index());
    if (state.thread_index() == 0) {
        fflush(stdout);
        dup2(saved_stdout, 1);
        close(saved_stdout);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_lines)->Name("log_printf/ring_full")->Threads(1)->UseRealTime();
BENCHMARK(BM_log_lines)->Name("log_printf/ring_full")->Threads(8)->UseRealTime();

}  // namespace
