#pragma once
// Morse patterns and keyed envelopes for the skimmer's tests, from the international table.
#include <map>
#include <string>
#include <vector>

namespace cwstest {

inline const std::map<char, std::string> &patterns() {
    static const std::map<char, std::string> m = {
        {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},      {'F', "..-."},
        {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},   {'K', "-.-"},    {'L', ".-.."},
        {'M', "--"},     {'N', "-."},     {'O', "---"},    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},
        {'S', "..."},    {'T', "-"},      {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},
        {'Y', "-.--"},   {'Z', "--.."},   {'0', "-----"},  {'1', ".----"},  {'2', "..---"},  {'3', "...--"},
        {'4', "....-"},  {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},  {'9', "----."},
        {'.', ".-.-.-"}, {',', "--..--"}, {'?', "..--.."}, {'/', "-..-."},  {'=', "-...-"},  {'@', ".--.-."},
        {'\'', ".----."}, {':', "---..."}, {';', "-.-.-."}, {'(', "-.--."},  {')', "-.--.-"}, {'&', ".-..."},
    };
    return m;
}

// Key runs in ms (positive = key down, negative = key up) of a text at `wpm` (PARIS timing).
inline std::vector<int> runs(const std::string &text, double wpm) {
    int u = (int) (1200 / wpm + 0.5);
    std::vector<int> r;
    for (char c : text) {
        if (c == ' ') {
            r.push_back(-4 * u);  // with the 3 units after the character
            continue;
        }
        const std::string &p = patterns().at(c);
        for (size_t i = 0; i < p.size(); i++) {
            r.push_back(p[i] == '.' ? u : 3 * u);
            r.push_back(i + 1 < p.size() ? -u : -3 * u);
        }
    }
    return r;
}

// The envelope (1 = key down) of runs at a sample rate.
inline std::vector<float> envelope(const std::vector<int> &ms, int rate) {
    std::vector<float> e;
    for (int d : ms) e.insert(e.end(), (size_t) (std::abs(d) * (long) rate / 1000), d > 0 ? 1.0f : 0.0f);
    return e;
}

inline std::string squeeze(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == ' ' && (o.empty() || o.back() == ' ')) continue;
        o += c;
    }
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
}

}  // namespace cwstest
