#pragma once
// Debian's WSJT-X command-line tools as independent peers of the WSPR decoder tests:
// wsprcode (message to bits and symbols), wsprsim (test captures), wsprd (reference decodes).
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/wspr/wspr_c2.h"

namespace wsprtest {

bool have(const char *prog);
// One line naming the missing tool, for GTEST_SKIP, or "" when all are there.
std::string missing_tools();

struct code_t {
    std::vector<uint8_t> bytes;    // packed message, 7 bytes
    std::vector<uint8_t> data;     // 162 interleaved data symbols (0/1)
    std::vector<uint8_t> channel;  // 162 channel symbols (0..3)
    std::string decoded;           // wsprcode's own unpacking, trimmed
};
code_t wsprcode(const std::string &msg);

using c2_t = wspr_c2_t;
inline bool read_c2(const std::string &path, c2_t *out) { return wspr_c2_read(path, out); }
inline bool write_c2(const std::string &path, const c2_t &c) { return wspr_c2_write(path, c); }

// wsprsim capture of one message at snr dB and offset Hz, in dir.
std::string wsprsim(const std::string &dir, const std::string &name, const std::string &msg, double snr, double f);

struct ref_spot_t {
    double snr, dt, freq_MHz;
    int drift;
    std::string msg;
};
// wsprd's spots for a .c2 file, read from its ALL_WSPR.TXT (run in a fresh folder).
std::vector<ref_spot_t> wsprd(const std::string &c2path, const std::string &opts = "");

}  // namespace wsprtest
