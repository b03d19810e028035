// ALE 2G glue: the browser's commands and replies, the test playback of a generated
// recording, and a missing recording that leaves the extension working.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/ALE_2G/ale.h"
#include "rx/ext/ext.h"
#include "tests/extensions/ale_signals.h"
#include "tests/extensions/ext_conn_fixture.h"

namespace {

std::vector<std::string> lines;
void sink(int, const char *t) { lines.push_back(t); }

class ExtensionsAleTest : public ::testing::Test {
  protected:
    static constexpr int ch = 4;
    void SetUp() override {
        ASSERT_TRUE(ec.open(ch));
        ext_channel_clear(ch);
        ext_chans[ch].conn = ec.conn();
        ext_chans[ch].valid = 1;
        lines.clear();
        ale_set_line_sink(sink);
    }
    void TearDown() override {
        say("SET stop");
        ale_set_line_sink(nullptr);
        ext_channel_clear(ch);
    }
    void say(const std::string &m) {
        std::string t = m;
        ASSERT_TRUE(ale_msgs(t.data(), ch)) << m;
    }
    // Every frame the browser got since the last call.
    std::vector<std::string> frames() {
        std::vector<std::string> v;
        ec.marker();
        for (std::string f; (f = ec.next(10000)) != "marker" && f != "<none>";) v.push_back(f);
        return v;
    }
    // Blocks through the test hook and the decoder, as the audio task and the ring reader
    // would pass them; `fill` is the channel's own audio.
    void play(int blocks, s2_t fill = 0) {
        s2_t blk[512];
        for (int i = 0; i < blocks; i++) {
            for (s2_t &v : blk) v = fill;
            ale_test_audio(ch, 0, 512, blk, 0);
            ale_decode_block(ch, blk, 512);
        }
    }
    static bool has(const std::vector<std::string> &v, const std::string &s) {
        for (const std::string &x : v)
            if (x == s) return true;
        return false;
    }
    exttest::ExtConn ec;
};

TEST_F(ExtensionsAleTest, CommandsAndReplies) {
    say("SET ext_server_init");
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT ready"});
    say("SET tune=7102.625");
    say("SET tune=nan");
    say("SET tune=-5");
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT tune_ack=7102.62"});
    EXPECT_DOUBLE_EQ(ale_tune_khz(ch), 7102.625);
    say("SET display=3");
    say("SET display=9");  // kept at 3
    say("SET use_new_resampler=1");
    say("SET reset");
    EXPECT_EQ(ale_rx_cmd(0, "SET mod=usb low_cut=50 high_cut=2100 freq=7102.625", ch), 1);
    EXPECT_EQ(ale_rx_cmd(0, "SET mod=usb low_cut=50 high_cut=2100 freq=inf", ch), 0);
    EXPECT_EQ(ale_rx_cmd(0, "SET agc=1", ch), 0);
    EXPECT_DOUBLE_EQ(ale_snd_khz(ch), 7102.625);
    char bad[] = "SET nonsense";
    EXPECT_FALSE(ale_msgs(bad, ch));
}

TEST_F(ExtensionsAleTest, TestPlaybackDecodesTheRecordingAndEnds) {
    std::string path;
    ASSERT_FALSE(aletest::generate({"TO:BBB TO:BBB TIS:AAA", "TO:AAA TIS:BBB", "TO:BBB TIS:AAA"},
                                   "--base 125 --gap 0.7 --au", &path, "ALE.test.12k.au")
                     .empty());
    ASSERT_TRUE(ale_test_file_load(path.c_str()));
    say("SET start");
    EXPECT_NE(ext_chans[ch].audio_func.load(), nullptr);
    say("SET display=2");
    // Negative: plays whatever the tuning.
    say("SET test=-7102.625");
    frames();
    play(12000 * 10 / 512);
    std::vector<std::string> f = frames();
    EXPECT_TRUE(has(f, "EXT test_done"));
    EXPECT_TRUE(has(f, "EXT call_est"));
    EXPECT_TRUE(has(f, "EXT bar_pct=3"));
    EXPECT_TRUE(has(f, "EXT bar_pct=100"));
    EXPECT_TRUE(has(f, "EXT active=7102.62")) << "the test frequency holds the events' frequency";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[Call] [From: AAA] [To: BBB]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("[00:00:0", 0), 0u) << "test playback stamps the time since its start: " << lines[0];
    EXPECT_NE(lines[1].find("[Call ACK] [From: BBB] [To: AAA]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[Call EST] [From: AAA] [To: BBB]"), std::string::npos) << lines[2];
    // Played once: the hook leaves the audio alone afterwards.
    lines.clear();
    s2_t blk[512] = {123};
    ale_test_audio(ch, 0, 512, blk, 0);
    EXPECT_EQ(blk[0], 123);
    // A positive frequency the channel is not tuned to: the recording runs on unheard.
    say("SET test=7102.625");
    play(12000 * 10 / 512);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(has(frames(), "EXT test_done"));
}

TEST_F(ExtensionsAleTest, MissingTestRecordingLeavesTheDecoderWorking) {
    EXPECT_FALSE(ale_test_file_load("/nonexistent/ALE.test.12k.au"));
    say("SET start");
    EXPECT_EQ(ext_chans[ch].audio_func.load(), nullptr) << "no test hook without the recording";
    say("SET display=2");
    frames();
    say("SET test=-7000");
    // Said as no recording, not as one that played.
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT test_none=ALE.test.12k.au"});
    // The channel's own audio still decodes.
    std::vector<s2_t> s = aletest::generate({"TWAS:K1A TWAS:K1A"}, "--base 125");
    ASSERT_FALSE(s.empty());
    for (size_t i = 0; i + 512 <= s.size(); i += 512) ale_decode_block(ch, &s[i], 512);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Sounding THIS WAS] [From: K1A]"), std::string::npos) << lines[0];
}

// The old resampler (three inputs averaged into two outputs) decodes the same call.
TEST_F(ExtensionsAleTest, OldResamplerDecodesTheCall) {
    say("SET use_new_resampler=0");
    say("SET display=2");
    std::vector<s2_t> s = aletest::generate({"TO:BBB TO:BBB TIS:AAA"}, "--base 125");
    ASSERT_FALSE(s.empty());
    for (size_t i = 0; i + 512 <= s.size(); i += 512) ale_decode_block(ch, &s[i], 512);
    say("SET use_new_resampler=1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Call] [From: AAA] [To: BBB] [His BER: 0]"), std::string::npos) << lines[0];
}

}  // namespace
