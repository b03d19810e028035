// The shared-memory region and its inter-process call slots; the DRM channels' start-up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>

#include "extensions/DRM/DRM.h"
#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/globals.h"
#include "support/shmem.h"
#include "tests/test_util.h"

namespace {

// Checks the shared-memory region with real forked processes: its layout, the signal-driven call
// slots, and the DRM start-up that fills slots 18 and up. A typical slot test installs a child
// with a function, invokes an index from the parent, then reads the slot's counters and the
// function's own tallies, which live in the region so that both processes see them. Those words
// change while the parent looks, so ld loads them atomically, and results of no-wait calls are
// polled with wait_for. TearDown kills and reaps the recorded children.
int ld(int &x) { return std::atomic_ref<int>(x).load(); }

// Counts of func calls per index live in shared memory, where the child writes them.
int *calls() { return (int *) shmem->rx_shmem[15].seqs; }
// Element 64 of the same seqs array lies clear of the counters: the tests use call indices up to
// 4, so a count never lands on this word.
int *last_max() { return (int *) &shmem->rx_shmem[15].seqs[64]; }

void count_func(int index, int max_index) {
    std::atomic_ref<int>(calls()[index]).fetch_add(1);
    // Stored after the count goes up, so a new count alone does not prove that this value is in
    // place. The test that reads it also waits for request[3] to fall to 0.
    std::atomic_ref<int>(*last_max()).store(max_index);
}

// The 100 ms sleep leaves time for another invoke to arrive during the run. Counting after it
// means that a raised count stands for a run that is nearly over.
void slow_func(int index, int) {
    usleep(100000);
    std::atomic_ref<int>(calls()[index]).fetch_add(1);
}

class SupportShmem : public ::testing::Test {
  protected:
    std::vector<int> children;
    // A zeroed region for each test is what lets the tests expect absolute counts, such as
    // calls()[3] == 1.
    void SetUp() override { shmem_init(); }
    void TearDown() override {
        for (int pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // n picks both signal and slot: setup(5, f) uses SIGRTMIN + 5, and the test then reads
    // shmem->ipc[5].
    int setup(int n, shmem_ipc_func_t f) {
        int pid = shmem_ipc_setup("sondrel.test", SIGRTMIN + n, f);
        children.push_back(pid);
        return pid;
    }
};

TEST_F(SupportShmem, LayoutFromSizes) {
    long page = sysconf(_SC_PAGESIZE);
    // These three checks together say that shmem_size is sizeof(shmem_t) rounded up to whole
    // pages: with 4096-byte pages, 10000 bytes would become 12288.
    EXPECT_EQ(shmem_size % page, 0u);
    EXPECT_GE(shmem_size, sizeof(shmem_t));
    EXPECT_LT(shmem_size - sizeof(shmem_t), (size_t) page);
    EXPECT_EQ(offsetof(shmem_t, ipc), 0u);
    // Each array must begin exactly where the one before it ends, so padding between them would
    // fail here.
    EXPECT_EQ(offsetof(shmem_t, rx_shmem), N_SHMEM_IPC * sizeof(shmem_ipc_t));
    EXPECT_EQ(offsetof(shmem_t, drm_shmem), offsetof(shmem_t, rx_shmem) + N_SHMEM_RX * sizeof(rx_shmem_t));
    EXPECT_EQ(offsetof(shmem_t, drm_audio), offsetof(shmem_t, drm_shmem) + DRM_MAX_RX * sizeof(drm_shmem_t));
    EXPECT_EQ(sizeof(shmem_t), offsetof(shmem_t, drm_audio) + DRM_MAX_RX * sizeof(drm_audio_ring_t));
    EXPECT_EQ(offsetof(rx_shmem_t, seqs), 8u);
    EXPECT_EQ(offsetof(rx_shmem_t, bufs), 520u);
    EXPECT_EQ(offsetof(drm_audio_ring_t, slots), 16u);
    EXPECT_EQ(offsetof(drm_shmem_t, magic_head), 0u);
    // The tail guard must be the last four bytes, with no padding after it, so that it borders
    // whatever follows the record.
    EXPECT_EQ(offsetof(drm_shmem_t, magic_tail), sizeof(drm_shmem_t) - 4);
    // Slot n is reached by signal SIGRTMIN + n, so the last slot's signal must still be within the
    // real-time range.
    EXPECT_GE(SIGRTMAX - SIGRTMIN, N_SHMEM_IPC - 1);
    // Zero after set-up.
    const unsigned char *p = (const unsigned char *) shmem;
    size_t nonzero = 0;
    // Samples one byte in every 4096, not the whole region.
    for (size_t i = 0; i < sizeof(shmem_t); i += 4096) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

TEST_F(SupportShmem, ForkedChildSeesParentWrites) {
    shmem->rx_shmem[3].seq = 0x1234;
    shmem->rx_shmem[3].bufs[127][511].im = 2.5f;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = shmem->rx_shmem[3].seq == 0x1234 && shmem->rx_shmem[3].bufs[127][511].im == 2.5f;
        drm_shmem_rec(1)->iq_underruns = 77;  // and the parent sees the child's
        // _exit keeps the forked copy from running the test program's exit handlers; the verdict
        // travels in the exit status.
        _exit(ok ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Only this direction proves sharing: a private copy-on-write mapping would also show the
    // child the values written before the fork, but its 77 would never come back.
    EXPECT_EQ(drm_shmem_rec(1)->iq_underruns, 77u);
}

TEST_F(SupportShmem, NoWaitInvokeRunsOnlyRequestedIndexAndAgain) {
    int sig = SIGRTMIN + 5;
    int pid = setup(5, count_func);
    shmem_ipc_t *ipc = &shmem->ipc[5];
    EXPECT_EQ(ipc->child_pid, pid);
    EXPECT_EQ(ipc->sig, sig);
    EXPECT_EQ(ipc->parent_pid, getpid());
    EXPECT_STREQ(ipc->name, "sondrel.test");

    shmem_ipc_invoke(sig, 3, false);  // at once after set-up: the child must not die of it
    EXPECT_EQ(ipc->max_index, 3);
    // The wait for request[3] matters as much as the count: invoking an index whose request is
    // still set is fatal, as ReentryIsFatal shows, and index 3 is invoked again next.
    ASSERT_TRUE(testutil::wait_for([&] { return ld(calls()[3]) == 1 && ld(ipc->request[3]) == 0; }));
    for (int i : {0, 1, 2}) EXPECT_EQ(ld(calls()[i]), 0) << i;
    EXPECT_EQ(ld(*last_max()), 3);
    EXPECT_EQ(ld(ipc->done[3]), 0);

    // A repeated no-wait call runs again.
    shmem_ipc_invoke(sig, 3, false);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(calls()[3]) == 2 && ld(ipc->request[3]) == 0; }));
    shmem_ipc_invoke(sig, 1, false);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(calls()[1]) == 1; }));
    EXPECT_EQ(ld(calls()[3]), 2);
    EXPECT_EQ(ld(ipc->invokes), 3);
    // The child may update these totals after func has raised its count, so they are polled,
    // unlike invokes.
    EXPECT_TRUE(testutil::wait_for([&] { return ld(ipc->completions) == 3 && ld(ipc->runs) == 3; }));
    EXPECT_GE(ld(ipc->signals), 3);
}

