// Log lines: prefix, ring of saved lines, joining and cutting, admin console, fatal paths.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "init/globals.h"
#include "rx/conn.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/support/core_test_util.h"
#include "tests/test_util.h"

namespace {

using coretest::ring_find;
using coretest::ring_lines;
using coretest::StdoutCapture;

// Starts each test with an emptied log and puts back the two globals it saved. The channel and
// connection tables are cleared afterwards, not restored, so tests may fill them without tidying
// up.
class SupportLog : public testing::Test {
  protected:
    void SetUp() override {
        saved_bg_ = background_mode;
        saved_rx_ = rx_chans;
        background_mode = false;  // keep the host's syslog out of it
        log_test_reset();
    }
    void TearDown() override {
        // An offset left over from a test would shift the uptime seen by the tests after it.
        timer_test_offset_ms(0);
        background_mode = saved_bg_;
        rx_chans = saved_rx_;
        for (auto &c : rx_channels) c = rx_chan_t{};
        for (auto &c : conns) c = conn_t{};
    }
    // The saved text after the 19-character date and its blank.
    static std::string after_date(const std::string &l) { return l.size() > 20 ? l.substr(20) : ""; }

    bool saved_bg_;
    int saved_rx_;
};

// Moves the uptime so that the next line shows ms_target; retried when a millisecond
// boundary passes between setting and logging.
std::string prefix_at(u64 ms_target) {
    std::string got;
    for (int attempt = 0; attempt < 50; attempt++) {
        log_test_reset();
        // The offset has to be zero while now is read, because timer_us64() includes it. Setting
        // the difference afterwards makes the clock show ms_target.
        timer_test_offset_ms(0);
        s64 now = (s64) (timer_us64() / 1000);
        timer_test_offset_ms((s64) ms_target - now);
        log_printf("prefix probe\n");
        got = log_save_p->arr[0];
        // If the clock still shows the target after logging, the line was stamped within that same
        // millisecond. Otherwise the log is reset and the probe repeated; after 50 rounds the last
        // line is returned as it is.
        if (timer_us64() / 1000 == ms_target) break;
    }
    timer_test_offset_ms(0);
    return got.substr(20);
}

TEST_F(SupportLog, UptimePrefixForms) {
    StdoutCapture cap;
    rx_chans = 0;
    // 26 hours, 3 minutes and 4.567 seconds: one day is split off and 02:03:04.567 remains.
    std::string a = prefix_at(((24 + 2) * 3600 + 3 * 60) * 1000ULL + 4567);
    std::string b = prefix_at(5250);
    std::string c = prefix_at(3 * 86400000ULL + 59 * 60000 + 10000);
    // Just over 23 hours, so still less than a day and printed without a day part.
    std::string d = prefix_at(23 * 3600000ULL + 9999);
    cap.restore();
    // rfind limited to position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(a.rfind("1d:02:03:04.567 ", 0), 0u) << a;
    EXPECT_EQ(b.rfind("00:00:05.250 ", 0), 0u) << b;
    EXPECT_EQ(c.rfind("3d:00:59:10.000 ", 0), 0u) << c;
    EXPECT_EQ(d.rfind("23:00:09.999 ", 0), 0u) << d;
}

TEST_F(SupportLog, ChannelMapAndConnectionField) {
    StdoutCapture cap;
    struct row_t {
        const char *what;
        int nch;
        int busy;  // channel in use, -1 none
        int type, chan, idx;
        bool with_conn;
        const char *expect;  // channel map, blank, connection field, blank, marker, blank
    };
    // The connection field is as wide as the channel map. A connection with a channel puts that
    // channel's character in the channel's own column, so channel 2 of 4 gives two blanks, a 2 and
    // one blank, and channel 11 shows as B. One without a channel puts its index in brackets at
    // the right end, so index 5 with 8 channels gives four blanks and [05].
    const row_t rows[] = {
        {"audio connection on channel 2 of 4", 4, 2, STREAM_SOUND, 2, 0, true, "..2.   2    line\n"},
        {"admin connection 5 of 8 channels", 8, -1, STREAM_ADMIN, -1, 5, true, "........     [05]   line\n"},
        {"no connection", 4, 0, 0, 0, 0, false, "0...        line\n"},
        {"waterfall on channel 11 of 16", 16, 11, STREAM_WATERFALL, 11, 0, true,
         "...........B.... " "           B       line\n"},
        {"extension without a channel", 4, -1, STREAM_EXT, -1, 12, true, ".... [12]   line\n"},
    };
    // Results are collected here and compared only after restore(), since a failure reported
    // during the capture would go into the temporary file and be lost with it.
    std::vector<std::string> got;
    for (const row_t &r : rows) {
        log_test_reset();
        // The row before may have left a channel busy, which would show up in this row's map.
        for (auto &c : rx_channels) c = rx_chan_t{};
        rx_chans = r.nch;
        if (r.busy >= 0) rx_channels[r.busy].busy = 1;
        conn_t c{};
        c.type = r.type;
        c.rx_channel = r.chan;
        c.self_idx = r.idx;
        if (r.with_conn)
            conn_printf(&c, "line\n");
        else
            log_printf("line\n");
        std::string l = after_date(log_save_p->arr[0]);
        got.push_back(l.substr(l.find(' ') + 1));  // after the uptime ("00:00:01.234 ")
    }
    cap.restore();
    for (size_t i = 0; i < ARRAY_LEN(rows); i++) EXPECT_EQ(got[i], rows[i].expect) << rows[i].what;
}

TEST_F(SupportLog, RingKeepsFirstAndLastHalf) {
    StdoutCapture cap;
    for (int i = 1; i <= 300; i++) log_printf("ring line %d\n", i);
    cap.restore();
    ASSERT_EQ(log_save_p->idx, 256);
    EXPECT_EQ(log_save_p->not_shown, 44);
    for (int pos = 0; pos < 256; pos++) {
        int expect = pos < 128 ? pos + 1 : pos - 128 + 173;
        std::string want = "ring line " + std::to_string(expect) + "\n";
        std::string got = log_save_p->arr[pos];
        // Only the end of the slot is compared, because the date and uptime in front of it vary.
        // The size check keeps the subtraction from wrapping.
        ASSERT_TRUE(got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0)
            << "slot " << pos << ": " << got;
    }
}

TEST_F(SupportLog, LongLinesAreCut) {
    StdoutCapture cap;
    // Longer than both limits, the one for printing and the smaller one for a saved slot.
    std::string big(2000, 'a');
    log_printf("%s\n", big.c_str());
    log_printf("next\n");
    cap.restore();
    std::string out = cap.text();
    // Printed: 1023 characters, as one line of its own.
    std::string want = " " + std::string(1023, 'a') + "\n";
    // Together the two checks fix the cut at exactly 1023: that many characters stand between a
    // blank and a newline, and 1024 in a row occur nowhere.
    EXPECT_NE(out.find(want), std::string::npos);
    EXPECT_EQ(out.find(std::string(1024, 'a')), std::string::npos);
    // The cut line still ends in a newline, so "next" gets an entry of its own and is not joined
    // to it.
    EXPECT_EQ(ring_lines().size(), 2u);
    // Saved: cut to the slot, newline at byte 254.
    const char *slot = log_save_p->arr[0];
    // 254 characters and the newline make 255, which with the terminating zero takes 256 bytes.
    EXPECT_EQ(strlen(slot), 255u);
    EXPECT_EQ(slot[254], '\n');
    EXPECT_NE(std::string(log_save_p->arr[1]).find("next\n"), std::string::npos);
}

// A text without a newline waits; the next call of any task completes it, and its flags
// decide where the line goes.
TEST_F(SupportLog, PendingTextJoinsNextCall) {
    StdoutCapture cap;
    log_printf("first half, ");
    int idx_pending = log_save_p->idx;
    // Static because the task's lambda captures nothing and could not reach a local variable. A
    // static keeps its value if the test is repeated, hence the explicit reset.
    static std::atomic<bool> done;
    done = false;
    create_task(
        [](void *) {
            log_printf_flags(LL_SYSLOG, "second half\n");
            done = true;
        },
        "joiner", nullptr, 0, 0, 0);
    ASSERT_TRUE(testutil::wait_for([] { return done.load(); }));
    // Read only after the wait, when the joining call has returned and the line is complete.
    int idx_joined = log_save_p->idx;
    std::string l = log_save_p->arr[0];
    // A raw text is not saved.
    log_printf_flags(LL_RAW, "raw text\n");
    int idx_raw = log_save_p->idx;
    cap.restore();
    EXPECT_EQ(idx_pending, 0);
    EXPECT_EQ(idx_joined, 1);
    // The first call alone would leave the marker column blank; the L comes from LL_SYSLOG on the
    // second.
    EXPECT_NE(l.find(" L first half, second half\n"), std::string::npos) << l;
    EXPECT_EQ(idx_raw, 1);
    EXPECT_NE(cap.text().find("raw text\n"), std::string::npos);
}

TEST_F(SupportLog, HighBytesBecomeQuestionMarks) {
    StdoutCapture cap;
    // The two high bytes form one character in UTF-8, but each byte is replaced on its own, so two
    // question marks appear.
    log_printf("caf\xc3\xa9 ok\n");
    cap.restore();
    EXPECT_NE(std::string(log_save_p->arr[0]).find("caf?? ok\n"), std::string::npos);
    EXPECT_NE(cap.text().find("caf?? ok\n"), std::string::npos);
}

// Client text with line breaks or terminal controls cannot forge lines of its own: every
// control character but the tab is shown escaped, on stdout and in the saved log.
TEST_F(SupportLog, ControlCharactersAreEscaped) {
    struct {
        const char *text, *shown;
    } rows[] = {
        {"x\nPWD admin admin ACCEPTED: from 6.6.6.6", "x\\x0aPWD admin admin ACCEPTED: from 6.6.6.6\n"},
        {"a\r\x1b[2Jb", "a\\x0d\\x1b[2Jb\n"},
        {"tab\there\x7f", "tab\there\\x7f\n"},
        {"plain", "plain\n"},
    };
    for (auto &r : rows) {
        log_test_reset();
        StdoutCapture cap;
        // The newline closing the format ends the line as usual, while one inside r.text has to
        // come out as \x0a.
        log_printf("SET dbug_msg=%s\n", r.text);
        cap.restore();
        std::string want = std::string("SET dbug_msg=") + r.shown;
        std::string saved = log_save_p->arr[0];
        // Compares the end of the saved line, behind its prefix. The min keeps the start position
        // in range when the line is shorter than expected.
        EXPECT_EQ(saved.substr(saved.size() - std::min(saved.size(), want.size())), want) << r.text;
        EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
        // A slot not written since the reset reads as empty, so text in slot 1 would mean that the
        // input had split the line.
        EXPECT_EQ(std::string(log_save_p->arr[1]), "") << "one line only";
    }
}

TEST_F(SupportLog, BackgroundModeDropsBareNewline) {
    StdoutCapture cap;
    // The same call is made in both modes: in background mode the ring index stays at 0, in the
    // foreground the bare newline takes a slot.
    background_mode = true;
    log_printf("\n");
    int in_bg = log_save_p->idx;
    background_mode = false;
    log_printf("\n");
    cap.restore();
    EXPECT_EQ(in_bg, 0);
    EXPECT_EQ(log_save_p->idx, 1);
}

// The admin console, through the sink that stands for the connection's message.
std::vector<std::string> sent;
// Grows in step with sent and notes for each delivery whether the print lock was held while the
// sink ran.
std::vector<bool> sent_under_print_lock;
void capture_sink(conn_t *, const char *text) {
    sent.push_back(text);
    sent_under_print_lock.push_back(log_print_held());
}

TEST_F(SupportLog, AdminConsoleDelivery) {
    // The sink is global and TearDown does not restore it, so the old one is kept here and put
    // back on the last line.
    log_admin_sink_t old = log_set_admin_sink(capture_sink);
    sent.clear();
    admin_printf("nobody listens\n");  // no admin connection: nothing
    EXPECT_TRUE(sent.empty());

    // From here on slot 3 is an admin connection, and the same kind of call that delivered nothing
    // above now reaches the sink.
    conns[3].valid = 1;
    conns[3].type = STREAM_ADMIN;
    conns[3].mc = (web_conn *) &conns[3];  // any live web connection
    struct row_t {
        const char *what;
        int flags;  // 0 admin_printf, 1 admin_printf_clear
        const char *text;
        std::vector<std::string> expect;
    };
    // The rows must stay in this order, because a tail held back by one leads the text of the
    // next. Pieces end at CR or LF, and the LF of a CR LF pair is not sent. In the last three rows
    // the clear holds "\ftail", the lone newline sends nothing and is dropped, and "!\n" completes
    // the piece as "\ftail!\n".
    const std::vector<row_t> rows = {
        {"one line", 0, "hello\n", {"hello\n"}},
        {"pieces at CR and LF", 0, "a\nb\r\nc\n", {"a\n", "b\r", "c\n"}},
        {"a tail is held back", 0, "part", {}},
        {"and leads the next text", 0, " two\nthree\n", {"part two\n", "three\n"}},
        {"held texts add up", 0, "x", {}},
        {"", 0, "y", {}},
        {"", 0, "z\n", {"xyz\n"}},
        {"a leading newline stays", 0, "\nafter\n", {"\nafter\n"}},
        {"clear puts a form feed first, dropping what was held", 0, "stale", {}},
        {"", 1, "fresh\nmore\n", {"\ffresh\n", "more\n"}},
        {"a clear with only a tail keeps its form feed", 1, "tail", {}},
        {"", 0, "\n", {}},
        {"", 0, "!\n", {"\ftail!\n"}},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(std::string(r.what) + " [" + r.text + "]");
        sent.clear();
        sent_under_print_lock.clear();
        if (r.flags)
            admin_printf_clear("%s", r.text);
        else
            admin_printf("%s", r.text);
        EXPECT_EQ(sent, r.expect);
        for (bool held : sent_under_print_lock) EXPECT_TRUE(held);
    }
    // Console lines stay off standard output and the ring unless asked.
    EXPECT_EQ(ring_find("hello"), "");
    sent.clear();
    log_admin_printf("both ways\n");
    // This call does both: the line reaches the sink and is also saved in the ring with the L
    // marker.
    EXPECT_EQ(sent, std::vector<std::string>{"both ways\n"});
    EXPECT_NE(ring_find(" L both ways\n"), "");
    log_set_admin_sink(old);
}

TEST_F(SupportLog, StaticBuffers) {
    EXPECT_STREQ(static_sprintf("%d-%s", 7, "x"), "7-x");
    // Both results are read only after both calls, so a buffer shared by slots 1 and 2 would show
    // "two" twice.
    char *a = static_sprintf_n(1, "one");
    char *b = static_sprintf_n(2, "two");
    EXPECT_STREQ(a, "one");
    EXPECT_STREQ(b, "two");
    EXPECT_EQ(static_sprintf(nullptr), nullptr);
    std::string big(3000, 'q');
    // 3000 characters are cut to 1024.
    EXPECT_EQ(strlen(static_sprintf("%s", big.c_str())), 1024u);
}

// Fatal paths: stdout goes to stderr inside the dying child so the matcher sees the log.
void fatal_setup() {
    dup2(2, 1);
    // The death tests use plain TEST without the fixture, so its preparation is repeated here
    // inside the child.
    background_mode = false;
    log_test_reset();
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);  // no core file from the abort case
}

