// Start-up: the server binary on the simulated board, option parsing, the main loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "init/globals.h"
#include "services/startup.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/support/core_test_util.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

using testutil::TempRoot;

// Tests start-up at three depths: the server binary as a child process on a temporary board root,
// the option parser called directly, and the main loop or the whole start-up inside death-test
// children. The process tests fill the root with prepare_root() before they start a server, then
// wait for its output and look at its state or exit status. The parser test compares all option
// globals as one record. In the death tests a helper task waits until the main task sleeps in its
// loop, prints the served channel counts and asks for the restart that ends the child.
void prepare_root(const TempRoot &root) { ASSERT_EQ(testutil::prepare_sim_root(root.dir()), 0); }

using Server = testutil::ServerProcess;

TEST(InitStartup, ServerStartsAndIdles) {
    TempRoot root;
    prepare_root(root);
    Server s(root.dir());
    // The lines checked below are looked up once, without waiting, so this wait has to come first.
    ASSERT_TRUE(s.wait_output("device DNA")) << s.output();
    const std::string &o = s.output();
    // The space before and the newline after make it exactly 68 dashes.
    EXPECT_THAT(o, testing::ContainsRegex(" NorvaSDR v2026\\.609 -{68}\n"));
    // The compiler's date pads a one-digit day with a space, hence the [ 0-9] in front of the
    // second digit.
    EXPECT_THAT(o, testing::ContainsRegex(
                       " compiled: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} on [^ \n]+\n"));
    EXPECT_NE(o.find(" /etc/debian_version 3.20\n"), std::string::npos) << o;
    // Idling: still there, asleep, with its statistics task beside the main thread.
    EXPECT_TRUE(testutil::wait_for([&] {
        // Reads the names afresh at each poll, since the task may start after the DNA line is
        // printed.
        auto names = s.thread_names();
        return std::find(names.begin(), names.end(), "stat_task") != names.end();
    }));
    // Gives a server that fails shortly after starting the time to do so before the checks.
    usleep(300000);
    EXPECT_TRUE(s.running());
    // S is the kernel's letter for an interruptible sleep; a main loop that spins would show R.
    EXPECT_EQ(s.state(), 'S');
    EXPECT_TRUE(root.exists("/tmp/norva.data"));
}

