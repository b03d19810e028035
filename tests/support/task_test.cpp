// Tasks and their sleep/wake-up pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "init/globals.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/support/core_test_util.h"
#include "tests/test_util.h"

namespace {

using testutil::wait_for;

bool sleeping_on(int id, const char *reason) {
    const task_t *t = TaskSlot(id);
    return t->func && t->sleeping && strcmp(t->reason, reason) == 0;
}

// A task that runs a list of sleeps, one per go signal, and reports each result.
struct sleeper_t {
    std::atomic<int> go{0}, done{0};
    u64 usec[4] = {};
    int result[4] = {};
    char outcome[4][64] = {};
    double secs[4] = {};
};

void sleeper_task(void *p) {
    sleeper_t *s = (sleeper_t *) p;
    for (int i = 0; i < 4; i++) {
        while (s->go.load() <= i) TaskSleep("wait go", 1000);
        auto t0 = std::chrono::steady_clock::now();
        s->result[i] = TaskSleep("under test", s->usec[i]);
        s->secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        snprintf(s->outcome[i], sizeof(s->outcome[i]), "%s", TaskSlot(TaskID())->reason.load());
        s->done = i + 1;
    }
}

// The sleep/wake-up rules, one row per sleep of one task; rows run in order, so a
// timeout row sees the wake_param left by the row before it.
TEST(SupportTask, SleepWakeupTable) {
    struct row_t {
        const char *what;
        u64 usec;
        bool wake;       // send a wake-up while it sleeps
        int wake_flags;  // for that wake-up
        int wake_param;
        int expect;          // TaskSleep's result
        const char *outcome;  // reason text afterwards
        bool early;          // ended well before its time
    };
    const row_t rows[] = {
        {"untimed, plain wake-up returns v", 0, true, 0, 7, 7, "wakeup by others", true},
        {"timed, plain wake-up does nothing", 300000, true, 0, 8, 7, "timeout of sleep", false},
        {"timed, TW_TIMED ends it early", 10000000, true, TW_TIMED, 9, 9, "wakeup by others", true},
        {"untimed, flag 1 has no effect", 0, true, 1, 11, 11, "wakeup by others", true},
    };
    sleeper_t s;
    for (int i = 0; i < 4; i++) s.usec[i] = rows[i].usec;
    int id = create_task(sleeper_task, "sleeper", &s, 0, 0, 0);
    ASSERT_GT(id, 0);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(rows[i].what);
        s.go = i + 1;
        ASSERT_TRUE(wait_for([&] { return sleeping_on(id, "under test"); }));
        if (rows[i].wake) TaskWakeup(id, rows[i].wake_flags, rows[i].wake_param);
        ASSERT_TRUE(wait_for([&] { return s.done.load() == i + 1; }, 15000));
        EXPECT_EQ(s.result[i], rows[i].expect);
        EXPECT_STREQ(s.outcome[i], rows[i].outcome);
        if (rows[i].early && rows[i].usec)  // an untimed sleep that ended was woken: wait_for shows it
            EXPECT_LT(s.secs[i], rows[i].usec / 1e6);
        else
            EXPECT_GE(s.secs[i], rows[i].usec / 1e6 - 0.001);
    }
    ASSERT_TRUE(wait_for([&] { return !TaskIsInUse(id); }));
}

// A wake-up sent while the task is awake is lost: there is no pending flag.
TEST(SupportTask, WakeupWhileAwakeIsLost) {
    static std::atomic<int> phase;
    static int result;
    static char outcome[64];
    phase = 0;
    int id = create_task(
        [](void *) {
            while (phase.load() == 0) {}  // busy: not in TaskSleep
            result = TaskSleep("after", 200000);
            snprintf(outcome, sizeof(outcome), "%s", TaskSlot(TaskID())->reason.load());
            phase = 2;
        },
        "lost", nullptr, 0, 0, 0);
    TaskWakeup(id, TW_TIMED, 42);
    phase = 1;
    ASSERT_TRUE(wait_for([] { return phase.load() == 2; }));
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(outcome, "timeout of sleep");
}

