// SSTV glue: the task reading a channel's audio ring, the frames and texts on a real EXT
// socket, stops in the middle of a redraw, and a receiver without its test recording.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extensions/SSTV/sstv.h"
#include "rx/ext/ext.h"
#include "rx/data_pump.h"
#include "support/task.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/extensions/sstv_signals.h"
#include "tests/test_util.h"

namespace {

class ExtensionsSstvTest : public ::testing::Test {
  protected:
    static constexpr int ch = 6;
    void SetUp() override {
        ASSERT_TRUE(ec.open(ch));
        ext_channel_clear(ch);
        ext_chans[ch].conn = ec.conn();
        ext_chans[ch].valid = 1;
        rx_dpump[ch].real_wr_pos = 0;
        say("SET ext_server_init");
    }
    void TearDown() override {
        say("SET stop");
        ext_channel_clear(ch);
    }
    void say(const std::string &m) {
        std::string t = m;
        ASSERT_TRUE(sstv_msgs(t.data(), ch)) << m;
    }
    // Writes the audio into the channel's ring as the audio task does, waking the decoder.
    void play(const std::vector<s2_t> &a, int task) {
        rx_dpump_t &dp = rx_dpump[ch];
        int wr = dp.real_wr_pos.load();
        for (size_t i = 0; i + 512 <= a.size(); i += 512) {
            ASSERT_TRUE(testutil::wait_for([&] { return sstv_ring_lag(ch) < N_DPBUF / 2; }, 20000));
            memcpy(dp.real_samps[wr], &a[i], 512 * sizeof(s2_t));
            dp.real_seqnum[wr] = dp.real_seq++;
            wr = (wr + 1) % N_DPBUF;
            dp.real_wr_pos = wr;
            TaskWakeup(task, 1, ch);
        }
    }
    std::vector<std::string> frames() {
        std::vector<std::string> v;
        ec.marker();
        for (std::string f; (f = ec.next(10000)) != "marker" && f != "<none>";) v.push_back(f);
        return v;
    }
    exttest::ExtConn ec;
};

TEST_F(ExtensionsSstvTest, TaskDecodesTheRingAndRedrawsAligned) {
    sstvtest::transmission_t t = sstvtest::generate("R36", "--fsk DL1ABC");
    ASSERT_GT(t.lines, 0) << t.summary;
    say("SET start");
    int task = ext_chans[ch].audio_task.load() - 1;
    ASSERT_GE(task, 0);
    play(t.audio, task);
    std::vector<s2_t> quiet(12000 * 3, 0);
    play(quiet, task);
    ASSERT_TRUE(testutil::wait_for([] { return sstv_state(ch) == 2; }, 30000)) << "state " << sstv_state(ch);
    EXPECT_EQ(sstv_rows_sent(ch, 0), 240);
    EXPECT_EQ(sstv_rows_sent(ch, 1), 240);
    std::vector<std::string> f = frames();
    auto has = [&](const std::string &s) { return std::find(f.begin(), f.end(), s) != f.end(); };
    EXPECT_TRUE(has("EXT ready"));
    EXPECT_TRUE(has("EXT img_size=320,240"));
    EXPECT_TRUE(has("EXT redraw"));
    EXPECT_TRUE(has("EXT mode_name=Robot%2036"));
    EXPECT_TRUE(has("EXT fsk_id=DL1ABC"));
    int live = 0, redrawn = 0;
    for (auto &s : f)
        if (s.rfind("DAT ", 0) == 0) {
            EXPECT_EQ(s.size(), 5u + 5 + 320 * 3);
            EXPECT_EQ(((unsigned char) s[6] << 8 | (unsigned char) s[7]), 320);
            EXPECT_EQ(((unsigned char) s[8] << 8 | (unsigned char) s[9]), 240);
            (s[4] ? redrawn : live)++;
        }
    EXPECT_EQ(live, 240);
    EXPECT_EQ(redrawn, 240);
    // The commands that redraw act on the finished picture.
    say("SET shift x0=10 y0=10 x1=10 y1=10");  // no slope: ignored
    say("SET undo");
    EXPECT_EQ(sstv_rows_sent(ch, 1), 480);
}

// The stop comes while the task redraws the aligned picture: it waits for the pass to end,
// then frees the buffers; the next start decodes again.
TEST_F(ExtensionsSstvTest, StopDuringTheRedrawIsSafe) {
    sstvtest::transmission_t t = sstvtest::generate("R36");
    ASSERT_GT(t.lines, 0) << t.summary;
    say("SET start");
    int task = ext_chans[ch].audio_task.load() - 1;
    ASSERT_GE(task, 0);
    play(t.audio, task);
    std::vector<s2_t> quiet(12000 * 4, 0);  // the identification's search and a little more
    play(quiet, task);
    ASSERT_TRUE(testutil::wait_for([] { return sstv_rows_sent(ch, 1) > 5; }, 30000)) << "the task redraws";
    ASSERT_EQ(sstv_state(ch), 1);
    say("SET stop");
    EXPECT_FALSE(sstv_buffers_held(ch));
    EXPECT_LT(sstv_rows_sent(ch, 1), 240) << "the redraw ended early";
    EXPECT_EQ(ext_chans[ch].audio_task.load(), 0);
    say("SET start");
    task = ext_chans[ch].audio_task.load() - 1;
    ASSERT_GE(task, 0);
    play(t.audio, task);
    ASSERT_TRUE(testutil::wait_for([] { return sstv_rows_sent(ch, 0) >= 480; }, 30000)) << sstv_rows_sent(ch, 0);
}

// A redraw the listener asked for runs in its own connection's task; a close from elsewhere
// waits for it.
TEST_F(ExtensionsSstvTest, CloseDuringACommandedRedrawWaitsForIt) {
    sstvtest::transmission_t t = sstvtest::generate("R36");
    ASSERT_GT(t.lines, 0) << t.summary;
    say("SET noadj=1");
    say("SET start");
    int task = ext_chans[ch].audio_task.load() - 1;
    play(t.audio, task);
    std::vector<s2_t> quiet(12000 * 3, 0);
    play(quiet, task);
    ASSERT_TRUE(testutil::wait_for([] { return sstv_state(ch) == 2; }, 30000));
    std::thread auto_redraw([this] { say("SET auto"); });
    ASSERT_TRUE(testutil::wait_for([] { return sstv_rows_sent(ch, 1) > 0; }, 10000));
    sstv_close(ch);
    auto_redraw.join();
    EXPECT_FALSE(sstv_buffers_held(ch));
}

TEST(ExtensionsSstv, MissingTestRecordingIsLoggedNotFatal) {
    EXPECT_FALSE(sstv_test_file_load("/nonexistent/SSTV.test.au"));
    exttest::ExtConn ec;
    ASSERT_TRUE(ec.open(7));
    ext_channel_clear(7);
    ext_chans[7].conn = ec.conn();
    ext_chans[7].valid = 1;
    std::string m = "SET test=1";
    ASSERT_TRUE(sstv_msgs(m.data(), 7));
    EXPECT_EQ(ec.next(), "EXT status=no%20test%20recording%20on%20this%20receiver");
    m = "SET start";
    ASSERT_TRUE(sstv_msgs(m.data(), 7));
    EXPECT_EQ(ext_chans[7].audio_func.load(), nullptr) << "no test hook without the file";
    m = "SET stop";
    ASSERT_TRUE(sstv_msgs(m.data(), 7));
    m = "SET unknown";
    EXPECT_FALSE(sstv_msgs(m.data(), 7));
    ext_channel_clear(7);
}

}  // namespace
