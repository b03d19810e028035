// FAX glue: the browser's commands, the row frames and messages on a real EXT socket, and
// the recording with its netpbm pictures checked by netpbm's own tools.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "extensions/FAX/fax.h"
#include "rx/ext/ext.h"
#include "tests/extensions/ext_conn_fixture.h"
#include "tests/extensions/fax_signals.h"
#include "tests/test_util.h"

namespace {

// Fax commands go in as text through fax_msgs, audio goes in as 512-sample blocks through
// fax_decode_block, and the replies and picture rows are read back from a connection bound to
// channel 3. Blocks do nothing until a start has been accepted, so the tests send one before
// feeding audio they mean to count. The expected line counts rest on 12 kHz audio, where 120 lines
// a minute makes 6000 samples a line. Decoder state is kept per channel outside the fixture, so a
// count may survive from an earlier test until the next accepted start.
class ExtensionsFaxTest : public ::testing::Test {
  protected:
    static constexpr int ch = 3;
    void SetUp() override {
        root.write("/tmp/norva.data/.keep", "");
        ASSERT_TRUE(ec.open(ch));
        ext_channel_clear(ch);
        // The connection and the valid mark go in after the clear, so that it cannot undo them.
        ext_chans[ch].conn = ec.conn();
        ext_chans[ch].valid = 1;
    }
    void TearDown() override {
        say("SET fax_stop");
        ext_channel_clear(ch);
    }
    // For commands that must be taken; a refusal is tested by calling fax_msgs directly. The copy
    // is needed because fax_msgs wants a writable buffer. A failed ASSERT here leaves only this
    // helper, and the calling test runs on.
    void say(const std::string &m) {
        std::string t = m;
        ASSERT_TRUE(fax_msgs(t.data(), ch)) << m;
    }
    // Every frame the browser got since the last call.
    std::vector<std::string> frames() {
        std::vector<std::string> v;
        ec.marker();
        for (std::string f; (f = ec.next(10000)) != "marker" && f != "<none>";) v.push_back(f);
        return v;
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test that never
    // searches the rest of a long row frame.
    static int count_prefix(const std::vector<std::string> &v, const std::string &p) {
        int n = 0;
        for (auto &f : v) n += f.rfind(p, 0) == 0;
        return n;
    }
    // Runs the command in the recordings' directory. A failing tool is returned as text instead of
    // asserted on, so the caller can print its message.
    std::string pamfile(const std::string &cmd) {
        int rc = -1;
        std::string out = testutil::run("cd '" + root.path("/tmp/norva.data") + "' && " + cmd + " 2>&1", &rc);
        return rc == 0 ? out : "failed: " + out;
    }
    // Declared before ec and therefore destroyed after it: the directory outlives the connection.
    testutil::TempRoot root;
    exttest::ExtConn ec;
};

TEST_F(ExtensionsFaxTest, RecordingMakesThePgmAndItsPictures) {
    faxtest::transmission_t t = faxtest::generate(120, 100);
    ASSERT_EQ(t.lines, 100) << t.summary;
    root.write("/tmp/norva.data/fax.ch3_7.gif", "old");
    say("SET ext_server_init");
    EXPECT_FALSE(root.exists("/tmp/norva.data/fax.ch3_7.gif")) << "the last session's pictures go";
    say("SET fax_start lpm=120 phasing=1 autostop=1 debug=0");
    say("SET fax_file_open");
    // Only whole blocks are fed; a tail shorter than 512 samples is left out.
    for (size_t i = 0; i + 512 <= t.audio.size(); i += 512) fax_decode_block(ch, &t.audio[i], 512);
    say("SET fax_file_close");
    std::vector<std::string> f = frames();
    EXPECT_EQ(f.at(0), "EXT ready=3");
    EXPECT_EQ(count_prefix(f, "EXT fax_phased"), 1);
    EXPECT_EQ(count_prefix(f, "EXT fax_autostopped=1"), 1);
    EXPECT_EQ(count_prefix(f, "EXT fax_download_avail=0"), 1);
    int rows = 0, last_record = 0;
    for (auto &s : f) {
        if (s.rfind("DAT ", 0) == 0) {
            EXPECT_EQ(s.size(), 5u + 1024);
            EXPECT_EQ((unsigned char) s[4], 254);
            rows++;
        }
        if (s.rfind("EXT fax_record_line=", 0) == 0) last_record = atoi(s.c_str() + 20);
    }
    EXPECT_EQ(rows, last_record) << "every row recorded";
    // Dividing the stop tone's first sample by 6000 gives the lines sent before it. The other
    // factors come to about 0.566 rows a line, so a stop at sample 600000 would mean about 57
    // rows.
    EXPECT_NEAR(rows, (t.section("stop") / 6000.0) * 1024 * 0.0005526213, 4);
    std::string want = "PGM raw, 1024 by " + std::to_string(rows);
    EXPECT_NE(pamfile("pamfile fax.ch3.pgm").find(want), std::string::npos) << pamfile("pamfile fax.ch3.pgm");
    EXPECT_NE(pamfile("giftopnm fax.ch3_0.gif | pamfile").find("1024 by " + std::to_string(rows)), std::string::npos);
    EXPECT_NE(pamfile("giftopnm fax.ch3_0.thumb.gif | pamfile").find("96 by 32"), std::string::npos)
        << pamfile("giftopnm fax.ch3_0.thumb.gif | pamfile");

    // A second recording gets the next number; an empty one still makes its files.
    say("SET fax_file_open");
    say("SET fax_file_close");
    f = frames();
    EXPECT_EQ(count_prefix(f, "EXT fax_download_avail=1"), 1);
    // The PGM keeps one name and is written anew by each recording, while the GIFs are numbered.
    // With no audio fed between open and close it is a bare header of height 0.
    EXPECT_EQ(root.read("/tmp/norva.data/fax.ch3.pgm"), "P5 1024      0 255\n");
    EXPECT_TRUE(root.exists("/tmp/norva.data/fax.ch3_1.gif"));
    EXPECT_TRUE(root.exists("/tmp/norva.data/fax.ch3_0.gif"));
}

// The page's commands: which it takes, which it leaves to others, and what the browser is
// sent for each (the download's number counts this process's recordings).
TEST_F(ExtensionsFaxTest, CommandsAndReplies) {
    const struct {
        const char *cmd;
        bool taken;
        std::vector<std::string> sent;  // each a frame's start
    } cases[] = {
        {"SET ext_server_init", true, {"EXT ready=3"}},
        {"SET fax_start lpm=120 phasing=1 autostop=1 debug=0", true, {}},
        {"SET fax_start lpm=120 phasing=1", false, {}},  // all four values or nothing
        {"SET fax_start lpm=0 phasing=1 autostop=1 debug=0", true, {"EXT fax_lpm_refused=0"}},
        {"SET fax_shift=12.5", true, {}},
        {"SET fax_shift=x", false, {}},
        {"SET fax_file_open", true, {}},
        {"SET fax_file_close", true, {"EXT fax_download_avail="}},
        {"SET fax_stop", true, {}},
        {"SET fax_stopx", false, {}},
        {"SET cw_stop", false, {}},
    };
    // The order matters, since the cases share one channel: the file is opened before it is
    // closed. "Taken" means the command was recognised, so lpm=0 counts as taken although the
    // start itself is refused.
    for (const auto &c : cases) {
        std::string m = c.cmd;
        EXPECT_EQ(fax_msgs(m.data(), ch), c.taken) << c.cmd;
        // Emptying the socket after each command ties every reply to the command that caused it.
        std::vector<std::string> got = frames();
        ASSERT_EQ(got.size(), c.sent.size()) << c.cmd;
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].rfind(c.sent[i], 0), 0u) << c.cmd << ": " << got[i];
    }
    // The two numbers just outside the valid channels, 0 to N_CHANS_MAX - 1.
    for (int bad : {-1, N_CHANS_MAX}) {
        std::string m = "SET ext_server_init";
        EXPECT_FALSE(fax_msgs(m.data(), bad)) << bad;
    }
}