TEST_F(SupportShmem, WaitingInvokeAndSignalsDuringRun) {
    int sig = SIGRTMIN + 6;
    setup(6, slow_func);
    shmem_ipc_t *ipc = &shmem->ipc[6];
    shmem_ipc_invoke(sig, 0, true);
    // Read without polling: slow_func counts only after its sleep, so a 1 here shows that the
    // waiting invoke blocked until func had done its work.
    EXPECT_EQ(ld(calls()[0]), 1);
    EXPECT_EQ(ld(ipc->request[0]), 0);
    EXPECT_EQ(ld(ipc->done[0]), 0);
    // A call arriving while func runs is served in the next round.
    shmem_ipc_invoke(sig, 1, false);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(ipc->runs) == 2; }));
    shmem_ipc_invoke(sig, 2, false);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(calls()[1]) == 1 && ld(calls()[2]) == 1; }));
    EXPECT_EQ(ld(calls()[0]), 1);
    // Poll of a finished waiting-style call.
    shmem_ipc_invoke(sig, 4, false);
    EXPECT_EQ(shmem_ipc_poll(sig, 1, 4), 0);
}

TEST_F(SupportShmem, ReentryIsFatal) {
    // The matcher sees only the stderr of the forked process, so stdout is pointed there first.
    // The sleep in slow_func keeps request[2] set when the second invoke comes, which the expected
    // text shows as [2]=1.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            // The first call is still running (or not yet begun) when the second comes.
            shmem_ipc_setup("sondrel.stuck", SIGRTMIN + 7, slow_func);
            shmem_ipc_invoke(SIGRTMIN + 7, 2, false);
            shmem_ipc_invoke(SIGRTMIN + 7, 2, false);
        },
        testing::ExitedWithCode(255), "R .* S[0-9]+ sondrel.stuck 0x[0-9a-f]+\\[2\\]=1.*PANIC: \"reentrant\"");
}