// TaskSleepWake does not lose that wake-up: the producer's change that came between the
// task's check and its sleep ends the sleep at once; the one after it still sleeps until woken.
TEST(SupportTask, SleepWakeKeepsWakeupWhileAwake) {
    static std::atomic<int> phase;
    static double first_s, second_s;
    phase = 0;
    int id = create_task(
        [](void *) {
            while (phase.load() == 0) {}  // busy: not sleeping
            auto t0 = std::chrono::steady_clock::now();
            TaskSleepWake("pending");
            first_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            phase = 2;
            t0 = std::chrono::steady_clock::now();
            TaskSleepWake("again");
            second_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            phase = 3;
        },
        "pending", nullptr, 0, 0, 0);
    TaskWakeup(id);
    phase = 1;
    ASSERT_TRUE(wait_for([] { return phase.load() == 2; }));
    ASSERT_TRUE(wait_for([&] { return sleeping_on(id, "again"); }));
    usleep(200000);
    EXPECT_EQ(phase.load(), 2) << "the pending wake-up was used up by the first sleep";
    TaskWakeup(id);
    ASSERT_TRUE(wait_for([] { return phase.load() == 3; }));
    EXPECT_GE(second_s, 0.19);
    EXPECT_LT(first_s, second_s) << "the first sleep waited like the second";
    ASSERT_TRUE(wait_for([&] { return !TaskIsInUse(id); }));
}

TEST(SupportTask, MainThreadSleepsAndIsWoken) {
    ASSERT_EQ(TaskID(), 0);
    EXPECT_EQ(TaskSleep("main short", 1000), TaskSlot(0)->wake_param);
    EXPECT_STREQ(TaskSlot(0)->reason, "timeout of sleep");
    int id = create_task(
        [](void *) {
            while (!sleeping_on(0, "main long")) TaskSleep("poll", 1000);
            TaskWakeup(0, TW_TIMED, 1234);
        },
        "waker", nullptr, 0, 0, 0);
    ASSERT_GT(id, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TaskSleep("main long", 20000000), 1234);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
    EXPECT_TRUE(wait_for([&] { return !TaskIsInUse(id); }));
}

// The deadline of a timed sleep lies on the monotonic clock, so stepping the wall clock
// back cannot stretch it.
TEST(SupportTask, TimedSleepDeadlineIsMonotonic) {
    int id = create_task([](void *) { TaskSleep("long", 5000000); }, "mono", nullptr, 0, 0, 0);
    ASSERT_TRUE(wait_for([&] { return sleeping_on(id, "long"); }));
    struct timespec mono, real;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    struct timespec dl = TaskSlot(id)->deadline;
    double d = (double) dl.tv_sec + dl.tv_nsec / 1e9;
    double m = (double) mono.tv_sec + mono.tv_nsec / 1e9;
    EXPECT_NEAR(d - m, 5.0, 0.5);
    EXPECT_GT(std::abs(d - ((double) real.tv_sec + real.tv_nsec / 1e9)), 100.0) << "deadline on the wall clock";
    EXPECT_LT(dl.tv_nsec, 1000000000L);
    TaskWakeup(id, TW_TIMED, 0);
    ASSERT_TRUE(wait_for([&] { return !TaskIsInUse(id); }));
}

TEST(SupportTask, RemovedSlotIsFreeOnReturn) {
    int id = create_task([](void *) { for (;;) TaskSleep("forever", 0); }, "victim", nullptr, 0, 0, 0);
    ASSERT_TRUE(wait_for([&] { return sleeping_on(id, "forever"); }));
    TaskRemove(id);
    EXPECT_FALSE(TaskIsInUse(id));
    // The lowest free slot is taken again.
    int again = create_task([](void *) {}, "again", nullptr, 0, 0, 0);
    EXPECT_EQ(again, id);
    EXPECT_TRUE(wait_for([&] { return !TaskIsInUse(again); }));
}

