#pragma once
// Keyed Morse audio for the CW decoder's tests, and the decoded text with its spaces squeezed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

#include "support/types.h"

namespace cwtest {

inline std::string squeeze(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == ' ' && (o.empty() || o.back() == ' ')) continue;
        o += c;
    }
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
}

// Keyed tones made here, block by block: the decoder's own timing edge cases at a fixed
// 20 wpm (dot 8.18 blocks of 88 samples: pulse_avg 13.3, dash_avg 24.5, wordspace 34.4).
// A run is "M<blocks>" (key down) or "S<blocks>" (key up); the tone sits on the detector's
// bin (5 x 12000 / 88 Hz), so every key-down block reads the same level.
inline std::vector<s2_t> keyed(const std::string &runs) {
    std::vector<s2_t> out;
    const double w = 2 * M_PI * 5 / 88.0;
    size_t pos = 0;
    while (pos < runs.size()) {
        size_t end = runs.find(' ', pos);
        if (end == std::string::npos) end = runs.size();
        bool down = runs[pos] == 'M';
        int blocks = atoi(runs.c_str() + pos + 1);
        for (int i = 0; i < blocks * 88; i++) {
            size_t n = out.size();
            out.push_back(down ? (s2_t) lrint(8000 * sin(w * (double) n)) : 0);
        }
        pos = end + 1;
    }
    return out;
}

// Runs of a text in whole units of `unit` blocks (dot 1, dash 3, gaps 1, 3 and 7).
inline std::string morse_runs(const std::string &text, int unit = 8) {
    static const std::pair<char, const char *> tab[] = {
        {'A', ".-"}, {'E', "."},   {'I', ".."},   {'K', "-.-"},  {'P', ".--."},
        {'R', ".-."}, {'S', "..."}, {'T', "-"},    {'0', "-----"}, {'C', "-.-."}, {'Q', "--.-"}};
    std::string r;
    for (char ch : text) {
        if (ch == ' ') {
            r += "S" + std::to_string(4 * unit) + " ";  // 3 units already follow the character
            continue;
        }
        const char *pat = nullptr;
        for (auto &t : tab)
            if (t.first == ch) pat = t.second;
        for (const char *p = pat; p && *p; p++) {
            r += "M" + std::to_string((*p == '-' ? 3 : 1) * unit) + " ";
            r += "S" + std::to_string((p[1] ? 1 : 3) * unit) + " ";
        }
    }
    return r;
}

// The runs with every mark `bias` blocks longer and every space as much shorter, as a
// receiver's filters and the detector's smoothing stretch the key-down time.
inline std::string stretched(const std::string &runs, int bias) {
    std::string o;
    size_t pos = 0;
    while (pos < runs.size()) {
        size_t end = runs.find(' ', pos);
        if (end == std::string::npos) end = runs.size();
        int n = atoi(runs.c_str() + pos + 1);
        n += runs[pos] == 'M' ? bias : -bias;
        o += runs[pos] + std::to_string(n < 1 ? 1 : n) + " ";
        pos = end + 1;
    }
    return o;
}

// Mono 16-bit samples of a WAV file (the "data" chunk).
inline std::vector<s2_t> read_wav(const std::string &path) {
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

// A text keyed by ebook2cw at wpm on a 700 Hz tone, 12000 samples/s; empty when the tools
// are missing or fail.
inline std::vector<s2_t> ebook_audio(const std::string &text, int wpm) {
    std::string dir = testutil::make_temp_dir("cwbook");
    std::ofstream(dir + "/text.txt") << text;
    std::string cmd = "cd " + dir + " && HOME=" + dir + " ebook2cw -w " + std::to_string(wpm) +
                      " -f 700 -s 12000 -o rec text.txt >/dev/null 2>&1 && mpg123 -q -w rec.wav rec0000.mp3";
    int rc = 0;
    testutil::run(cmd, &rc);
    return rc == 0 ? read_wav(dir + "/rec.wav") : std::vector<s2_t>();
}

}  // namespace cwtest
