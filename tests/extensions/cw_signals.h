#pragma once
// Keyed Morse audio for the CW decoder's tests, and the decoded text with its spaces squeezed.
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
        {'R', ".-."}, {'S', "..."}, {'T', "-"},    {'0', "-----"}};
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

}  // namespace cwtest
