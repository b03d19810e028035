#pragma once
// Weather-fax test transmissions from tests/extensions/py/fax_gen.py and the picture they send.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/extensions/cw_signals.h"
#include "tests/test_util.h"

namespace faxtest {

struct transmission_t {
    std::vector<s2_t> audio;
    std::vector<unsigned char> picture;  // lines x 1024 grey values
    int lines = 0;
    std::string summary;  // the generator's JSON line
    int section(const std::string &name) const {  // first sample of a section, -1 when absent
        size_t p = summary.find("\"" + name + "\": [");
        return p == std::string::npos ? -1 : atoi(summary.c_str() + p + name.size() + 5);
    }
};

// args: more options for the generator (see its header).
inline transmission_t generate(int lpm, int lines, const std::string &args = "") {
    transmission_t t;
    std::string dir = testutil::make_temp_dir("fax");
    std::string cmd = "/usr/bin/python3 " + testutil::source_dir() + "/tests/extensions/py/fax_gen.py " + dir +
                      "/tx.wav --lpm " + std::to_string(lpm) + " --lines " + std::to_string(lines) + " --pgm " + dir +
                      "/tx.pgm " + args;
    int rc = -1;
    t.summary = testutil::run(cmd, &rc);
    if (rc != 0) return t;
    t.audio = cwtest::read_wav(dir + "/tx.wav");
    std::ifstream f(dir + "/tx.pgm", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    size_t nl = b.find('\n');
    if (nl == std::string::npos) return t;
    t.picture.assign(b.begin() + nl + 1, b.end());
    t.lines = (int) (t.picture.size() / 1024);
    return t;
}

}  // namespace faxtest
