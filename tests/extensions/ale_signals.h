#pragma once
// ALE 2G test signals from tools/ale_gen.py (our 8-FSK generator written from the word
// format), read back as 12 kHz samples.
#include <string>
#include <vector>

#include "tests/extensions/cw_signals.h"
#include "tests/test_util.h"

namespace aletest {

// Transmissions of words ("TO:ABC TIS:XYZ"), gap seconds apart; extra: further arguments
// (--snr 10, --base 750, --au). Empty when the generator fails.
inline std::vector<s2_t> generate(const std::vector<std::string> &tx, const std::string &extra = "--base 125",
                                  std::string *path_out = nullptr, const std::string &file = "ale.wav") {
    std::string dir = testutil::make_temp_dir("alegen");
    std::string path = dir + "/" + file;
    std::string cmd = "/usr/bin/python3 " + testutil::source_dir() + "/tools/ale_gen.py " + path + " " + extra;
    for (const std::string &t : tx) cmd += " --tx '" + t + "'";
    int rc = 0;
    testutil::run(cmd + " >/dev/null 2>&1", &rc);
    if (path_out) *path_out = path;
    if (rc != 0) return {};
    return extra.find("--au") == std::string::npos ? cwtest::read_wav(path) : std::vector<s2_t>(1);
}

}  // namespace aletest
