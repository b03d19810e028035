// FAX and SSTV decoders' cost on one channel: seconds of audio decoded per CPU second (the
// real-time factor; the board's CPU has to keep up on several channels). The transmissions
// come from our own generators (tests/extensions/py/, run with /usr/bin/python3 from the
// source folder in SONDREL_SOURCE_DIR, else found from this file's path), or from any 12 kHz
// mono 16-bit WAV recording named by SONDREL_FAX_WAV or SONDREL_SSTV_WAV.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "extensions/FAX/fax_core.h"
#include "extensions/SSTV/sstv_core.h"
#include "support/log.h"

namespace {

std::vector<s2_t> read_wav(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    std::vector<s2_t> out;
    for (size_t p = 12; p + 8 <= b.size();) {
        uint32_t len;
        memcpy(&len, &b[p + 4], 4);
        if (b.compare(p, 4, "data") == 0) {
            size_t n = std::min<size_t>(len, b.size() - p - 8) / 2;
            out.resize(n);
            memcpy(out.data(), &b[p + 8], n * 2);
            break;
        }
        p += 8 + len + (len & 1);
    }
    return out;
}

std::string source_dir() {
    if (const char *s = getenv("SONDREL_SOURCE_DIR")) return s;
    std::string f = __FILE__;
    size_t p = f.rfind("/bench/");
    std::string dir = p == std::string::npos ? "." : f.substr(0, p);
    if (dir[0] == '/') return dir;
    // A path relative to the build folder, where this program is.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return dir;
    exe[n] = 0;
    std::string e = exe;
    return e.substr(0, e.rfind('/')) + "/" + dir;
}

// A recording from the environment, else one generated once per set of arguments.
const std::vector<s2_t> &audio(const char *env, const std::string &script, const std::string &args) {
    static std::map<std::string, std::vector<s2_t>> cache;
    std::string key = script + args;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::vector<s2_t> a;
    if (getenv(env) && *getenv(env)) {
        a = read_wav(getenv(env));
    } else {
        char tmp[] = "/tmp/sondrel-pic-bench-XXXXXX";
        if (mkdtemp(tmp)) {
            std::string wav = std::string(tmp) + "/tx.wav";
            std::string cmd = "/usr/bin/python3 '" + source_dir() + "/tests/extensions/py/" + script + "' " + wav + " " +
                              args + " >/dev/null";
            if (system(cmd.c_str()) == 0) a = read_wav(wav);
            remove(wav.c_str());
            rmdir(tmp);
        }
    }
    return cache[key] = a;
}

void BM_FaxDecode(benchmark::State &state) {
    static bool logs = (log_save_init(), true);
    (void) logs;
    const std::vector<s2_t> &a = audio("SONDREL_FAX_WAV", "fax_gen.py", "--lpm 120 --lines 300");
    if (a.size() < 512) {
        state.SkipWithError("no FAX recording (python3 with numpy, or SONDREL_FAX_WAV)");
        return;
    }
    FaxDecoder d;
    FaxDecoder::config_t c;
    fax_events_t ev;
    long rows = 0;
    for (auto _ : state) {
        d.configure(c, true);
        for (size_t i = 0; i + 512 <= a.size(); i += 512) {
            d.process(&a[i], 512, 0, 12000, ev);
            rows += (long) ev.rows.size() / 1024;
            ev.clear();
        }
    }
    double secs = (double) a.size() / 12000;
    state.counters["audio_s"] = secs;
    state.counters["rows"] = (double) rows / state.iterations();
    state.counters["realtime_x"] = benchmark::Counter(secs * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FaxDecode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct null_io_t : sstv_io_t {
    const std::vector<s2_t> *a;
    size_t pos = 0;
    int rows = 0;
    bool read(s2_t *dst, int n) override {
        if (pos + n > a->size()) return false;
        memcpy(dst, &(*a)[pos], n * sizeof(s2_t));
        pos += n;
        return true;
    }
    void row(u1_t, const u1_t *, const u1_t *, int) override { rows++; }
    void msg(const char *, const char *) override {}
    void ext(const char *) override {}
    void sleep_ms(int) override {}
};

// The whole run of one picture: header, picture, identification, slant step and redraw.
void sstv(benchmark::State &state, const char *mode) {
    static bool logs = (log_save_init(), true);
    (void) logs;
    const std::vector<s2_t> &a = audio("SONDREL_SSTV_WAV", "sstv_gen.py", std::string("--mode ") + mode + " --fsk DL1ABC");
    if (a.size() < 512) {
        state.SkipWithError("no SSTV recording (python3 with numpy, or SONDREL_SSTV_WAV)");
        return;
    }
    SstvDecoder d;
    int rows = 0, m = 0;
    for (auto _ : state) {
        null_io_t io;
        io.a = &a;
        m = d.run(io, 12000, true);
        rows = io.rows;
    }
    double secs = (double) a.size() / 12000;
    state.counters["audio_s"] = secs;
    state.counters["mode"] = m;
    state.counters["rows"] = rows;
    state.counters["realtime_x"] = benchmark::Counter(secs * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_SstvDecodeM1(benchmark::State &s) { sstv(s, "M1"); }
void BM_SstvDecodeR36(benchmark::State &s) { sstv(s, "R36"); }
void BM_SstvDecodePD120(benchmark::State &s) { sstv(s, "PD120"); }
BENCHMARK(BM_SstvDecodeM1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SstvDecodeR36)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SstvDecodePD120)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
