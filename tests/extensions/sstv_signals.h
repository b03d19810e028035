/*
 * Runs the Python generator to get one transmission as audio together with the picture it carries,
 * and stands in for the decoder's surroundings when that audio is played. generate() returns the
 * samples, pixels and size; samples placed in io_t::audio are handed out by read() from pos onward
 * until a request no longer fits. Rows, messages and texts coming back are kept in arrival order,
 * so they can be compared with the picture afterwards.
 */
#pragma once
// SSTV test transmissions from tests/extensions/py/sstv_gen.py, the picture they send, and a
// decoder input/output that plays them and keeps what the decoder gives back.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/SSTV/sstv_core.h"
#include "tests/extensions/cw_signals.h"
#include "tests/test_util.h"

namespace sstvtest {

struct transmission_t {
    std::vector<s2_t> audio;
    std::vector<unsigned char> picture;  // RGB
    int width = 0, lines = 0;
    std::string summary;
};

inline transmission_t generate(const std::string &mode, const std::string &args = "") {
    transmission_t t;
    std::string dir = testutil::make_temp_dir("sstv");
    std::string cmd = "/usr/bin/python3 " + testutil::source_dir() + "/tests/extensions/py/sstv_gen.py " + dir +
                      "/tx.wav --mode " + mode + " --ppm " + dir + "/tx.ppm " + args;
    int rc = -1;
    t.summary = testutil::run(cmd, &rc);
    // A failed run leaves lines at 0 and the tool's output in summary, so callers test lines
    // before using the audio.
    if (rc != 0) return t;
    t.audio = cwtest::read_wav(dir + "/tx.wav");
    std::ifstream f(dir + "/tx.ppm", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    if (sscanf(b.c_str(), "P6 %d %d 255", &t.width, &t.lines) != 2) return t;
    // Pixels start after the first newline, so the whole PPM header has to stand on one line.
    size_t nl = b.find('\n');
    t.picture.assign(b.begin() + nl + 1, b.end());
    return t;
}

struct io_t : sstv_io_t {
    std::vector<s2_t> audio;
    size_t pos = 0;
    std::vector<std::pair<std::string, std::string>> msgs;
    std::vector<std::string> exts;
    int rows[2] = {0, 0};
    std::vector<std::vector<u1_t>> live, redrawn;
    int last_rows_hdr = 0;
    bool read(s2_t *dst, int n) override {
        // A request for more than is left consumes nothing, so a tail shorter than n is not
        // delivered.
        if (pos + n > audio.size()) return false;
        memcpy(dst, &audio[pos], n * sizeof(s2_t));
        pos += n;
        return true;
    }
    void row(u1_t cmd, const u1_t *hdr, const u1_t *rgb, int n) override {
        rows[cmd & 1]++;
        // High byte first: 0 and 240 give 240 lines.
        last_rows_hdr = hdr[3] << 8 | hdr[4];
        (cmd ? redrawn : live).emplace_back(rgb, rgb + n);
    }
    void msg(const char *name, const char *text) override { msgs.push_back({name, text}); }
    void ext(const char *text) override { exts.push_back(text); }
    void sleep_ms(int) override {}
    std::string last(const std::string &name) const {
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
            if (it->first == name) return it->second;
        return "<none>";
    }
};

}  // namespace sstvtest