TEST_F(ExtensionsFaxTest, LinesPerMinuteOfZeroOrBelowAreRefused) {
    // Compared with later instead of zero, because a refused start leaves the old count standing.
    int before = fax_lines(ch);
    for (const char *m : {"SET fax_start lpm=0 phasing=1 autostop=1 debug=0",
                          "SET fax_start lpm=-60 phasing=1 autostop=1 debug=0",
                          "SET fax_start lpm=5000 phasing=0 autostop=0 debug=0"}) {
        say(m);
        EXPECT_EQ(ext_chans[ch].audio_task.load(), 0) << m;
        std::vector<s2_t> blk(512, 1000);
        fax_decode_block(ch, blk.data(), 512);  // nothing runs
        EXPECT_EQ(fax_lines(ch), before);
    }
    std::vector<std::string> f = frames();
    EXPECT_EQ(count_prefix(f, "EXT fax_lpm_refused="), 3);
    say("SET fax_start lpm=120 phasing=1 autostop=1 debug=0");
    EXPECT_NE(ext_chans[ch].audio_task.load(), 0);
}

// The panel changes the line rate while the channel's task decodes: the decoder is rebuilt
// only between two blocks.
TEST_F(ExtensionsFaxTest, NewConfigurationWhileDecodingIsSafe) {
    say("SET fax_start lpm=120 phasing=1 autostop=1 debug=1");
    std::vector<s2_t> tone(512);
    for (int i = 0; i < 512; i++) tone[i] = (s2_t) (8000 * sin(2 * M_PI * 2100 * i / 12000.0));
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; i < 4000; i++) fax_decode_block(ch, tone.data(), 512);
        done = true;
    });
    // Even turns ask for 90 and odd ones for 120, so the line length keeps switching between 8000
    // and 6000 samples while the feeder decodes.
    for (int i = 0; i < 200 && !done; i++)
        say(std::string("SET fax_start lpm=") + (i % 2 ? "120" : "90") + " phasing=1 autostop=1 debug=1");
    // The join must come before the counted part, or the feeder's blocks would add lines to it.
    // The thread also uses tone and done by reference.
    feeder.join();
    say("SET fax_start lpm=120 phasing=0 autostop=0 debug=1");
    for (int i = 0; i < 24; i++) fax_decode_block(ch, tone.data(), 512);
    // 24 blocks are 12288 samples: two lines of 6000 and 288 left over. Without phasing, counting
    // begins at the first sample.
    EXPECT_EQ(fax_lines(ch), 2);
    frames();
}

