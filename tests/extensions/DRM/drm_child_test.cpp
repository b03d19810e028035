// DRM child process: the run flag, restarts, a failing module set-up, and the shared-memory
// I/Q input it reads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <fstream>
#include <iterator>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <ctime>

#include "extensions/DRM/DRM.h"
#include "extensions/DRM/drm_child.h"
#include "extensions/DRM/drm_iq_in.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "init/globals.h"
#include "support/shmem.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"
#include "tests/test_util.h"

namespace {

// Counts the child's device calls where the test sees them.
struct Counts {
    int inits, reads, closes;
};

int ld(int &x) { return __atomic_load_n(&x, __ATOMIC_SEQ_CST); }
void inc(int &x) { __atomic_add_fetch(&x, 1, __ATOMIC_SEQ_CST); }

// An idle input: every read waits 200 ms and fails, as the ring reader on a silent channel;
// a bad one throws from its first read, as a failing receiver step.
class IdleInput : public CSoundInInterface {
  public:
    IdleInput(Counts *c, bool throw_on_read) : n(c), bad(throw_on_read) {}
    int GetSampleRate() const override { return 24000; }
    bool Init(int, int, bool) override {
        inc(n->inits);
        return true;
    }
    bool Read(CVector<short> &) override {
        if (bad) throw CGenErr("receiver step failed");
        usleep(200000);
        inc(n->reads);
        return true;
    }
    void Close() override { inc(n->closes); }
    std::string GetVersion() const override { return "idle"; }
    Counts *n;
    bool bad;
};

class ExtensionsDrmChild : public ::testing::Test {
  protected:
    void SetUp() override {
        shmem_init();
        counts = (Counts *) mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(counts, MAP_FAILED);
        memset(counts, 0, 4096);
        saved_rate = audio_rate;
        audio_rate = 12000;
        dir = testutil::make_temp_dir("drm_child");
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        munmap(counts, 4096);
        audio_rate = saved_rate;
    }
    // A child for channel c in its own process; its standard error goes to a file.
    // rate: the child's audio rate (0: the fixture's).
    pid_t start(int c, bool bad, int rate = 0) {
        const std::string err = dir + "/stderr" + std::to_string(c);
        pid_t p = fork();
        if (p == 0) {
            if (chdir(dir.c_str()) != 0) _exit(3);
            freopen(err.c_str(), "w", stderr);
            if (rate) audio_rate = rate;
            IdleInput in(&counts[c], bad);
            drm_child_run(c, &in);
            _exit(7);
        }
        pids.push_back(p);
        return p;
    }
    Counts *counts = nullptr;
    std::vector<pid_t> pids;
    int saved_rate = 0;
    std::string dir;
};

TEST_F(ExtensionsDrmChild, RunFlagStartsStopsAndRestarts) {
    drm_shmem_t *d = drm_shmem_rec(1);
    start(1, false);
    Counts &n = counts[1];
    __atomic_store_n(&d->run, 1, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(n.reads) >= 2; }, 4000));
    EXPECT_EQ(ld(n.inits), 1);
    // Stopped within one read time-out and the status step after it.
    __atomic_store_n(&d->run, 0, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(n.closes) == 1; }, 1000));
    const int reads = ld(n.reads);
    EXPECT_GE(d->msg_wr_seq[0], 2u);  // a status report went out meanwhile
    __atomic_store_n(&d->run, 1, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(testutil::wait_for([&] { return ld(n.inits) == 2 && ld(n.reads) > reads; }, 4000));
}

TEST_F(ExtensionsDrmChild, FailingStepIsReportedOthersGoOn) {
    drm_shmem_t *bad = drm_shmem_rec(2), *good = drm_shmem_rec(3);
    start(3, false);
    pid_t p = start(2, true);
    __atomic_store_n(&good->run, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&bad->run, 1, __ATOMIC_SEQ_CST);
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    pids.erase(std::find(pids.begin(), pids.end(), p));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);  // drm_child_run returned
    std::ifstream f(dir + "/stderr2");
    const std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("receiver step failed: "), std::string::npos) << err;
    const int reads = ld(counts[3].reads);
    EXPECT_TRUE(testutil::wait_for([&] { return ld(counts[3].reads) > reads + 1; }, 4000));
}