// A task removed while it logs must not leave the Print lock held.
TEST(SupportTask, RemoveWhileLoggingKeepsPrintLockFree) {
    coretest::StdoutCapture cap;
    int id = create_task([](void *) { for (;;) log_printf("busy logging\n"); }, "logger", nullptr, 0, 0, 0);
    ASSERT_TRUE(wait_for([] { return coretest::ring_count("busy logging") > 10; }));
    TaskRemove(id);
    log_printf("after remove\n");
    cap.restore();
    EXPECT_EQ(coretest::ring_count("after remove"), 1);
}

TEST(SupportTask, DumpShowsChannelColumn) {
    log_test_reset();
    int a = create_task([](void *) { TaskSleep("dump wait", 0); }, "dumpchan", nullptr, 0, TASK_CHAN | 3, 0);
    int b = create_task([](void *) { TaskSleep("dump wait", 0); }, "dumpplain", nullptr, 0, 0, 0);
    ASSERT_TRUE(wait_for([&] { return sleeping_on(a, "dump wait") && sleeping_on(b, "dump wait"); }));
    {
        coretest::StdoutCapture cap;
        TaskDump(LL_STDOUT);
    }
    EXPECT_NE(coretest::ring_find("TASKS: used 3/64"), "");
    EXPECT_NE(coretest::ring_find("stat1, units1, stat2, units2, ch, name, reason"), "");
    EXPECT_THAT(coretest::ring_find("dumpchan"), testing::ContainsRegex(" c3 dumpchan +dump wait"));
    EXPECT_THAT(coretest::ring_find("dumpplain"), testing::ContainsRegex(" -1 dumpplain +dump wait"));
    TaskWakeup(a);
    TaskWakeup(b);
    ASSERT_TRUE(wait_for([&] { return !TaskIsInUse(a) && !TaskIsInUse(b); }));
}

// Whether this process may ask for real-time scheduling at all.
bool rr_allowed() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    sched_param sp = {};
    sp.sched_priority = 50;
    pthread_attr_setschedparam(&attr, &sp);
    pthread_t th;
    int err = pthread_create(&th, &attr, [](void *) -> void * { return nullptr; }, nullptr);
    pthread_attr_destroy(&attr);
    if (err == 0) pthread_join(th, nullptr);
    return err == 0;
}

struct sched_seen_t {
    std::atomic<bool> done{false};
    int policy = -1, prio = -1;
};

void sched_task(void *p) {
    sched_seen_t *s = (sched_seen_t *) p;
    sched_param sp;
    pthread_getschedparam(pthread_self(), &s->policy, &sp);
    s->prio = sp.sched_priority;
    s->done = true;
}

// Run in a fresh process each, so the one fallback line is the first of its kind.
void report_sched(int priority) {
    dup2(2, 1);
    background_mode = false;
    sched_seen_t s;
    create_task(sched_task, "sched", &s, priority, 0, 0);
    while (!s.done) usleep(1000);
    fflush(stdout);
    fprintf(stderr, "policy=%d prio=%d\n", s.policy, s.prio);
    _exit(0);
}

TEST(SupportTaskDeathTest, PriorityChoosesPolicy) {
    if (!rr_allowed()) GTEST_SKIP() << "no permission for SCHED_RR (SupportTaskDeathTest.UnprivilegedFallback covers it)";
    EXPECT_EXIT(report_sched(50), testing::ExitedWithCode(0), "policy=2 prio=50");
    EXPECT_EXIT(report_sched(99), testing::ExitedWithCode(0), "policy=2 prio=99");
    EXPECT_EXIT(report_sched(49), testing::ExitedWithCode(0), "policy=3 prio=0");
}

