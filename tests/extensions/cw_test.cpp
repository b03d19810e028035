// CW decoder on recordings made by ebook2cw, played through the decoder's test-file path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/CW_decoder/cw.h"
#include "tests/test_util.h"

namespace {

std::string decoded;
void sink(int, const char *t) { decoded += t; }

bool have(const char *prog) {
    int rc = 0;
    testutil::run(std::string("command -v ") + prog + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

// Mono 16-bit samples of a WAV file (the "data" chunk).
std::vector<int16_t> read_wav(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> out;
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

// A Sun audio file: 24-byte header, big-endian 16-bit linear samples.
void write_au(const std::string &path, const std::vector<int16_t> &s, int rate) {
    std::ofstream f(path, std::ios::binary);
    auto be = [&](uint32_t v) {
        char c[4] = {(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
        f.write(c, 4);
    };
    be(0x2e736e64);
    be(24);
    be((uint32_t) s.size() * 2);
    be(3);
    be(rate);
    be(1);
    for (int16_t v : s) {
        char c[2] = {(char) ((uint16_t) v >> 8), (char) v};
        f.write(c, 2);
    }
}

std::string squeeze(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == ' ' && (o.empty() || o.back() == ' ')) continue;
        o += c;
    }
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
}

// Edit distance in characters.
int distance(const std::string &a, const std::string &b) {
    std::vector<int> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) d[j] = (int) j;
    for (size_t i = 1; i <= a.size(); i++) {
        int prev = d[0];
        d[0] = (int) i;
        for (size_t j = 1; j <= b.size(); j++) {
            int t = d[j];
            d[j] = std::min({d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1])});
            prev = t;
        }
    }
    return d[b.size()];
}

struct cw_case_t {
    int wpm;
    bool noise;
    bool fixed;
    // Characters wrong, missing or extra. ebook2cw draws new noise on every run, so the
    // noisy cases hold a bound rather than the exact text.
    int max_errors;
};

class ExtensionsCwTest : public ::testing::TestWithParam<cw_case_t> {};

constexpr int CH = 5;
const char *TEXT = "CQ CQ DE DL1ABC TEST 599 K";

TEST_P(ExtensionsCwTest, EbookRecordingDecodesToItsText) {
    if (!have("ebook2cw") || !have("mpg123")) GTEST_SKIP() << "ebook2cw or mpg123 not installed";
    const cw_case_t &p = GetParam();
    std::string dir = testutil::make_temp_dir("cw");
    char cmd[1024];
    snprintf(cmd, sizeof(cmd),
             "cd %s && echo '%s' | HOME=%s ebook2cw -w %d -f 700 -s 12000 %s -o rec >/dev/null 2>&1 && "
             "mpg123 -q -w rec.wav rec0000.mp3",
             dir.c_str(), TEXT, dir.c_str(), p.wpm, p.noise ? "-N 10 -B 500" : "");
    int rc = 0;
    testutil::run(cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd;
    std::vector<int16_t> s = read_wav(dir + "/rec.wav");
    ASSERT_GT(s.size(), 12000u);
    // The receiver's AGC holds the audio at about this power whatever the noise.
    double pw = 0;
    for (int16_t v : s) pw += (double) v * v;
    double gain = 9000 / std::max(1.0, sqrt(pw / s.size()));
    for (int16_t &v : s) v = (int16_t) std::clamp((int) lrint(v * gain), -32767, 32767);
    write_au(dir + "/CW.test.au", s, 12000);
    ASSERT_TRUE(cw_test_file_load((dir + "/CW.test.au").c_str()));

    decoded.clear();
    cw_set_char_sink(sink);
    char m[64];
    if (p.fixed) {
        snprintf(m, sizeof(m), "SET cw_wpm=%d,100", p.wpm);
        ASSERT_TRUE(cw_msgs(m, CH));
    } else {
        snprintf(m, sizeof(m), "SET cw_train=%d", 100);
        ASSERT_TRUE(cw_msgs(m, CH));
    }
    ASSERT_TRUE(cw_msgs((char *) "SET cw_pboff=700", CH));
    ASSERT_TRUE(cw_msgs((char *) "SET cw_auto_thresh=1", CH));
    ASSERT_TRUE(cw_msgs((char *) "SET cw_test=1", CH));
    s2_t blk[512];
    size_t nblk = s.size() / 512;
    for (size_t i = 0; i < nblk; i++) {
        memset(blk, 0, sizeof(blk));
        cw_test_audio(CH, 0, 512, blk, 0);
        cw_decode_block(CH, blk, 512);
    }
    ASSERT_TRUE(cw_msgs((char *) "SET cw_test=0", CH));
    memset(blk, 0, sizeof(blk));
    for (int i = 0; i < 100; i++) cw_decode_block(CH, blk, 512);  // a closing silence
    cw_set_char_sink(nullptr);
    EXPECT_LE(distance(squeeze(decoded), TEXT), p.max_errors) << "raw: [" << decoded << "] wpm " << cw_wpm(CH);
    if (!p.fixed) {
        EXPECT_NEAR(cw_wpm(CH), p.wpm, p.wpm * 0.25);
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, ExtensionsCwTest,
                         ::testing::Values(cw_case_t{15, false, false, 0}, cw_case_t{20, false, false, 0},
                                           cw_case_t{30, false, false, 0}, cw_case_t{15, true, false, 3},
                                           cw_case_t{20, true, false, 3}, cw_case_t{30, true, false, 8},
                                           cw_case_t{15, false, true, 0}, cw_case_t{30, false, true, 0},
                                           cw_case_t{20, true, true, 3}, cw_case_t{30, true, true, 3}),
                         [](const auto &i) {
                             return std::to_string(i.param.wpm) + "wpm" + (i.param.noise ? "Noise" : "Clean") +
                                    (i.param.fixed ? "Fixed" : "Auto");
                         });

}  // namespace