TEST_F(SupportShmem, InvokeWithoutChildSignalsNobody) {
    // An unset slot has no child: no kill(0, ...) of the whole process group.
    shmem_ipc_invoke(SIGRTMIN + 9, 0, false);
    EXPECT_EQ(shmem->ipc[9].invokes, 0);
}

class SupportShmemDrm : public SupportShmem {
  protected:
    int saved_rate = audio_rate;
    void TearDown() override {
        // Must run before the base TearDown, which does the killing. Slots without a child are
        // skipped, since kill with pid 0 would signal the test's own process group.
        for (int c = 0; c < DRM_MAX_RX; c++)
            if (shmem->ipc[18 + c].child_pid > 0) children.push_back(shmem->ipc[18 + c].child_pid);
        SupportShmem::TearDown();
        audio_rate = saved_rate;
    }
};

TEST_F(SupportShmemDrm, RecordsGuardWordsAndCallSlots) {
    for (int rate : {12000, 24000}) {
        shmem_init();
        audio_rate = rate;
        memset((void *) drm_shmem_rec(2), 0x5a, sizeof(drm_shmem_t));  // cleared by start-up
        DRM_main();
        EXPECT_EQ(drm_info.drm_chan, 4);
        for (int c = 0; c < DRM_MAX_RX; c++) {
            const drm_shmem_t *d = drm_shmem_rec(c);
            EXPECT_EQ(d->magic_head, 0xCAFEu);
            EXPECT_EQ(d->magic_tail, 0xBABEu);
            EXPECT_EQ(d->rx_chan, c);
            EXPECT_EQ(d->info, &drm_info);
            EXPECT_EQ(d->run, 0);
            EXPECT_EQ(d->msg_wr_seq[0], 0u);
            EXPECT_EQ(d->data[100], 0);
            const shmem_ipc_t *ipc = &shmem->ipc[18 + c];
            char name[16];
            snprintf(name, sizeof(name), "sondrel.drm-%02d", c);
            EXPECT_STREQ(ipc->name, name);
            EXPECT_EQ(ipc->sig, SIGRTMIN + 18 + c);
            EXPECT_GT(ipc->child_pid, 0);
            // Signal 0 delivers nothing and only checks that the pid exists.
            EXPECT_EQ(kill(ipc->child_pid, 0), 0);  // the child waits
            EXPECT_EQ(ipc->func, &DRM_child_main);
            // Saved now because the next round starts with a fresh region, where this pid is gone.
            children.push_back(ipc->child_pid);
        }
        // Both results are 0.4 s of audio: 4800 / 12000 and 9600 / 24000.
        EXPECT_EQ(drm_frames_per_slot(rate), rate == 12000 ? 4800 : 9600);
    }
}