TEST(SupportTaskDeathTest, UnprivilegedFallback) {
    if (rr_allowed()) GTEST_SKIP() << "SCHED_RR is allowed here (SupportTaskDeathTest.PriorityChoosesPolicy covers it)";
    // One log line, then the task runs with normal scheduling (batch only for those that
    // asked for no real time).
    EXPECT_EXIT(report_sched(50), testing::ExitedWithCode(0), "create_task: SCHED_RR refused .*policy=0 prio=0");
    EXPECT_EXIT(report_sched(49), testing::ExitedWithCode(0), "^policy=3 prio=0");
}

TEST(SupportTaskDeathTest, SixtyFourthTaskIsLast) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            background_mode = false;
            int n = 0;
            for (int i = 1; i < N_TASKS; i++)
                if (create_task([](void *) { TaskSleep("parked", 0); }, "filler", nullptr, 0, 0, 0) == i) n++;
            fprintf(stderr, "created %d used %d\n", n, TaskUsed());
            create_task([](void *) {}, "one too many", nullptr, 0, 0, 0);
            fprintf(stderr, "not reached\n");
            _exit(0);
        },
        testing::ExitedWithCode(255), "created 63 used 64.*PANIC: \"create_task: no tasks available\"");
}

TEST(SupportTask, StatOps) {
    static std::atomic<bool> done;
    static int s1, s2;
    static const char *u1;
    done = false;
    create_task(
        [](void *) {
            TaskStat(TSTAT_SET, 5, "ms", TSTAT_INCR, 0, "cmd");
            TaskStat(TSTAT_MIN, 3, nullptr, TSTAT_INCR, 0, nullptr);
            TaskStat(TSTAT_MAX, 2, nullptr, 0x100 | TSTAT_INCR, 0, nullptr);  // only the low byte counts
            TaskStat(9, 100, nullptr, 0, 0, nullptr);
            s1 = TaskSlot(TaskID())->stat1;
            s2 = TaskSlot(TaskID())->stat2;
            u1 = TaskSlot(TaskID())->units1;
            done = true;
        },
        "stats", nullptr, 0, 0, 0);
    ASSERT_TRUE(wait_for([] { return done.load(); }));
    EXPECT_EQ(s1, 3);
    EXPECT_EQ(s2, 3);
    EXPECT_STREQ(u1, "ms");
}

}  // namespace

namespace {

// Removal from outside waits until the task has left its locks: a task cancelled inside
// a sleep while it held one would leave it held for good.
TEST(SupportTask, RemoveWaitsUntilLocksAreLeft) {
    static lock_t l;
    lock_init(&l, "held_by_task");
    static std::atomic<int> phase;
    phase = 0;
    int id = create_task(
        [](void *) {
            lock_enter(&l);
            phase = 1;
            TaskSleep("holding", 200000);  // a cancellation point, with the lock held
            lock_leave(&l);
            phase = 2;
            for (;;) TaskSleep("idle", 0);
        },
        "lock_holder", nullptr, 0, 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(testutil::wait_for([] { return phase == 1; }));
    TaskRemove(id);
    EXPECT_FALSE(TaskIsInUse(id));
    EXPECT_EQ(phase, 2);
    ASSERT_TRUE(lock_try(&l)) << "the removed task left its lock held";
    lock_leave(&l);
}

// Names are read by other tasks while their owner replaces (and frees) them.
TEST(SupportTask, NamesReadWhileOwnerRenames) {
    static std::atomic<bool> stop;
    stop = false;
    int id = create_task(
        [](void *) {
            int i = 0;
            while (!stop) {
                char *n = strdup((i++ & 1) ? "renamed_odd_name" : "renamed_even_name");
                TaskName(n, true);
            }
            TaskName("renamer", false);
            for (;;) TaskSleep("idle", 0);
        },
        "renamer", nullptr, 0, 0, 0);
    ASSERT_GE(id, 0);
    int bad = 0;
    for (int i = 0; i < 200000; i++) {
        std::string n = TaskNameOf(id);
        if (n != "renamer" && n != "renamed_odd_name" && n != "renamed_even_name") bad++;
    }
    stop = true;
    TaskRemove(id);
    EXPECT_EQ(bad, 0);
}

}  // namespace