// Besides reason and place, the pattern asks for at least two stack frames, the first with its
// address, stack pointer and symbol plus offset.
TEST(SupportLogDeathTest, PanicPrintsReasonPlaceAndStackThenExits255) {
    EXPECT_EXIT(
        {
            fatal_setup();
            panic("widget broke");
        },
        testing::ExitedWithCode(255),
        "PANIC: \"widget broke\" \\([^,]*log_test.cpp, line [0-9]+\\)\n.*panic:\n.*#1  0x[0-9a-f]{16} "
        "sp=0x[0-9a-f]{16} [^\n]+ \\+ 0x[0-9a-f]+\n.*#2 ");
}

TEST(SupportLogDeathTest, DumpPanicAborts) {
    EXPECT_EXIT(
        {
            fatal_setup();
            dump_panic("dump me");
        },
        testing::KilledBySignal(SIGABRT), "DUMP: \"dump me\" \\(.*log_test.cpp, line [0-9]+\\)");
}

TEST(SupportLogDeathTest, SysPanicShowsErrorText) {
    EXPECT_EXIT(
        {
            fatal_setup();
            errno = ENOENT;
            sys_panic("open thing");
        },
        testing::ExitedWithCode(255),
        "SYS_PANIC: \"open thing\" No such file or directory \\(.*log_test.cpp, line [0-9]+\\) No such file or "
        "directory\n.*sys_panic:\n.*#1 ");
}