// In AM the audio output sets itself up at the first frame; at a rate whose 0.4 s frame no
// ring slot holds that set-up throws: the child reports it and the other channel goes on.
TEST_F(ExtensionsDrmChild, ModuleInitialisationThrowsIsReportedOthersGoOn) {
    std::ofstream(dir + "/Duzaz.ini") << "[Receiver]\nmode=1\n";
    drm_shmem_t *bad = drm_shmem_rec(2), *good = drm_shmem_rec(3);
    start(3, false);
    pid_t p = start(2, false, 48000);
    __atomic_store_n(&good->run, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&bad->run, 1, __ATOMIC_SEQ_CST);
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    pids.erase(std::find(pids.begin(), pids.end(), p));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);  // drm_child_run returned
    std::ifstream f(dir + "/stderr2");
    const std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("does not fit an audio ring slot: "), std::string::npos) << err;
    const int reads = ld(counts[3].reads);
    EXPECT_TRUE(testutil::wait_for([&] { return ld(counts[3].reads) > reads + 1; }, 4000));
}

TEST(ExtensionsDrmIqIn, FileNamesGiveKindsAndRates) {
    const int saved = audio_rate;
    audio_rate = 12000;
    const struct {
        const char *name;
        int kind, channels, rate, standard;
    } cases[] = {
        {"drm.dat", 4, 2, 12000, 24000},     {"x.iq48", 2, 2, 48000, 48000},  {"x.iq192", 2, 2, 192000, 192000},
        {"x.iq", 2, 2, 48000, 48000},        {"x.pcm", 1, 1, 48000, 48000},   {"noext", 3, 1, 48000, 48000},
        {"x.wav24", 3, 1, 24000, 24000},     {"x.be16", 2, 2, 16000, 24000},  {"x.txt", 0, 1, 48000, 48000},
        {"x.abc50", 3, 1, 50000, 96000},     {"x.raw050", 3, 1, 50000, 96000}, {"x.IF12", 2, 2, 12000, 24000},
    };
    for (const auto &c : cases) {
        drm_shmem_t rec{};
        CAudioFileIn in(&rec);
        in.SetFileName(c.name);
        EXPECT_EQ(in.eKind, c.kind) << c.name;
        EXPECT_EQ(in.iChannels, c.channels) << c.name;
        EXPECT_EQ(in.iFileRate, c.rate) << c.name;
        EXPECT_EQ(in.GetSampleRate(), c.standard) << c.name;
        if (c.kind == 4) {
            EXPECT_EQ(rec.iq_rd_slot, 127);
        }
    }
    audio_rate = saved;
}

TEST(ExtensionsDrmIqIn, RingReadTruncatesCountsAndTimesOut) {
    shmem_init();
    const int saved = audio_rate;
    audio_rate = 24000;
    drm_shmem_t *d = drm_shmem_rec(0);
    d->rx_chan = 5;
    rx_shmem_t *ring = &shmem->rx_shmem[5];
    for (int s = 0; s < 3; s++)
        for (int i = 0; i < N_RX_SHMEM_SAMPS; i++) ring->bufs[s][i] = {float(s * 1000 + i) + 0.75f, -float(i) - 0.75f};
    ring->bufs[1][3] = {40000.0f, -40000.0f};
    __atomic_store_n(&ring->wr_pos, 3u, __ATOMIC_SEQ_CST);  // slots 0..2 complete
    CAudioFileIn in(d);
    in.SetFileName("drm.dat");
    in.iRingTimeoutMs = 50;
    EXPECT_TRUE(in.Init(24000, 2 * 1000, false));  // no resampling at the ring's rate
    CVector<short> v(2000);
    EXPECT_FALSE(in.Read(v));
    EXPECT_EQ(v[0], 0);  // slot 0, sample 0: 0.75 truncated
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2 * 600], 1000 + 88);  // slot 1, sample 88
    EXPECT_EQ(v[2 * 600 + 1], -88);
    EXPECT_EQ(v[2 * (512 + 3)], 32767);
    EXPECT_EQ(v[2 * (512 + 3) + 1], -32768);
    EXPECT_EQ(d->iq_samples[0], 1000u);
    EXPECT_EQ(d->iq_underruns, 0u);
    // The rest of slot 1 and slot 2; then the writer's slot: one underrun, a failed read
    // after the time-out, zeros for the rest.
    EXPECT_TRUE(in.Read(v));
    EXPECT_EQ(d->iq_underruns, 1u);
    EXPECT_EQ(d->iq_samples[0], 1536u);
    EXPECT_EQ(v[2 * 23], 1000 + 511);
    EXPECT_EQ(v[2 * 24], 2000);
    EXPECT_EQ(v[2 * 535], 2000 + 511);
    EXPECT_EQ(v[2 * 536], 0);
    // The writer moves on: reading resumes at slot 3.
    for (int i = 0; i < N_RX_SHMEM_SAMPS; i++) ring->bufs[3][i] = {7.0f, 8.0f};
    __atomic_store_n(&ring->wr_pos, 4u, __ATOMIC_SEQ_CST);
    in.iRingTimeoutMs = 50;
    CVector<short> w(2 * 400);
    in.Init(24000, 2 * 400, false);
    EXPECT_FALSE(in.Read(w));
    EXPECT_EQ(w[0], 7);
    EXPECT_EQ(w[799], 8);
    audio_rate = saved;
}