TEST(InitStartup, ReleaseFileCases) {
    struct row_t {
        const char *what;
        const char *content;  // null: no file
        int status;           // -1: keeps running
        const char *expect;
    };
    // Two numbers are needed: "12" alone ends in a panic, while "12.4.1" is taken as 12.4 and the
    // third number is ignored.
    const row_t rows[] = {
        {"missing", nullptr, 255, "SYS_PANIC: \"read_file open\" No such file or directory"},
        {"empty", "", 255, "PANIC: \"debian_version\""},
        {"no numbers", "edge\n", 255, "PANIC: \"debian_version\""},
        {"one number", "12\n", 255, "PANIC: \"debian_version\""},
        {"two numbers", "12.4.1\n", -1, " /etc/debian_version 12.4\n"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        TempRoot root;
        prepare_root(root);
        // An empty string is still a file, so only the null row takes the other branch and removes
        // it.
        if (r.content)
            root.write("/etc/alpine-release", r.content);
        else
            unlink(root.path("/etc/alpine-release").c_str());
        Server s(root.dir());
        // Waits for the text before looking at the process, as the last row's server never exits
        // by itself.
        EXPECT_TRUE(s.wait_output(r.expect)) << s.output();
        if (r.status >= 0) {
            EXPECT_EQ(s.wait_exit(), r.status) << s.output();
            EXPECT_NE(s.output().find("panic:\n"), std::string::npos) << "stack trace title";
            EXPECT_NE(s.output().find("#1  0x"), std::string::npos) << "stack trace";
        } else {
            EXPECT_TRUE(s.running());
        }
    }
}

// The option globals as one comparable record.
struct opts_t {
    // current() and the base record fill these fields by position, so a new option must go in at
    // the same place in all three, and into the printing operator.
    bool reg_debug, cmd_debug, log_to_syslog, down, opt_debug, no_led_task, background_mode, ext_clk;
    int print_stats, test_flag, dx_print, ctrace, gps_chans;
    // Compares every field, so a row also fails when an option changes a global that it shouldn't
    // touch.
    bool operator==(const opts_t &) const = default;
};
opts_t current() {
    return {reg_debug, cmd_debug, log_to_syslog,  down,     opt_debug, no_led_task, background_mode,
            server_flags.ext_clk, print_stats, test_flag, dx_print, ctrace, gps_chans};
}
// The test library uses this to print both records by name when a row differs.
std::ostream &operator<<(std::ostream &os, const opts_t &o) {
    return os << "reg=" << o.reg_debug << " cmd=" << o.cmd_debug << " log=" << o.log_to_syslog << " down=" << o.down
              << " debug=" << o.opt_debug << " noled=" << o.no_led_task << " bg=" << o.background_mode
              << " ext=" << o.ext_clk << " stats=" << o.print_stats << " test=" << o.test_flag << " dx=" << o.dx_print
              << " ctrace=" << o.ctrace << " gps=" << o.gps_chans;
}

TEST(InitStartup, OptionTable) {
    // Background mode is on and gps_chans is 32 without any option; everything else is off or
    // zero.
    const opts_t base = {false, false, false, false, false, false, true, false, 0, 0, 0, 0, 32};
    // Changes a copy of base, so a row names only what its options alter.
    auto with = [&](auto f) {
        opts_t o = base;
        f(o);
        return o;
    };
    struct row_t {
        std::vector<const char *> args;
        opts_t expect;
        std::vector<std::string> logged;  // expected option log lines, in order
    };
    // Numbers follow the C prefixes: 0x10 is 16 and 010 is 8. A bare -stats means 4, and in
    // "-stats -down" the second word stays an option, yet "-ctrace -1" takes -1 as its value. A
    // stray word is reported only when it comes first: "foo" is logged, "-down foo" is not. A
    // number option at the end without its value, as in "-down -ch", changes nothing.
    const std::vector<row_t> rows = {
        {{}, base, {}},
        {{"-stats"}, with([](opts_t &o) { o.print_stats = 4; }), {}},
        {{"-stats", "1"}, with([](opts_t &o) { o.print_stats = 1; }), {}},
        {{"+stats", "0x10", "-down"}, with([](opts_t &o) { o.print_stats = 16; o.down = true; }), {}},
        {{"-stats", "-down"}, with([](opts_t &o) { o.print_stats = 4; o.down = true; }), {}},
        {{"-o_x", "a", "b", "-down"}, with([](opts_t &o) { o.down = true; }), {}},
        {{"foo"}, base, {"unknown arg: \"foo\""}},
        {{"-down", "foo"}, with([](opts_t &o) { o.down = true; }), {}},
        {{"-down", "foo", "-zz", "bar"}, with([](opts_t &o) { o.down = true; }), {"unknown arg: \"-zz\""}},
        {{"-test", "0x10"}, with([](opts_t &o) { o.test_flag = 16; }), {"test_flag 16(0x10)"}},
        {{"-dx", "010", "-test", "7"}, with([](opts_t &o) { o.dx_print = 8; o.test_flag = 7; }),
         {"dx 8(0x8)", "test_flag 7(0x7)"}},
        {{"-test"}, base, {}},
        {{"-down", "-ch"}, with([](opts_t &o) { o.down = true; }), {}},
        {{"-ctrace", "-1", "-log"}, with([](opts_t &o) { o.ctrace = -1; o.log_to_syslog = true; }), {}},
        {{"-ch", "12", "-led"}, with([](opts_t &o) { o.gps_chans = 12; o.no_led_task = true; }), {}},
        {{"-leds", "-ext", "-bg"}, with([](opts_t &o) { o.no_led_task = true; o.ext_clk = true; }), {}},
        {{"-norva_reg", "-cmd_debug", "-debug"},
         with([](opts_t &o) { o.reg_debug = o.cmd_debug = o.opt_debug = true; }), {}},
        {{"-fopt", "-v", "-debian", "-eeprom", "-meas", "-dump", "1", "+dump", "2", "-avg", "3", "-tone", "4",
          "-rx", "2", "-wf", "1"},
         base, {}},
        {{"-downs", "-down"}, with([](opts_t &o) { o.down = true; }), {"unknown arg: \"-downs\""}},
    };
    // Output is held back during parsing, so results are collected first and compared after
    // restore(), where failure messages can be seen.
    coretest::StdoutCapture cap;
    std::vector<opts_t> got;
    std::vector<std::vector<std::string>> got_logs;
    for (const row_t &r : rows) {
        // The options are globals, so without this each row would start with what the row before
        // it had set.
        options_reset();
        log_test_reset();
        std::vector<char *> argv = {(char *) "sondrel"};
        for (const char *a : r.args) argv.push_back((char *) a);
        argv.push_back(nullptr);
        // The count leaves out the closing null: "-stats 1" makes four entries and an argc of 3.
        parse_args((int) argv.size() - 1, argv.data());
        got.push_back(current());
        std::vector<std::string> logs;
        for (const std::string &l : coretest::ring_lines()) {
            size_t p = l.find("    ");  // after the prefix (no channels here): the text
            std::string text = l.substr(l.find_first_not_of(' ', p));
            // Drops the newline at the end of the log line.
            logs.push_back(text.substr(0, text.size() - 1));
        }
        got_logs.push_back(logs);
    }
    cap.restore();
    // Later tests in this process should find the defaults, not the last row's options.
    options_reset();
    for (size_t i = 0; i < rows.size(); i++) {
        std::string args;
        for (const char *a : rows[i].args) args += std::string(" ") + a;
        EXPECT_EQ(got[i], rows[i].expect) << "args:" << args;
        EXPECT_EQ(got_logs[i], rows[i].logged) << "args:" << args;
    }
}

// Another task asks for a restart while the main loop sleeps: the process ends with
// status 0 at once, not after the rest of the 10-second sleep.
void restart_when_main_sleeps(void *) {
    while (!(TaskSlot(0)->sleeping && strcmp(TaskSlot(0)->reason, "main loop") == 0)) TaskSleep("wait main", 1000);
    // Goes to stderr because that is the stream the death test matches.
    fprintf(stderr, "served rx=%d wf=%d mon=%d\n", rx_chans_served, wf_chans_served, mon_conns_max);
    norva_restart();
}

TEST(InitStartupDeathTest, RestartEndsMainLoopWithinOneWakeup) {
    auto t0 = std::chrono::steady_clock::now();
    // The statement runs in a child process. The helper task has to exist before the main loop is
    // entered, since that call is left only when the process ends.
    EXPECT_EXIT(
        {
            create_task(restart_when_main_sleeps, "restarter", nullptr, 0, 0, 0);
            norva_main_loop();
        },
        testing::ExitedWithCode(0), "served");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 10.0);  // ended by the wake-up, not by the main loop's 10-second sleep
}

