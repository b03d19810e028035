#pragma once
// Reads a mono 16-bit PCM WAV file for the file-argument decoders of bench/, and the
// process's CPU seconds.
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace benchwav {

// The samples, empty when the file is not mono 16-bit PCM; *rate gets its sample rate.
inline std::vector<int16_t> read(const char *path, int *rate) {
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> out;
    *rate = 0;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE")) return out;
    bool fmt_ok = false;
    for (size_t p = 12; p + 8 <= b.size();) {
        uint32_t len;
        memcpy(&len, &b[p + 4], 4);
        if (b.compare(p, 4, "fmt ") == 0 && len >= 16 && p + 8 + 16 <= b.size()) {
            uint16_t fmt, ch, bits;
            uint32_t r;
            memcpy(&fmt, &b[p + 8], 2);
            memcpy(&ch, &b[p + 10], 2);
            memcpy(&r, &b[p + 12], 4);
            memcpy(&bits, &b[p + 22], 2);
            if (fmt != 1 || ch != 1 || bits != 16) return out;
            fmt_ok = true;
            *rate = (int) r;
        }
        if (b.compare(p, 4, "data") == 0 && fmt_ok) {
            size_t n = std::min<size_t>(len, b.size() - p - 8) / 2;
            out.resize(n);
            memcpy(out.data(), &b[p + 8], n * 2);
            break;
        }
        if (len > b.size()) break;
        p += 8 + (size_t) len + (len & 1);
    }
    return out;
}

inline double cpu_seconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

}  // namespace benchwav
