// CW decoder through its glue: recordings made by ebook2cw played through the test-file path,
// the training messages the browser is sent, and the test playback hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "extensions/CW_decoder/cw.h"
#include "rx/ext/ext.h"
#include "rx/data_pump.h"
#include "support/task.h"
#include "tests/extensions/cw_signals.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/test_util.h"

namespace {
using cwtest::keyed;
using cwtest::morse_runs;
using cwtest::read_wav;
using cwtest::squeeze;

// Filled by sink() without a lock, which holds because the tests that use it call cw_decode_block
// on their own thread. sink() only appends, so a test clears this before each playback it wants to
// judge alone.
std::string decoded;
void sink(int, const char *t) { decoded += t; }

bool have(const char *prog) {
    int rc = 0;
    testutil::run(std::string("command -v ") + prog + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

// A Sun audio file: 24-byte header, big-endian 16-bit linear samples.
void write_au(const std::string &path, const std::vector<int16_t> &s, int rate) {
    std::ofstream f(path, std::ios::binary);
    // Shifts pick out the bytes from the highest down, so the file's byte order does not depend on
    // the host's.
    auto be = [&](uint32_t v) {
        char c[4] = {(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
        f.write(c, 4);
    };
    // The order of these calls is the header's layout: six words of four bytes give the 24 bytes
    // named as the data offset. The length that follows is in bytes, hence twice the sample count.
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

// Edit distance in characters.
int distance(const std::string &a, const std::string &b) {
    // One row of the edit table is kept. While row i is worked out, d[j] still holds the row above
    // until it is overwritten, and prev carries the value diagonally above. For a = "KA" and b =
    // "K" the row goes from 0 1 to 1 0 and then 2 1, so the distance is 1.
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

// One run of the recording test: fixed gives the decoder the speed, otherwise it must find it by
// training and its estimate is checked as well.
struct cw_case_t {
    int wpm;
    bool noise;
    bool fixed;
    // Characters wrong, missing or extra: the noisy cases hold a bound rather than the exact text.
    int max_errors;
};

// Band-limited Gaussian noise at snr_db below the tone's power, as a receiver's passband
// passes it (550-1050 Hz). Drawn from a fixed seed: ebook2cw's own noise is new on every run,
// and about one run in fifteen drew noise the decoder lost a few more characters to. (At
// 10 dB every one of 30 seeds decodes within the bounds, at 9 dB too, at 8 dB about half.)
void add_band_noise(std::vector<int16_t> &s, unsigned seed, double snr_db, int rate) {
    double peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::fabs((double) v));
    // Tone and noise together keep below full scale.
    double scale = 0.5, tone_power = peak * scale * peak * scale / 2;
    const double f0 = 800, octaves = log2(1050.0 / 550.0), w0 = 2 * M_PI * f0 / rate;
    // Coefficients of a second-order band-pass around f0. Its middle input coefficient is zero,
    // which is why x1 is kept only to become x2 and does not appear in the sum.
    const double alpha = sin(w0) * sinh(log(2) / 2 * octaves * w0 / sin(w0));
    const double b0 = alpha, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cos(w0), a2 = 1 - alpha;
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> n(s.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, pw = 0;
    for (size_t i = 0; i < n.size(); i++) {
        double x = g(gen), y = (b0 * x + b2 * x2 - a1 * y1 - a2 * y2) / a0;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        n[i] = y;
        pw += y * y;
    }
    // Scales by the power measured after the filter, so the requested ratio holds whatever the
    // seed drew and however much the filter removed.
    double k = sqrt(tone_power / pow(10, snr_db / 10) / std::max(1e-12, pw / n.size()));
    for (size_t i = 0; i < s.size(); i++) s[i] = (int16_t) std::clamp(lrint(s[i] * scale + n[i] * k), -32767L, 32767L);
}

class ExtensionsCwTest : public ::testing::TestWithParam<cw_case_t> {};

constexpr int CH = 5;
const char *TEXT = "CQ CQ DE DL1ABC TEST 599 K";

// Makes the recording, levels it, loads it as the test file and then feeds silent blocks through
// cw_test_audio, so the text can come only from the playback hook.
TEST_P(ExtensionsCwTest, EbookRecordingDecodesToItsText) {
    if (!have("ebook2cw") || !have("mpg123")) GTEST_SKIP() << "ebook2cw or mpg123 not installed";
    const cw_case_t &p = GetParam();
    std::string dir = testutil::make_temp_dir("cw");
    char cmd[1024];
    snprintf(cmd, sizeof(cmd),
             "cd %s && echo '%s' | HOME=%s ebook2cw -w %d -f 700 -s 12000 -o rec >/dev/null 2>&1 && "
             "mpg123 -q -w rec.wav rec0000.mp3",
             dir.c_str(), TEXT, dir.c_str(), p.wpm);
    int rc = 0;
    testutil::run(cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd;
    std::vector<int16_t> s = read_wav(dir + "/rec.wav");
    ASSERT_GT(s.size(), 12000u);
    // Noise goes in before the gain below, which then scales tone and noise alike and leaves their
    // ratio as it was.
    if (p.noise) add_band_noise(s, 1, 10, 12000);
    // The receiver's AGC holds the audio at about this power whatever the noise.
    double pw = 0;
    for (int16_t v : s) pw += (double) v * v;
    // Brings the RMS level to 9000, so a recording at 3000 is tripled. The lower limit of 1 avoids
    // dividing by zero on a silent recording, and the clamp catches peaks that the gain pushes
    // past 16 bits.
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
    // A tail shorter than one block is dropped.
    size_t nblk = s.size() / 512;
    for (size_t i = 0; i < nblk; i++) {
        // Cleared on every pass, since the hook and the decoder work on the same buffer and the
        // last block's audio would otherwise still be in it.
        memset(blk, 0, sizeof(blk));
        cw_test_audio(CH, 0, 512, blk, 0);
        cw_decode_block(CH, blk, 512);
    }
    // Playback is switched off first, so the blocks that follow are real silence: 100 blocks of
    // 512 samples are about 4.3 s, long enough to end the last character.
    ASSERT_TRUE(cw_msgs((char *) "SET cw_test=0", CH));
    memset(blk, 0, sizeof(blk));
    for (int i = 0; i < 100; i++) cw_decode_block(CH, blk, 512);  // a closing silence
    cw_set_char_sink(nullptr);
    EXPECT_LE(distance(squeeze(decoded), TEXT), p.max_errors) << "raw: [" << decoded << "] wpm " << cw_wpm(CH);
    // A fixed speed was given and proves nothing about the estimate. For a trained one a quarter
    // either way is accepted, 15 to 25 at 20 wpm.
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
                             // The test framework needs a unique name for each case, so two cases
                             // that differ only in max_errors would collide.
                             return std::to_string(i.param.wpm) + "wpm" + (i.param.noise ? "Noise" : "Clean") +
                                    (i.param.fixed ? "Fixed" : "Auto");
                         });

// Plays keyed audio straight into the decoder on one channel, whose slot is filled by hand with a
// test connection so that the replies meant for the browser can be read back.
class ExtensionsCwEdgeTest : public ::testing::Test {
  protected:
    static constexpr int ch = 3;
    void SetUp() override {
        ASSERT_TRUE(ec.open(ch));
        // Cleared before conn and valid are set, so that nothing from an earlier test stays in the
        // slot and the values set here stand.
        ext_channel_clear(ch);
        ext_chans[ch].conn = ec.conn();
        ext_chans[ch].valid = 1;
        decoded.clear();
        cw_set_char_sink(sink);
    }
    void TearDown() override {
        cw_set_char_sink(nullptr);
        ext_channel_clear(ch);
    }
    void say(const std::string &m) {
        // cw_msgs takes a writable buffer, hence the copy. A failed assertion leaves only this
        // helper; the calling test carries on.
        std::string t = m;
        ASSERT_TRUE(cw_msgs(t.data(), ch)) << m;
    }
    // The speed that keyed() and the default unit of morse_runs() are made for, with a set
    // threshold instead of the automatic one.
    void fixed20() {
        say("SET cw_wpm=20,100");
        say("SET cw_pboff=700");
        say("SET cw_threshold=20000");
    }
    // The samples in ring-sized blocks, then a closing silence.
    void play(std::vector<s2_t> v) {
        // Rounds up to whole blocks and adds 60 more, about 2.6 s: 1000 samples become 1024 +
        // 30720. Without the silence the last character might not be finished.
        v.resize((v.size() + 511) / 512 * 512 + 60 * 512, 0);
        for (size_t i = 0; i < v.size(); i += 512) cw_decode_block(ch, &v[i], 512);
    }
    // Every "EXT cw_train=" value the browser was sent since the last call.
    std::vector<int> train_msgs() {
        std::vector<int> v;
        // The marker is queued behind whatever was already sent, so reading up to it collects
        // those messages without waiting for a timeout. Messages of other kinds are read and
        // dropped.
        ec.marker();
        for (std::string f; (f = ec.next(10000)) != "marker" && f != "<none>";)
            if (f.rfind("EXT cw_train=", 0) == 0) v.push_back(atoi(f.c_str() + 13));
        return v;
    }
    exttest::ExtConn ec;
};

TEST_F(ExtensionsCwEdgeTest, FourErrorsRestartTraining) {
    say("SET cw_train=100");
    say("SET cw_pboff=700");
    say("SET cw_threshold=20000");
    std::string train = "S30 " + morse_runs("PARIS PARIS PARIS PARIS PARIS ");
    // Seven dashes one unit apart and then a character gap: no Morse character in the table has
    // this pattern, so each group counts as one error.
    std::string err = "M24 S8 M24 S8 M24 S8 M24 S8 M24 S8 M24 S8 M24 S24 ";
    play(keyed(train + morse_runs("TEST ")));
    // Only the end is compared, because how much of the training text is also decoded is left
    // open.
    EXPECT_EQ(squeeze(decoded).substr(squeeze(decoded).size() - 4), "TEST") << "raw: [" << decoded << "]";
    EXPECT_GT(cw_wpm(ch), 15);
    // Discards the messages of the first training, so that the list read below begins with the
    // first error.
    train_msgs();
    decoded.clear();
    play(keyed(err + err + err + err + morse_runs("TEST ")));
    // The TEST played after the fourth error falls into the new training and must leave no text,
    // and the speed reads 0 until that training is done.
    EXPECT_EQ(squeeze(decoded), "[err][err][err][err]") << "retraining decodes nothing; raw: [" << decoded << "]";
    EXPECT_EQ(cw_wpm(ch), 0);
    std::vector<int> m = train_msgs();
    ASSERT_GE(m.size(), 5u);
    // Errors are reported as negative counts and training progress as values from zero up, so the
    // sign separates the two phases.
    EXPECT_EQ(std::vector<int>(m.begin(), m.begin() + 4), (std::vector<int>{-1, -2, -3, -4}));
    EXPECT_TRUE(std::all_of(m.begin() + 4, m.end(), [](int v) { return v >= 0; })) << "then training counts";
    EXPECT_GT(m.back(), 0);
    // Trained again, it decodes.
    decoded.clear();
    play(keyed(train + morse_runs("TEST ")));
    EXPECT_NE(decoded.find("TEST"), std::string::npos) << "raw: [" << decoded << "]";
}

TEST_F(ExtensionsCwEdgeTest, TestPlaybackWithoutItsFileDecodesTheLiveAudio) {
    EXPECT_FALSE(cw_test_file_load("/nonexistent/CW.test.au"));
    say("SET cw_start=100");
    EXPECT_EQ(ext_chans[ch].audio_func.load(), nullptr) << "no test hook without the file";
    say("SET cw_wpm=20,100");
    say("SET cw_pboff=700");
    say("SET cw_threshold=20000");
    say("SET cw_test=1");
    std::vector<s2_t> live = keyed("S30 " + morse_runs("TEST"));
    // Rounding down is harmless here, as the 60 blocks added always outweigh the part block lost.
    live.resize((live.size() / 512 + 60) * 512, 0);
    for (size_t i = 0; i < live.size(); i += 512) {
        // With no recording loaded the hook must leave the live samples as they are; if it
        // silenced or replaced them, TEST would not be decoded.
        cw_test_audio(ch, 0, 512, &live[i], 0);
        cw_decode_block(ch, &live[i], 512);
    }
    say("SET cw_stop");
    EXPECT_EQ(squeeze(decoded), "TEST");
}

// The page's commands: which it takes, which it leaves to others, and what the browser is
// sent for each (no test recording here).
TEST_F(ExtensionsCwEdgeTest, CommandsAndReplies) {
    // The failed load makes sure of having no recording, which the test_none reply below depends
    // on.
    EXPECT_FALSE(cw_test_file_load("/nonexistent/CW.test.au"));
    // The commands run in this order on one channel, so state carries from one to the next. The
    // last entries share a prefix with real commands and must still be refused.
    const struct {
        const char *cmd;
        bool taken;
        std::vector<std::string> sent;
    } cases[] = {
        {"SET ext_server_init", true, {"EXT ready"}},
        {"SET cw_start=100", true, {}},
        {"SET cw_train=50", true, {}},
        {"SET cw_wpm=25,100", true, {"EXT cw_train=0"}},  // a fixed speed needs no training
        {"SET cw_wpm=25", false, {}},                      // both values or nothing
        {"SET cw_pboff=700", true, {}},
        {"SET cw_wsc=1", true, {}},
        {"SET cw_auto_thresh=0", true, {}},
        {"SET cw_threshold=20000", true, {}},
        {"SET cw_test=1", true, {"EXT test_none=CW.test.au"}},
        {"SET cw_test=0", true, {}},
        {"SET cw_test=", false, {}},
        {"SET cw_stop", true, {}},
        {"SET cw_stopx", false, {}},
        {"SET cws_start", false, {}},
    };
    for (const auto &c : cases) {
        std::string m = c.cmd;
        EXPECT_EQ(cw_msgs(m.data(), ch), c.taken) << c.cmd;
        std::vector<std::string> got;
        // Reading up to the marker also proves silence: an empty list means that the command sent
        // nothing, and an unexpected reply fails the comparison.
        ec.marker();
        for (std::string f; (f = ec.next(10000)) != "marker" && f != "<none>";) got.push_back(f);
        EXPECT_EQ(got, c.sent) << c.cmd;
    }
    // The nearest values outside the valid channels, 0 to N_CHANS_MAX - 1.
    for (int bad : {-1, N_CHANS_MAX}) {
        std::string m = "SET ext_server_init";
        EXPECT_FALSE(cw_msgs(m.data(), bad)) << bad;
    }
}

// The channel's audio ring holds seconds of blocks from before the start: the decoder begins
// with the blocks written after it.
std::mutex task_mu;
// Guarded, like task_decoded, by task_mu: here the decoder runs in its own task and delivers text
// while the test waits.
std::condition_variable task_cv;
std::string task_decoded;
void task_sink(int, const char *t) {
    std::lock_guard<std::mutex> l(task_mu);
    task_decoded += t;
    task_cv.notify_all();
}

TEST_F(ExtensionsCwEdgeTest, StartSkipsTheBlocksAlreadyInTheRing) {
    rx_dpump_t &dp = rx_dpump[ch];
    int wr = 0;
    // Stands in for the data pump. Samples and sequence number are written before real_wr_pos
    // moves past the block, so the reader never finds a slot announced but not yet filled.
    auto put = [&](std::vector<s2_t> v) {
        v.resize((v.size() + 511) / 512 * 512, 0);
        for (size_t i = 0; i < v.size(); i += 512) {
            memcpy(dp.real_samps[wr], &v[i], 512 * sizeof(s2_t));
            dp.real_seqnum[wr] = dp.real_seq++;
            wr = (wr + 1) % N_DPBUF;
            dp.real_wr_pos = wr;
        }
    };
    dp.real_wr_pos = 0;
    put(keyed("S30 " + morse_runs("TEST ")));  // stale
    // The stale text is 254 runs' blocks of 88 samples, which makes 44 ring blocks. Were it to
    // wrap, part of it would be overwritten and the test would prove less.
    ASSERT_LT(wr, N_DPBUF - 30) << "the stale text fits the ring with room after it";
    {
        std::lock_guard<std::mutex> l(task_mu);
        task_decoded.clear();
    }
    cw_set_char_sink(task_sink);
    say("SET cw_start=100");
    fixed20();
    // The slot holds the task's number plus one, so zero means no task and fails the check below.
    int task = ext_chans[ch].audio_task.load() - 1;
    ASSERT_GE(task, 0);
    // put() adds no closing silence as play() does, so S300, 2.2 s of key up, ends the K.
    put(keyed("S30 " + morse_runs("K") + "S300"));
    // Filling the ring by hand wakes nobody, so the decoder's task is woken here.
    TaskWakeup(task, 1, ch);
    std::string got;
    {
        std::unique_lock<std::mutex> l(task_mu);
        // The condition is tested before waiting, so a K that has already arrived is not missed. A
        // timeout is not checked here: the comparison at the end then fails and shows what did
        // arrive.
        task_cv.wait_for(l, std::chrono::seconds(20), [] { return task_decoded.find('K') != std::string::npos; });
        got = task_decoded;
    }
    say("SET cw_stop");
    cw_set_char_sink(nullptr);
    // The stale text has no K in it, so any part of it that was decoded would stand before the K
    // and break the equality.
    EXPECT_EQ(squeeze(got), "K");
}

}  // namespace
