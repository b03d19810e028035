// Decodes one 15 s (FT8) or 7.5 s (FT4) 12 kHz mono WAV recording through the decode driver,
// as the server would, and prints one line per decode: slot time, SNR, DT, frequency, message.
//   ft8_decode [--ft4] [--channels N] FILE.wav
// With N channels the same recording is fed to N decoders at once; the line "latency" gives
// the time from the slot's last sample to the last result line of every channel.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/FT8/ft8_driver.h"
#include "support/log.h"
#include "support/task.h"

namespace {
struct timespec fake_now;
std::mutex out_mutex;
std::atomic<int> slots_done;
std::vector<ft8_result_t> results;
std::chrono::steady_clock::time_point last_line;

struct timespec now_hook() { return fake_now; }
void chars_hook(int, const char *) {}
// The lock covers calls from several decoders at once. All channels hear the same recording, so
// only channel 0's results are kept for printing, while last_line moves on with any channel and so
// ends at the slowest.
void result_hook(const ft8_result_t *r) {
    std::lock_guard<std::mutex> g(out_mutex);
    if (r->rx_chan == 0) results.push_back(*r);
    last_line = std::chrono::steady_clock::now();
}
int no_spot(int, const char *, int, int, const char *, const char *, int, int) { return 0; }
int no_km(const char *) { return 0; }
int no_up(int) { return 0; }
void no_mqtt(const char *, const char *) {}

// Walks the RIFF chunks up to "data". An empty vector means that the file is unreadable, of
// another format or without samples; main reports them all alike.
std::vector<int16_t> read_wav(const char *path) {
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> out;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE")) return out;
    for (size_t p = 12; p + 8 <= b.size();) {
        uint32_t len;
        // memcpy because a chunk may start at an address not aligned for the type; the bytes are
        // taken as little-endian, as on the host.
        memcpy(&len, &b[p + 4], 4);
        if (b.compare(p, 4, "fmt ") == 0 && len >= 16) {
            uint16_t fmt, ch, bits;
            uint32_t rate;
            memcpy(&fmt, &b[p + 8], 2);
            memcpy(&ch, &b[p + 10], 2);
            memcpy(&rate, &b[p + 12], 4);
            memcpy(&bits, &b[p + 22], 2);
            if (fmt != 1 || ch != 1 || rate != 12000 || bits != 16) return out;
        }
        if (b.compare(p, 4, "data") == 0) {
            // The length is limited to the bytes really present, so a recording cut short still
            // yields its samples; an odd last byte is dropped.
            size_t n = std::min<size_t>(len, b.size() - p - 8) / 2;
            out.resize(n);
            memcpy(out.data(), &b[p + 8], n * 2);
            break;
        }
        // Chunks are padded to an even size: a length of 5 moves on by 8 + 5 + 1 = 14.
        p += 8 + len + (len & 1);
    }
    return out;
}

// User plus system time of the whole process, so work done on decoder threads counts too.
double cpu_seconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}
}  // namespace

int main(int argc, char **argv) {
    bool ft4 = false;
    int chans = 1;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--ft4")) ft4 = true;
        else if (!strcmp(argv[i], "--channels") && i + 1 < argc) chans = atoi(argv[++i]);
        else path = argv[i];
    }
    if (!path || chans < 1 || chans > FT8_CHANS) {
        fprintf(stderr, "usage: ft8_decode [--ft4] [--channels 1..16] FILE.wav (12 kHz, mono, 16-bit)\n");
        return 2;
    }
    std::vector<int16_t> rec = read_wav(path);
    if (rec.empty()) {
        fprintf(stderr, "ft8_decode: %s is not a 12 kHz mono 16-bit WAV file\n", path);
        return 1;
    }
    tasks_init();
    log_save_init();
    // Installed before any decoder is initialised or fed. The initialiser goes by position, so the
    // order must match the struct's fields.
    ft8_hooks = {now_hook, chars_hook, no_mqtt, no_spot, no_km, no_up, result_hook};
    double cpu0 = cpu_seconds();
    for (int c = 0; c < chans; c++) decode_ft8_init(c, ft4);
    double cpu_init = cpu_seconds() - cpu0;
    // The audio path's 0.3 s delay, which the default DT calibration takes out.
    std::vector<int16_t> s(3600, 0);
    s.insert(s.end(), rec.begin(), rec.end());
    // Pads or cuts to one slot: 180000 samples for FT8, 90000 for FT4. With the 0.3 s in front, a
    // full-length recording loses its last 0.3 s.
    s.resize((size_t) (12000 * (ft4 ? 7.5 : 15.0)), 0);
    // A multiple of 15, so the time is a slot boundary in both modes.
    const time_t slot = 1798804800;
    uint8_t test_sync = 0;
    cpu0 = cpu_seconds();
    std::chrono::steady_clock::time_point handed{};
    // Only whole blocks are fed: 351 for FT8, leaving 288 samples, and 175 for FT4, leaving 400.
    for (size_t p = 0; p + 512 <= s.size(); p += 512) {
        // The clock follows the sample position and not real time, so the recording can be fed at
        // full speed: the block at p = 61440 is stamped slot + 0.8 + 5.12 s.
        double t = (double) slot + 0.8 + p / 12000.0;
        fake_now.tv_sec = (time_t) t;
        fake_now.tv_nsec = (long) ((t - (double) fake_now.tv_sec) * 1e9);
        for (int c = 0; c < chans; c++) {
            // Equal indices mean nothing is waiting; if they differ after the call, this block
            // completed the slot. The last channel to do so sets the start of the latency.
            bool was = decode_ft8[c].decode_idx == decode_ft8[c].fill_idx;
            decode_ft8_samples(c, &s[p], 512, 14074000, &test_sync);
            if (was && decode_ft8[c].decode_idx != decode_ft8[c].fill_idx) handed = std::chrono::steady_clock::now();
        }
    }
    // Each channel is waited for until its decoder has caught up, before the results are read.
    for (int c = 0; c < chans; c++)
        while (decode_ft8[c].decode_idx != decode_ft8[c].fill_idx) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double cpu = cpu_seconds() - cpu0;
    for (auto &r : results) {
        std::string text = r.text;  // the result lines' entities back to angle brackets
        for (auto [from, to] : {std::pair<const char *, const char *>{"&lt;", "<"}, {"&gt;", ">"}})
            for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, strlen(from), to);
        printf("%02d%02d%02d %3.0f %4.1f %4.0f ~  %s\n", r.hour, r.min, r.sec, r.snr, r.dt, r.freq_hz, text.c_str());
    }
    double latency = results.empty() ? 0 : std::chrono::duration<double>(last_line - handed).count();
    fprintf(stderr, "decodes %zu  cpu %.3f s (init %.3f s)  channels %d  latency %.3f s\n", results.size(), cpu,
            cpu_init, chans, latency);
    // _exit flushes no stdio buffers and runs no destructors or exit handlers, so the decode lines
    // must be written out first.
    fflush(stdout);
    _exit(0);
}