// The debug word's "hold" bit left set on an empty ring: the read still gives up after its
// time-out, having slept rather than spun (before, it polled the word for ever on a core).
TEST(ExtensionsDrmIqIn, DebugHoldEndsAtTheTimeOutWithoutSpinning) {
    shmem_init();
    const int saved = audio_rate;
    audio_rate = 24000;
    drm_shmem_t *d = drm_shmem_rec(0);
    d->rx_chan = 5;
    rx_shmem_t *ring = &shmem->rx_shmem[5];
    d->debug = 1;
    CAudioFileIn in(d);
    in.SetFileName("drm.dat");
    in.iRingTimeoutMs = 200;
    in.Init(24000, 2 * 100, false);
    d->iq_rd_left = 0;  // the next slot is the one the writer is on
    __atomic_store_n(&ring->wr_pos, (u4_t) ((d->iq_rd_slot + 1) & (N_RX_SHMEM_BUF - 1)), __ATOMIC_SEQ_CST);
    CVector<short> v(200);
    double cpu_ms = 0;
    std::thread t([&] {
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        EXPECT_TRUE(in.Read(v));  // failed: nothing came
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        cpu_ms = (double) (c1.tv_sec - c0.tv_sec) * 1e3 + (double) (c1.tv_nsec - c0.tv_nsec) / 1e6;
    });
    t.join();
    EXPECT_LT(cpu_ms, 100.0);  // of a 200 ms wait    EXPECT_EQ(v[0], 0);
    d->debug = 0;
    audio_rate = saved;
}

TEST(ExtensionsDrmIqIn, ResampledRingTakesHalfAtTwelveKilohertz) {
    shmem_init();
    const int saved = audio_rate;
    audio_rate = 12000;
    drm_shmem_t *d = drm_shmem_rec(1);
    d->rx_chan = 6;
    __atomic_store_n(&shmem->rx_shmem[6].wr_pos, 100u, __ATOMIC_SEQ_CST);
    CAudioFileIn in(d);
    in.SetFileName("drm.dat");
    EXPECT_TRUE(in.Init(24000, 2 * 1280, true));
    ASSERT_TRUE(in.pResample[0] && in.pResample[1]);
    EXPECT_EQ(in.pResample[0]->iInputBlockSize, 640);
    CVector<short> v(2 * 1280);
    EXPECT_FALSE(in.Read(v));
    EXPECT_EQ(d->iq_samples[0], 640u);
    EXPECT_FALSE(in.Init(24000, 2 * 1280, true));  // unchanged
    audio_rate = saved;
}

}  // namespace

namespace {

// A complex tone on the 12 kHz ring read at 24 kHz: the tone keeps its level and its image
// 12 kHz away (the other half of the up-sampled band) is rejected; both channels of the
// I/Q pair take the same path, so the negative-frequency mirror stays down too.
TEST(ExtensionsDrmIqIn, ToneThroughTheResampledRing) {
    shmem_init();
    const int saved = audio_rate;
    audio_rate = 12000;
    drm_shmem_t *d = drm_shmem_rec(2);
    d->rx_chan = 7;
    rx_shmem_t *ring = &shmem->rx_shmem[7];
    const double f = 2000.0, amp = 8000.0;
    for (int s = 0; s < 64; s++)
        for (int i = 0; i < N_RX_SHMEM_SAMPS; i++) {
            const double t = (s * N_RX_SHMEM_SAMPS + i) / 12000.0;
            ring->bufs[s][i] = {float(amp * cos(2 * M_PI * f * t)), float(amp * sin(2 * M_PI * f * t))};
        }
    __atomic_store_n(&ring->wr_pos, 64u, __ATOMIC_SEQ_CST);
    CAudioFileIn in(d);
    in.SetFileName("drm.dat");
    in.Init(24000, 2 * 1280, false);
    CVector<short> v(2 * 1280);
    std::vector<double> iq;
    for (int b = 0; b < 24; b++) {
        ASSERT_FALSE(in.Read(v));
        if (b < 2) continue;  // the filter's start-up
        for (int i = 0; i < 2 * 1280; i++) iq.push_back(v[i]);
    }
    const auto db = drmref::flat("tone_levels", {{24000}, iq, {f, f - 12000, -f, f + 12000, -f + 12000}});
    ASSERT_EQ(db.size(), 5u);
    const double ref = 20 * log10(amp);
    EXPECT_NEAR(db[0], ref, 0.1);  // flat to 0.3 cycles per input sample
    for (int k = 1; k < 5; k++) EXPECT_LT(db[k], ref - 35) << k;  // images and the mirror
    audio_rate = saved;
}

}  // namespace
