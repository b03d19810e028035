// Configuration store: tokenizing speed, look-up cost, and an edit plus save of a large document.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/jsmn.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"

namespace {

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so set-up that must happen one time per process sits behind this flag. The tokenizer
// benchmarks need neither tasks nor the log and do not call it.
void once() {
    static bool done = false;
    if (done) return;
    done = true;
    tasks_init();
    log_save_init();
}

// A document shaped like the label lists: an object with a long array of small records.
std::string make_doc(size_t bytes) {
    std::string s = "{\"passbands\":{},\"id\":\"bench\",\"dx\":[\n";
    // The size is tested before each record, so the text passes the wanted size by at most part of
    // one record plus the closing brackets. Record 0 reads
    // [100.5,"CALL0","Some%20station%20note",{"T":0,"b":0,"e":true}].
    for (int i = 0; s.size() < bytes; i++) {
        if (i) s += ",\n";
        s += "[" + std::to_string(100 + i % 29000) + ".5,\"CALL" + std::to_string(i) +
             "\",\"Some%20station%20note\",{\"T\":" + std::to_string(i % 7) + ",\"b\":" + std::to_string(i % 24) +
             ",\"e\":true}]";
    }
    return s + "\n]}";
}

void BM_Tokenize(benchmark::State &state) {
    std::string doc = make_doc((size_t) state.range(0) << 20);
    jsmn_parser p;
    jsmn_init(&p);
    // With no token array the parser only counts, which sizes the vector for the timed parses
    // below.
    int n = jsmn_parse(&p, doc.data(), doc.size(), nullptr, 0);
    std::vector<jsmntok_t> toks(n);
    for (auto _ : state) {
        // The parser keeps its position in the text, so each pass over the document needs a fresh
        // start.
        jsmn_init(&p);
        int r = jsmn_parse(&p, doc.data(), doc.size(), toks.data(), (unsigned) toks.size());
        if (r != n) state.SkipWithError("parse");
        benchmark::DoNotOptimize(toks.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) doc.size());
    state.counters["tokens"] = n;
}
BENCHMARK(BM_Tokenize)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Nested arrays, depth given: the time per level stays flat as the depth grows.
static void BM_TokenizeDeep(benchmark::State &state) {
    int depth = (int) state.range(0);
    // A depth of 3 gives {"a":[[[]]]}: one object, one key and three arrays, so depth + 2 tokens
    // fit in the depth + 8 allotted.
    std::string s = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    std::vector<jsmntok_t> t(depth + 8);
    for (auto _ : state) {
        jsmn_parser p;
        jsmn_init(&p);
        benchmark::DoNotOptimize(jsmn_parse(&p, s.data(), s.size(), t.data(), (unsigned) t.size()));
    }
    // The rate is depth times iterations over time; inverting it gives seconds per level.
    state.counters["ns_per_level"] =
        benchmark::Counter((double) depth, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TokenizeDeep)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CfgInt1000(benchmark::State &state) {
    once();
    std::string s = "{";
    // Each member holds its own index, as in {"member0":0,"member1":1}. The arguments 0, 500 and
    // 999 then look up the first, a middle and the last member.
    for (int i = 0; i < 1000; i++) s += (i ? ",\"member" : "\"member") + std::to_string(i) + "\":" + std::to_string(i);
    s += "}";
    cfg_t c{};
    cfg_init(&c, CFG_IN_MEMORY, s.c_str(), "bench");
    std::string id = "member" + std::to_string(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(cfg_int(&c, id.c_str()));
    cfg_destroy(&c);
}
BENCHMARK(BM_CfgInt1000)->Arg(0)->Arg(500)->Arg(999);

void BM_EditAndSave1MB(benchmark::State &state) {
    once();
    char tmpl[] = "/tmp/sondrel-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Parents come before children because mkdir makes one level at a time.
    for (const char *d : {"/root", "/root/config", "/media", "/media/mmcblk0p1", "/media/mmcblk0p1/config"})
        mkdir((dir + d).c_str(), 0755);
    std::string doc = make_doc(1 << 20);
    FILE *f = fopen((dir + "/root/config/admin.json").c_str(), "w");
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
    // The root has to change before cfg_init, so that adm loads the document just written.
    board_set_root(dir.c_str(), true);
    cfg_reset_for_test(adm);
    cfg_init(adm, 0);
    int i = 0;
    // The rising value makes each edit differ from the one before. The first one adds the member,
    // since make_doc writes no "counter".
    for (auto _ : state) _cfg_set_int(adm, "counter", i++, CFG_SET | CFG_SAVE);
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) doc.size());
    cfg_reset_for_test(adm);
    board_set_root("/", false);
    std::string rm = "rm -rf '" + dir + "'";
    // The empty branch only consumes the result of system; a failed removal is ignored.
    if (system(rm.c_str())) {}
}
BENCHMARK(BM_EditAndSave1MB)->Unit(benchmark::kMillisecond);

}  // namespace