// The picture buffer goes when the user leaves and comes back with the next start.
TEST_F(ExtensionsFaxTest, CloseReturnsThePictureBuffer) {
    say("SET fax_start lpm=120 phasing=0 autostop=0 debug=1");
    EXPECT_GT(fax_image_capacity(ch), 0);
    fax_close(ch);
    EXPECT_EQ(fax_image_capacity(ch), 0);
    std::vector<s2_t> tone(512, 1000);
    fax_decode_block(ch, tone.data(), 512);  // a block that comes late does nothing
    say("SET fax_start lpm=120 phasing=0 autostop=0 debug=1");
    EXPECT_GT(fax_image_capacity(ch), 0);
    for (int i = 0; i < 24; i++) fax_decode_block(ch, tone.data(), 512);
    EXPECT_EQ(fax_lines(ch), 2);
    frames();
}

TEST_F(ExtensionsFaxTest, ShiftTakesFiniteValuesOnly) {
    say("SET fax_start lpm=120 phasing=0 autostop=0 debug=1");
    ASSERT_EQ(fax_lines(ch), 0);
    // say also asserts that nan and inf are taken as commands, even though their values are not
    // used.
    say("SET fax_shift=nan");
    say("SET fax_shift=inf");
    say("SET fax_shift=1e30");  // taken modulo a line
    say("SET fax_shift=-3");    // the last one counts: whole lines, nothing dropped
    std::vector<s2_t> tone(6000 * 3);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = (s2_t) (8000 * sin(2 * M_PI * 1900 * i / 12000.0));
    for (size_t i = 0; i + 512 <= tone.size(); i += 512) fax_decode_block(ch, &tone[i], 512);
    // 35 whole blocks fit into 18000 samples, which feeds 17920 and completes 2 lines.
    EXPECT_EQ(fax_lines(ch), (int) (tone.size() / 512 * 512 / 6000)) << "no sample dropped";
    std::string m = "SET fax_nonsense";
    EXPECT_FALSE(fax_msgs(m.data(), ch));
}

}  // namespace
