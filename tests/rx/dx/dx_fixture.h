#pragma once
// Label files for tests and benchmarks: a dx.json of n labels, in frequency order over the
// receiver's range, with the modes, types, schedules, days and options a real list has.
// Deterministic for a seed; the text is what the saver writes (canonical).
#include <cstdio>
#include <random>
#include <string>

namespace dxfix {

inline std::string dx_fixture_json(int n, unsigned seed = 1, double lo_khz = 10, double hi_khz = 30000) {
    static const char *const modes[] = {"AM", "USB", "LSB", "CW", "AMN", "NBFM", "DRM", "SAM", "CWN", "IQ"};
    static const char *const names[] = {"Radio Alpha", "Coast Station", "Beacon", "Weather FAX", "Net Control",
                                        "Time Signal", "Broadcaster", "Utility", "Maritime", "Aero VOLMET"};
    std::mt19937 rng(seed);
    std::string s = "{\"dx\":[\n";
    double step = (hi_khz - lo_khz) / (n > 0 ? n : 1);
    char buf[256];
    for (int i = 0; i < n; i++) {
        double f = lo_khz + step * i + (double) (rng() % 100) / 100.0 * step * 0.5;
        const char *mode = modes[rng() % 10];
        std::string opt;
        auto add = [&](const std::string &m) { opt += (opt.empty() ? "" : ", ") + m; };
        unsigned r = rng();
        if (r % 5 == 0) add("\"T" + std::to_string(1 + rng() % 5) + "\":1");
        if (r % 7 == 0) add("\"lo\":-" + std::to_string(1000 + rng() % 3000) + ", \"hi\":" + std::to_string(1000 + rng() % 3000));
        if (r % 11 == 0) add("\"o\":" + std::to_string(500 + rng() % 1000));
        if (r % 13 == 0) add("\"d0\":" + std::to_string(1 + rng() % 126));
        if (r % 3 == 0) {
            int b = (int) (rng() % 24) * 100, e = (int) (rng() % 24) * 100 + 30;
            add("\"b0\":" + std::to_string(b) + ", \"e0\":" + std::to_string(e));
        }
        snprintf(buf, sizeof(buf), "[%.2f, \"%s\", \"%s %d\", \"%s\"", f, mode, names[rng() % 10], i,
                 (r % 4 == 0) ? "notes here" : "");
        s += buf;
        if (!opt.empty()) s += ", {" + opt + "}";
        s += "]";
        s += i + 1 < n ? ",\n" : "\n";
    }
    s += "]}\n";
    return s;
}

}  // namespace dxfix
