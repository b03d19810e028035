// Frequency labels: reading and indexing a list of 10,000 labels, and the label list of a
// full-band view (with anti-clutter, as the page asks, and without: every label sent).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "init/cfg.h"
#include "rx/conn.h"
#include "rx/dx/dx.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/rx/dx/dx_fixture.h"

namespace {

std::string root_dir;

// Every benchmark calls this first, and Google Benchmark may enter a function more than once, so
// the guard keeps the setup to a single run. The root and both config files are in place before
// cfg_init is called.
void once() {
    static bool done = false;
    if (done) return;
    done = true;
    tasks_init();
    log_save_init();
    char tmpl[] = "/tmp/sondrel-dxbench-XXXXXX";
    root_dir = mkdtemp(tmpl);
    board_set_root(root_dir.c_str(), true);
    std::string conf = root_dir + "/root/config";
    std::string cmd = "mkdir -p '" + conf + "' && echo '{}' > '" + conf + "/sondrel.json' && echo '{}' > '" + conf +
                      "/admin.json'";
    if (system(cmd.c_str()) != 0) abort();
    cfg_init(cfg, 0);
    cfg_init(adm, 0);
    // Registered after root_dir was constructed, so the handler runs before that string is
    // destroyed.
    atexit([] { (void) !system(("rm -rf '" + root_dir + "'").c_str()); });
}

// The log's lines of every reading go nowhere while the loop runs.
struct quiet_t {
    int saved;
    quiet_t() {
        // Text already buffered must reach the real output before descriptor 1 is redirected.
        fflush(stdout);
        saved = dup(1);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        close(nul);
    }
    ~quiet_t() {
        // Flushed while descriptor 1 still points to /dev/null; otherwise the buffered log lines
        // would appear after the restore.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_DxLoadAndIndex(benchmark::State &state) {
    once();
    std::string text = dxfix::dx_fixture_json((int) state.range(0), 11);
    {
        // The inner scope restores the output as soon as the loop ends.
        quiet_t q;
        for (auto _ : state) {
            dx_reload_text(DB_STORED, text.data(), text.size());
            benchmark::DoNotOptimize(dx_dbs[DB_STORED].list);
        }
    }
    // A reading that drops labels would look faster, so a wrong count fails the benchmark.
    if (dx_dbs[DB_STORED].count != state.range(0)) state.SkipWithError("labels lost");
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
    state.counters["labels"] = dx_dbs[DB_STORED].count;
}
BENCHMARK(BM_DxLoadAndIndex)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DxWindowFullBand(benchmark::State &state) {
    once();
    std::string text = dxfix::dx_fixture_json(10000, 11);
    {
        quiet_t q;
        dx_reload_text(DB_STORED, text.data(), text.size());
    }
    conn_t c{};
    int anti_clutter = (int) state.range(0);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string r = dx_marker_window(0, DB_STORED, 0, 30000, 0, 1024, 0, 0, anti_clutter, &c);
        // Each pass asks for the same window, so the last size stands for all.
        bytes = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["reply_bytes"] = (double) bytes;
}
BENCHMARK(BM_DxWindowFullBand)->ArgName("anti_clutter")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
