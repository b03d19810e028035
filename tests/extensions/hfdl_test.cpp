// HFDL extension with a stand-in for the decoder program (tests/extensions/py/hfdl_standin.py):
// its exact command line, the channel's I/Q blocks in order on its input, its output in
// chunks, a missing program, SIGTERM then SIGKILL, and a close from several tasks at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extensions/HFDL/hfdl.h"
#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/cfg_int.h"
#include "rx/snd/snd_task.h"
#include "support/shmem.h"
#include "support/str.h"
#include "support/task.h"
#include "tests/extensions/ext6_fixture.h"
#include "tests/test_util.h"

namespace {

// Drives the HFDL extension from start to close against a scripted decoder process. Commands enter
// through hfdl_msgs and samples through the channel's shared ring; the decoder leaves its
// arguments and input as files under dir, and its text comes back as frames. The work runs in
// other tasks and a child process, so the tests poll with wait_for before they look at results.
// After a stop or a failed start they check that the child is reaped and the descriptor count is
// back at SetUp's value.
int open_fds() {
    int n = 0;
    // The count takes in ".", ".." and the descriptor opendir itself holds, so it means something
    // only against another result of this function.
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ExtensionsHfdlTest : public exttest::BoundChannel {
  protected:
    void SetUp() override {
        BoundChannel::SetUp();
        cfg_reset_for_test(cfg);
        std::string prog = slurp(testutil::source_dir() + "/tests/extensions/py/hfdl_standin.py");
        ASSERT_FALSE(prog.empty());
        root.write(HFDL_PROGRAM, prog);
        ASSERT_EQ(chmod(root.path(HFDL_PROGRAM).c_str(), 0755), 0);
        dir = root.path("/media/mmcblk0p1");
        fds = open_fds();
        saved_kill = hfdl_kill_after_ms;
    }
    void TearDown() override {
        // Runs even after tests that have already stopped, so a repeated close has to be harmless;
        // the wait lets the session finish before the settings and the channel go away.
        hfdl_close(ch);
        testutil::wait_for([&] { return !hfdl_running(ch); }, 5000);
        hfdl_kill_after_ms = saved_kill;
        cfg_reset_for_test(cfg);
        BoundChannel::TearDown();
    }
    bool say(std::string m) { return hfdl_msgs(m.data(), ch); }
    // n blocks into the channel's ring as the audio task writes them, then the wake-up it sends.
    void blocks(int n, u32 seq_skip = 0) {
        rx_shmem_t *rs = snd_iq_ring(ch);
        for (int b = 0; b < n; b++) {
            u32 wr = rs->wr_pos % N_RX_SHMEM_BUF;
            float *f = (float *) rs->bufs[wr];
            // next_value runs on across blocks and calls, so a lost, repeated or swapped block
            // shows up in the decoder's input.
            for (int i = 0; i < 2 * N_RX_SHMEM_SAMPS; i++) f[i] = (float) (next_value++);
            rs->seq += seq_skip;
            rs->seqs[wr] = rs->seq++;
            // The position moves last: a reader that sees the new wr_pos finds the samples and the
            // sequence number already in place.
            __atomic_store_n(&rs->wr_pos, (wr + 1) % N_RX_SHMEM_BUF, __ATOMIC_SEQ_CST);
        }
        // iq_task holds the task id plus one; 0 means there is no task to wake.
        int t = ext_chans[ch].iq_task[1].load();
        if (t) TaskWakeup(t - 1, 1, ch);
    }
    // Every "chars" text the browser got, decoded, one element per frame.
    std::vector<std::string> chunks(std::vector<std::string> f) {
        std::vector<std::string> v;
        for (const std::string &s : with_prefix(f, "EXT chars=")) {
            std::string t = s.substr(10);
            str_decode_inplace(t.data());
            // Going through c_str() cuts the string at the first NUL, dropping any bytes left
            // behind a text that decoding made shorter.
            v.push_back(t.c_str());
        }
        return v;
    }
    // ECHILD means the child was already reaped. A running child gives 0 and a zombie gives its
    // pid, so both fail the check.
    bool no_child(int pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }
    testutil::TempRoot root;
    std::string dir;
    int fds = 0, saved_kill = 0;
    long next_value = 0;
};

TEST_F(ExtensionsHfdlTest, ArgumentsBlocksInOrderAndChunkedOutput) {
    ASSERT_TRUE(say("SET ext_server_init"));
    ASSERT_TRUE(say("SET start"));
    // The task must be registered before blocks() is called, which otherwise sends no wake-up.
    ASSERT_TRUE(testutil::wait_for([&] { return hfdl_pid(ch) > 0 && ext_chans[ch].iq_task[1] != 0; }));
    ASSERT_TRUE(testutil::wait_for([&] { return access((dir + "/standin.args").c_str(), R_OK) == 0; }, 10000));
    // A second start makes no second program.
    int pid = hfdl_pid(ch);
    ASSERT_TRUE(say("SET start"));
    EXPECT_EQ(hfdl_pid(ch), pid);
    std::string want = "--system-table\n" + root.path(HFDL_SYSTABLE) +
                       "\n--iq-file\n-\n--sample-format\nCF32\n--sample-rate\n12000\n--centerfreq\n0\n0\n";
    EXPECT_EQ(slurp(dir + "/standin.args"), want);
    // Ten blocks, a gap in the sequence numbers, two more.
    blocks(6);
    blocks(4);
    // The skip applies before each block: if the ten took numbers 0 to 9, these two take 15 and
    // 21. The sample values run on, so the decoder must get them with no filler for the gap.
    blocks(2, 5);
    std::string expect_iq;
    for (long v = 0; v < next_value; v++) {
        float x = (float) v;
        expect_iq.append((const char *) &x, 4);
    }
    ASSERT_TRUE(testutil::wait_for([&] { return slurp(dir + "/standin.iq").size() >= expect_iq.size(); }, 10000));
    EXPECT_TRUE(slurp(dir + "/standin.iq") == expect_iq) << "the blocks, whole and in order";
    // The canned output, as the program wrote it, in chunks of at most 1023 bytes.
    std::string all;
    std::vector<std::string> got;
    ASSERT_TRUE(testutil::wait_for([&] {
        for (auto &c : chunks(frames())) got.push_back(c);
        all.clear();
        for (auto &c : got) all += c;
        // The size test comes first, so back() is never called on an empty string.
        return all.size() >= 4000 && all.back() == '\n' && all.find("LPDU 59:") != std::string::npos;
    }, 10000)) << all.size();
    for (auto &c : got) EXPECT_LE(c.size(), (size_t) HFDL_CHUNK);
    // Three chunks of 1023 bytes hold 3069, short of the 4000 waited for, so at least four are
    // needed.
    EXPECT_GE(got.size(), 4u);
    EXPECT_EQ(all.substr(0, 22), "[2026-12-27 10:00:00 U");
    EXPECT_NE(all.find("100% & more\n"), std::string::npos);
    ASSERT_TRUE(say("SET stop"));
    // Checked without a wait: the stop must have reaped the child by the time it returns. Only the
    // rest of the session may end later.
    EXPECT_EQ(hfdl_pid(ch), 0);
    EXPECT_TRUE(no_child(pid));
    ASSERT_TRUE(testutil::wait_for([&] { return !hfdl_running(ch); }));
    EXPECT_EQ(ext_chans[ch].iq_task[1].load(), 0);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(ExtensionsHfdlTest, MissingProgramEndsCleanly) {
    root.write("/root/config/sondrel.json", "{\"HFDL\": {\"program\": \"/media/mmcblk0p1/no-such-decoder\"}}");
    root.write("/root/config/admin.json", "{}");
    root.write("/media/mmcblk0p1/config/.keep", "");
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    EXPECT_EQ(hfdl_argv(12000)[0], "/media/mmcblk0p1/no-such-decoder");
    ASSERT_TRUE(say("SET ext_server_init"));
    frames();
    ASSERT_TRUE(say("SET start"));
    ASSERT_TRUE(testutil::wait_for([&] { return !hfdl_running(ch); }, 10000));
    EXPECT_EQ(hfdl_pid(ch), 0);
    EXPECT_TRUE(chunks(frames()).empty());
    // A positive result would be the pid of a child that exited unreaped; 0 or -1 means there was
    // none to collect.
    EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) <= 0) << "no zombie";
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(ext_chans[ch].iq_task[1].load(), 0);
}

TEST_F(ExtensionsHfdlTest, StopKillsAProgramThatIgnoresSigterm) {
    root.write("/media/mmcblk0p1/standin.mode", "ignore_term\n");
    hfdl_kill_after_ms = 300;
    ASSERT_TRUE(say("SET start"));
    ASSERT_TRUE(testutil::wait_for([&] { return access((dir + "/standin.args").c_str(), R_OK) == 0; }, 10000));
    int pid = hfdl_pid(ch);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(say("SET stop"));
    EXPECT_TRUE(no_child(pid));
    // Signal 0 only asks whether the pid exists; it would still succeed on a zombie.
    EXPECT_NE(kill(pid, 0), 0);
    ASSERT_TRUE(testutil::wait_for([&] { return !hfdl_running(ch); }));
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(ExtensionsHfdlTest, CloseFromSeveralTasksAtOnce) {
    ASSERT_TRUE(say("SET start"));
    ASSERT_TRUE(testutil::wait_for([&] { return access((dir + "/standin.args").c_str(), R_OK) == 0; }, 10000));
    int pid = hfdl_pid(ch);
    // An unrelated descriptor: a second close of a pipe end could hit it once it is reused.
    int sentinel = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sentinel, 0);
    blocks(3);
    std::vector<std::thread> t;
    for (int i = 0; i < 4; i++) t.emplace_back([&] { hfdl_close(ch); });
    ASSERT_TRUE(say("SET stop"));
    for (auto &x : t) x.join();
    EXPECT_TRUE(no_child(pid));
    ASSERT_TRUE(testutil::wait_for([&] { return !hfdl_running(ch); }));
    // Had the sentinel been closed by mistake, fcntl would give -1 instead of its flag.
    EXPECT_EQ(fcntl(sentinel, F_GETFD), FD_CLOEXEC);
    close(sentinel);
    EXPECT_EQ(open_fds(), fds);
    // And it starts again afterwards.
    unlink((dir + "/standin.args").c_str());
    ASSERT_TRUE(say("SET start"));
    ASSERT_TRUE(testutil::wait_for([&] { return access((dir + "/standin.args").c_str(), R_OK) == 0; }, 10000));
    EXPECT_NE(hfdl_pid(ch), pid);
}

// No wait separates start and stop, so the stop can arrive before the program has got going. Each
// round also shows that the one before left the channel ready to start.
TEST_F(ExtensionsHfdlTest, StopRightAfterStartLeavesNoProgram) {
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(say("SET start"));
        ASSERT_TRUE(say("SET stop"));
        ASSERT_TRUE(testutil::wait_for([&] { return !hfdl_running(ch); }, 10000)) << i;
        EXPECT_EQ(hfdl_pid(ch), 0);
    }
    EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) <= 0) << "no zombie";
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(ExtensionsHfdlTest, CommandsWithoutTheProgram) {
    ASSERT_TRUE(say("SET ext_server_init"));
    frames();
    ASSERT_TRUE(say("SET send_lowres_latlon"));  // position not known: nothing
    ASSERT_TRUE(say("SET test=1"));             // no recording: done at once
    ASSERT_TRUE(say("SET display_freq=13270.00"));
    ASSERT_TRUE(say("SET tune=13270"));
    ASSERT_TRUE(say("SET reset"));
    EXPECT_FALSE(say("SET nothing"));
    // Only test=1 answers; the other commands send nothing.
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT test_done"});
    EXPECT_EQ(hfdl_rx_cmd(2, "SET mod=usb low_cut=300 high_cut=2700 freq=13270.00", ch), 0);
}

}  // namespace
