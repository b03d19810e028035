// The WSPR decoder beside wsprd on the same .c2 capture: spots and CPU seconds of each.
//   SONDREL_WSPR_C2=FILE.c2 build/sondrel_bench --benchmark_filter=Wspr
// decodes that file (bench/wspr_bench.sh FILE does the same); without it, a busy capture of
// a dozen wsprsim signals made in a temporary folder. Spots print one a line, as wsprd's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/wspr/wspr_spot_line.h"
#include "extensions/wspr/wspr_c2.h"
#include "extensions/wspr/wspr_decode.h"

extern char **environ;

namespace {

// Removed at exit; a plain buffer, since the handler runs after static strings are gone.
char temp_path[256];

std::string temp_dir() {
    if (!temp_path[0]) {
        const char *base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        snprintf(temp_path, sizeof temp_path, "%s/wspr_bench.XXXXXX", base);
        if (!mkdtemp(temp_path)) {
            snprintf(temp_path, sizeof temp_path, "%s", base);
        } else {
            atexit([] {
                char cmd[300];
                snprintf(cmd, sizeof cmd, "rm -rf '%s'", temp_path);
                if (system(cmd) != 0) fprintf(stderr, "%s failed\n", cmd);
            });
        }
    }
    return temp_path;
}

// Runs argv in dir with standard output to out_path; the child's CPU seconds, or -1.
double run_timed(const std::vector<std::string> &args, const std::string &dir, const std::string &out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> av;
    for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    char *old = get_current_dir_name();
    if (chdir(dir.c_str()) != 0) return -1;
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    if (old && chdir(old) != 0) perror("chdir");
    free(old);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

bool have(const char *prog) {
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// wsprsim's noise-free signals at their SNRs (dB in 2500 Hz) summed with seeded noise.
std::string make_capture(const std::string &name, const std::vector<std::pair<std::string, double>> &msgs,
                         double snr0, double snr_step, unsigned seed, int carriers) {
    wspr_c2_t sum;
    sum.dial_MHz = 14.0956;
    sum.i.assign(WSPR_NSAMP, 0);
    sum.q.assign(WSPR_NSAMP, 0);
    const double noise_var = 2.0;
    for (size_t k = 0; k < msgs.size(); k++) {
        std::string f = temp_dir() + "/sig.c2";
        char cmd[512];
        snprintf(cmd, sizeof cmd, "cd %s && wsprsim -f %.2f -o sig.c2 '%s' >/dev/null 2>&1", temp_dir().c_str(),
                 msgs[k].second, msgs[k].first.c_str());
        if (system(cmd) < 0) return "";
        wspr_c2_t c;
        if (!wspr_c2_read(f, &c)) return "";
        double a = sqrt(pow(10, (snr0 + snr_step * k) / 10) * noise_var * 2500 / WSPR_RATE);
        for (int n = 0; n < WSPR_NSAMP; n++) sum.i[n] += (float) (a * c.i[n]), sum.q[n] += (float) (a * c.q[n]);
    }
    // Carriers drifting a few hertz: peaks whose sync passes and whose symbols never decode.
    for (int k = 0; k < carriers; k++) {
        double f0 = -100 + 200.0 * (k + 0.5) / carriers, drift = 1.5 * ((k % 5) - 2), a = 0.8, ph = 0;
        for (int n = 0; n < WSPR_NSAMP; n++) {
            double f = f0 + drift * ((double) n / WSPR_NSAMP - 0.5);
            ph += 2 * M_PI * f / WSPR_RATE;
            sum.i[n] += (float) (a * cos(ph)), sum.q[n] += (float) (a * sin(ph));
        }
    }
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, sqrt(noise_var / 2));
    for (int n = 0; n < WSPR_NSAMP; n++) sum.i[n] += (float) g(rng), sum.q[n] += (float) g(rng);
    std::string out = temp_dir() + "/" + name;
    return wspr_c2_write(out, sum) ? out : "";
}

std::string busy_capture() {
    static std::string path = [] {
        const std::vector<std::pair<std::string, double>> m = {
            {"K1ABC FN42 37", -98}, {"G4ABC IO91 23", -81},  {"VK2XYZ QF56 60", -63}, {"W1AW FN31 0", -47},
            {"JA1XYZ PM95 33", -30}, {"PJ4/K1ABC 37", -14}, {"DL1ABC JO62 30", 3},   {"F5XYZ JN18 27", 19},
            {"VE3ABC FN03 40", 36},  {"ZL2XYZ RE78 50", 54}, {"KH6ABC BL11 20", 71},  {"EA8XYZ IL18 10", 89}};
        return have("wsprsim") ? make_capture("busy.c2", m, -26, 0.8, 7, 0) : std::string();
    }();
    return path;
}

std::string noise_peaks_capture() {
    static std::string path = make_capture("peaks.c2", {}, 0, 0, 11, 12);
    return path;
}

// wsprd on the file in a fresh data folder: its spot count (-1 when not installed) and CPU.
int wsprd(const std::string &path, bool print, double *cpu) {
    if (!have("wsprd")) {
        printf("wsprd: not installed (Debian package wsjtx)\n");
        return -1;
    }
    std::string out = temp_dir() + "/wsprd.out";
    unlink((temp_dir() + "/hashtable.txt").c_str());
    *cpu = run_timed({"wsprd", "-a", temp_dir(), path}, temp_dir(), out);
    std::ifstream f(out);
    std::string line;
    int n = 0;
    if (print) printf("wsprd:\n");
    while (std::getline(f, line))
        if (line.find("<DecodeFinished>") == std::string::npos && !line.empty()) {
            if (print) printf("%s\n", line.c_str());
            n++;
        }
    return n;
}

struct job {
    std::unique_ptr<wspr_decoder_t> d = std::make_unique<wspr_decoder_t>();
    std::unique_ptr<wspr_capture_t> c = std::make_unique<wspr_capture_t>();
    wspr_c2_t c2;
    bool load(const std::string &path, std::string *err) {
        if (!wspr_c2_read(path, &c2, err)) return false;
        d->dialfreq_MHz = c2.dial_MHz;
        d->bfo = 1500;  // a .c2 file's band centre is 1500 Hz above its dial, as wsprd has it
        return true;
    }
    int decode() {
        memcpy(c->i, c2.i.data(), sizeof c->i);
        memcpy(c->q, c2.q.data(), sizeof c->q);
        c->cycle_start = 0;
        wspr_hash_reset();
        return wspr_decode_capture(d.get(), c.get());
    }
};

void BM_WsprDecodeBesideWsprd(benchmark::State &state) {
    const char *env = getenv("SONDREL_WSPR_C2");
    std::string path = env && *env ? env : busy_capture();
    if (path.empty()) {
        state.SkipWithError("no capture: set SONDREL_WSPR_C2=FILE.c2 or install wsjtx (wsprsim)");
        return;
    }
    job j;
    std::string err;
    if (!j.load(path, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    int n = 0;
    for (auto _ : state) n = j.decode();
    state.counters["spots"] = n;
    // The spots and wsprd's run once, whatever the iteration count the library settles on.
    static double wsprd_cpu = -1;
    static int wsprd_n = -1;
    static bool shown = false;
    if (!shown) {
        shown = true;
        std::string hhmm = wspr_name_time(path);
        std::vector<const wspr_spot_t *> by_freq;
        for (int k = 0; k < n; k++) by_freq.push_back(&j.d->spot[k]);
        std::sort(by_freq.begin(), by_freq.end(), [](auto a, auto b) { return a->freq < b->freq; });
        printf("sondrel: %s\n", path.c_str());
        for (auto *s : by_freq) printf("%s\n", wspr_spot_line(*s, hhmm.c_str()).c_str());
        wsprd_n = wsprd(path, true, &wsprd_cpu);
        fflush(stdout);
    }
    if (wsprd_n >= 0) {
        state.counters["wsprd_spots"] = wsprd_n;
        state.counters["wsprd_cpu_s"] = wsprd_cpu;
    }
}
BENCHMARK(BM_WsprDecodeBesideWsprd)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Noise and a dozen drifting carriers: every peak is tried in every pass at every budget.
void BM_WsprNoisePeaksWorstCase(benchmark::State &state) {
    job j;
    std::string err;
    if (!j.load(noise_peaks_capture(), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (auto _ : state) j.decode();
    state.counters["attempts"] = j.d->attempts;
    state.counters["passes"] = j.d->passes;
    state.counters["spots"] = j.d->nspots;
    double cpu = 0;
    int n = wsprd(noise_peaks_capture(), false, &cpu);
    if (n >= 0) {
        state.counters["wsprd_spots"] = n;
        state.counters["wsprd_cpu_s"] = cpu;
    }
}
BENCHMARK(BM_WsprNoisePeaksWorstCase)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

// The same with the decode limit set after 500 ms: how long the decoder runs on past it.
void BM_WsprDecodeLimitStop(benchmark::State &state) {
    job j;
    std::string err;
    if (!j.load(noise_peaks_capture(), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    double late_ms = 0;
    for (auto _ : state) {
        j.d->decode_limit = false;
        std::atomic<bool> done{false};
        std::chrono::steady_clock::time_point set_at;
        std::thread t([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            set_at = std::chrono::steady_clock::now();
            j.d->decode_limit = true;
        });
        j.decode();
        auto end = std::chrono::steady_clock::now();
        done = true;
        t.join();
        late_ms = std::chrono::duration<double, std::milli>(end - set_at).count();
    }
    state.counters["stop_after_limit_ms"] = late_ms;
    state.counters["attempts"] = j.d->attempts;
}
BENCHMARK(BM_WsprDecodeLimitStop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Fano decoder on soft symbols that never decode: the cost of one cycle, the unit of the
// decode budget.
void BM_WsprFanoCycle(benchmark::State &state) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g(128, 40);
    uint8_t sym[162], data[11];
    for (auto &v : sym) v = (uint8_t) std::lround(std::fmax(0, std::fmin(255, g(rng))));
    unsigned cycles = 0, maxnp;
    int metric;
    for (auto _ : state) fano(&metric, &cycles, &maxnp, data, sym, 81, wspr_mettab(), 60, 1000);
    state.SetItemsProcessed((int64_t) state.iterations() * cycles);
}
BENCHMARK(BM_WsprFanoCycle)->Unit(benchmark::kMillisecond);

// One spectrum line of the browser's strip, the spectrum task's work for each 512-sample
// block (1.37 s of capture): four power columns, the normalisation and the 411 bytes.
void BM_WsprSpectrumLine(benchmark::State &state) {
    auto cap = std::make_unique<wspr_capture_t>();
    auto d = std::make_unique<wspr_decoder_t>();
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0, 100);
    for (int k = 0; k < WSPR_NSAMP; k++) cap->i[k] = g(rng), cap->q[k] = g(rng);
    std::memset(cap->psavg, 0, sizeof(cap->psavg));
    float disp[WSPR_FFT], sm[WSPR_NBINS], sb[WSPR_NBINS];
    uint8_t line[WSPR_NBINS];
    int f = 0;
    for (auto _ : state) {
        std::memset(disp, 0, sizeof(disp));
        wspr_spectrum_block(d.get(), cap.get(), f, disp);
        wspr_renormalize(d.get(), disp, sm, sb);
        for (int n = 0; n < WSPR_NBINS; n++) {
            float db = 10 * log10f(sm[n]) - d->snr_scaling;
            line[n] = db > 6 ? 255 : (uint8_t) std::max(0.0f, (db + 33) * 6.5384617f);
        }
        benchmark::DoNotOptimize(line);
        f = (f + 1) % WSPR_NBLOCKS;
    }
}
BENCHMARK(BM_WsprSpectrumLine)->Unit(benchmark::kMicrosecond);

}  // namespace
