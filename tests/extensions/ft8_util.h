#pragma once
// Helpers of the FT8/FT4 tests: Debian's wsjtx tools (ft8code, ft4code, ft8sim, jt9) as peers.
#include <cstdint>
#include <string>
#include <vector>

namespace ft8test {

bool have(const char *prog);

// What ft8code / ft4code print for one message.
struct code_t {
    std::string decoded;  // the "Decoded" column, spaces squeezed
    std::string payload;  // 77 bits before scrambling, as '0'/'1'
    std::string crc;      // 14 bits
    std::string parity;   // 83 bits
    std::string tones;    // the channel symbols, digits only
};
code_t ftcode(const std::string &msg, bool ft4);
void bits_to_payload(const std::string &bits77, uint8_t payload[10]);

// Mono 16-bit samples of a WAV file.
std::vector<int16_t> read_wav(const std::string &path);
// One ft8sim recording (15 s, 12 kHz) in `dir`; empty on failure.
std::vector<int16_t> ft8sim(const std::string &dir, const std::string &msg, double f0, double dt, double snr);
void write_wav(const std::string &path, const std::vector<int16_t> &s);

// What jt9 -8 (or -5 for FT4) decodes in a WAV file.
struct jt9_line_t {
    int snr;
    double dt;
    int freq;
    std::string text;
};
std::vector<jt9_line_t> jt9(const std::string &wav, bool ft4, double *cpu_s = nullptr);

std::string squeeze(const std::string &s);
std::string unescape(const std::string &s);  // "&lt;" and "&gt;" back to angle brackets

}  // namespace ft8test
