// The request handler's own cost for one file, without sockets: the cache check and the
// request that follow each other for every static file a browser fetches. The layer's
// writers drop what the handler sends (the view belongs to no open connection), so what is
// measured is the handler: its gates, the look-up and the reply it composes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "pkgs/mg/mg.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "web/edata.h"
#include "web/web.h"

namespace {

void handler_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        tasks_init();
        log_save_init();
        char tmpl[] = "/tmp/sondrel-reqbench-XXXXXX";
        static std::string root = mkdtemp(tmpl);
        std::atexit([] { std::filesystem::remove_all(root); });
        std::filesystem::create_directories(root + "/root/config");
        std::filesystem::create_directories(root + "/tmp/norva.data");
        FILE *f = fopen((root + "/root/config/admin.json").c_str(), "w");
        fprintf(f, "{\"port\": 0}\n");
        fclose(f);
        f = fopen((root + "/root/config/sondrel.json").c_str(), "w");
        fprintf(f, "{}\n");
        fclose(f);
        f = fopen((root + "/tmp/norva.data/blob.bin").c_str(), "w");
        std::string blob(65536, 'b');
        fwrite(blob.data(), 1, blob.size(), f);
        fclose(f);
        board_set_root(root.c_str(), true);
        cfg_init(cfg, 0);
        cfg_init(adm, 0);
        webserver_caching = 1;
        edata_disk_settle(0);  // the file just written counts as settled: the steady state
    });
}

void handler_loop(benchmark::State &state, const char *path) {
    handler_setup();
    web_conn mc{};
    strcpy(mc.remote_ip, "::ffff:127.0.0.1");
    strcpy(mc.local_ip, "::ffff:127.0.0.1");
    mc.local_port = 8073;
    mc.request_method = "GET";
    mc.http_version = "1.1";
    char uri[256];
    for (auto _ : state) {
        snprintf(uri, sizeof(uri), "%s", path);  // the handler cleans the path in place
        mc.uri = uri;
        int ci = web_request(&mc, MG_CACHE_INFO);
        snprintf(uri, sizeof(uri), "%s", path);
        int r = web_request(&mc, MG_REQUEST);
        benchmark::DoNotOptimize(ci + r);
        if (r != MG_TRUE) state.SkipWithError("not served");
    }
}

void BM_WebRequestEmbeddedFile(benchmark::State &state) { handler_loop(state, "/rxui/rxui.css"); }
void BM_WebRequestDiskFile(benchmark::State &state) { handler_loop(state, "/norva.data/blob.bin"); }
BENCHMARK(BM_WebRequestEmbeddedFile);
BENCHMARK(BM_WebRequestDiskFile);

}  // namespace