// The whole start-up in this process: "-rx 2" on an 8-channel board still serves 8.
void restart_and_clean_root(void *) {
    while (!(TaskSlot(0)->sleeping && strcmp(TaskSlot(0)->reason, "main loop") == 0)) TaskSleep("wait main", 1000);
    // The process ends inside the restart, so no TempRoot destructor on the main stack runs and
    // the directory is removed here. The error code keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(board_root(), ec);  // this child's own root
    restart_when_main_sleeps(nullptr);
}

[[noreturn]] void start_server_in_process() {
    // Created first, because norva_main() doesn't return; the task then waits until start-up has
    // reached the main loop.
    create_task(restart_and_clean_root, "restarter", nullptr, 0, 0, 0);
    static char *argv[] = {(char *) "sondrel", (char *) "-rx", (char *) "2", (char *) "-wf", (char *) "1", nullptr};
    // The banner is written to stdout, but a death test reads only stderr, so the two are joined.
    dup2(2, 1);
    norva_main(5, argv);
}

TEST(InitStartupDeathTest, WholeStartupThenRestart) {
    TempRoot root;
    prepare_root(root);
    // One pattern covers both ends of the run: the banner first, the served counts last. The
    // options ask for 2 and 1, the board serves 8 and 2.
    EXPECT_EXIT(start_server_in_process(), testing::ExitedWithCode(0),
                "NorvaSDR v2026.609 .*served rx=8 wf=2 mon=40");
}

}  // namespace