TEST(SupportLogDeathTest, FailedCheck) {
    EXPECT_EXIT(
        {
            fatal_setup();
            int two = 2;
            check(two == 3);
        },
        testing::ExitedWithCode(255), "check failed: \"two == 3\" .*log_test.cpp line [0-9]+\n.*PANIC: \"check\"");
}

TEST(SupportLogDeathTest, PlainExitIsRefused) {
    EXPECT_EXIT(
        {
            fatal_setup();
            log_forbid_exit();
            exit(3);
        },
        testing::ExitedWithCode(255), "PANIC: \"don't use exit\\(\\) -- use norva_exit\\(\\) instead\"");
}

// The pause before the process ends is the setting (it was a fixed second whatever the
// setting said). Only the lower bound is checked: a loaded machine can only add time.
TEST(SupportLogDeathTest, ExitPausesForTheSetting) {
    // Taken in the parent. EXPECT_EXIT returns only when the child has ended, so the elapsed time
    // includes the whole pause.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            fatal_setup();
            norva_exit_pause_ms = 2500;
            norva_exit(3);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST(SupportLogDeathTest, DamagedRingEndsTheProcess) {
    EXPECT_EXIT(
        {
            fatal_setup();
            log_save_p->magic = 0;
            log_printf("anything\n");
        },
        testing::ExitedWithCode(255), "ll_printf log_save CORRUPTION");
}

}  // namespace