TEST_F(SupportShmemDrm, TestRecordingsMapped) {
    testutil::TempRoot root;
    cfg_reset_for_test(cfg);
    root.write("/root/config/sondrel.json",
               "{\"passbands\":{},\"DRM\":{\"test_file1\":\"one.iq\",\"test_file2\":\"two.iq\"}}");
    root.write("/root/config/admin.json", "{}");
    root.write("/media/mmcblk0p1/config/samples/one.iq", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    root.write("/media/mmcblk0p1/config/samples/two.iq", std::string(4000, 'x'));
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    memset(&drm_info, 0, sizeof(drm_info));
    audio_rate = 12000;
    DRM_main();
    ASSERT_NE(drm_info.tsamp_s[0], nullptr);
    // The 8-byte file holds four 16-bit words, which make two I/Q pairs; likewise 4000 bytes give
    // 1000 pairs.
    EXPECT_EQ(drm_info.tsamp_e[0] - drm_info.tsamp_s[0], 4);
    EXPECT_EQ(drm_info.tsamp_pairs[0], 2);
    EXPECT_EQ(drm_info.tsamp_s[0][0], 0x0201);  // the words as stored (big-endian in the file)
    EXPECT_EQ(drm_info.tsamp_pairs[1], 1000);

    // A name that leaves the samples folder is refused; without file 1 file 2 is not looked at.
    cfg_reset_for_test(cfg);
    root.write("/root/config/sondrel.json",
               "{\"passbands\":{},\"DRM\":{\"test_file1\":\"../../sondrel.json\",\"test_file2\":\"two.iq\"}}");
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    // Cleared so that the null pointers expected below must come from the second start-up, not be
    // hidden by the first one's mappings.
    memset(&drm_info, 0, sizeof(drm_info));
    // The second DRM_main puts new children into the same slots, and TearDown collects only the
    // pids it finds there.
    for (int c = 0; c < DRM_MAX_RX; c++) children.push_back(shmem->ipc[18 + c].child_pid);
    DRM_main();
    EXPECT_EQ(drm_info.tsamp_s[0], nullptr);
    EXPECT_EQ(drm_info.tsamp_s[1], nullptr);
    cfg_reset_for_test(cfg);
}

TEST_F(SupportShmemDrm, RateThatDoesNotFitASlotIsRefused) {
    for (int rate : {36000, 48000}) {
        shmem_init();
        audio_rate = rate;
        // At 0.4 s a slot these rates would need 14400 and 19200 frames.
        EXPECT_EQ(drm_frames_per_slot(rate), -1);
        testing::internal::CaptureStdout();
        DRM_main();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("DRM: not available at audio rate " + std::to_string(rate) + " Hz"), std::string::npos)
            << out;
        EXPECT_EQ(drm_info.drm_chan, 0);
        for (int c = 0; c < DRM_MAX_RX; c++) {
            // The refusal must come before any child is forked or any record is marked.
            EXPECT_EQ(shmem->ipc[18 + c].child_pid, 0);
            EXPECT_EQ(drm_shmem_rec(c)->magic_head, 0u);
        }
    }
}

}  // namespace

namespace {

// A call slot's child shows the slot's name in the process list.
TEST_F(SupportShmem, ChildCarriesTheSlotName) {
    int pid = shmem_ipc_setup("drm.test", SIGRTMIN + 7, count_func);
    children.push_back(pid);
    ASSERT_GT(pid, 0);
    // An open or read failure gives an empty string, which simply fails the comparison and is
    // tried again. The kernel ends the name with a newline, hence the one in the expected text.
    auto comm = [&] {
        FILE *f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
        char buf[64] = "";
        if (f) {
            if (!fgets(buf, sizeof(buf), f)) buf[0] = '\0';
            fclose(f);
        }
        return std::string(buf);
    };
    EXPECT_TRUE(testutil::wait_for([&] { return comm() == "drm.test\n"; })) << comm();
}

}  // namespace
