#pragma once
// Tasks: one POSIX thread per slot of a 64-slot table, each with its own sleep/wake-up
// pair; locks: named mutexes, optionally recursive.
#include <pthread.h>

#include <atomic>
#include <ctime>

#include "support/types.h"

#define N_TASKS 64

// Task flags.
#define TASK_CHAN_MASK 0x0f        // the receiver channel, when TASK_CHAN is set
#define TASK_CHAN 0x10             // the task serves one receiver channel
#define TASK_NAME_MALLOCED 0x400   // the slot owns the name and frees it
#define TASK_WF_SOCKET 0x1000      // a waterfall socket's stream task
#define TASK_CONN 0x4000           // a connection's stream task
#define TASK_NO_USER_LOG 0x8000    // its connections write no user-log lines

#define TW_TIMED 2

typedef void (*task_func_t)(void *param);

struct task_t {
    int id;
    void *param;
    int wake_param;
    const char *name;
    task_func_t func;
    int flags;
    int extra;
    int priority;
    bool sleeping;
    bool wake_pending;         // a wake-up came while the task was awake (TaskSleepWake)
    bool woken;                // the sleep in progress has been ended by a wake-up
    struct timespec deadline;  // monotonic end of a timed sleep; zero otherwise
    // Why it sleeps (or how its last sleep ended): a string that lives for the whole run, set
    // without formatting on every sleep.
    std::atomic<const char *> reason;
    int stat1, stat2;
    const char *units1, *units2;
    pthread_t thread;
    bool thread_valid;
    bool joining;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

void tasks_init();
int create_task(task_func_t func, const char *name, void *param, int priority, int flags, int extra);
int TaskSleep(const char *reason, u64 usec);
void TaskWakeup(int id, int flags = 0, int param = 0);
// An untimed sleep that a wake-up sent since the last such sleep also ends at once: a
// producer that changed the awaited state just before the sleep is not missed.
int TaskSleepWake(const char *reason);
void TaskRemove(int id);
int TaskID();
const char *TaskName(const char *name = nullptr, bool malloced = false);
const char *TaskNameOf(int id);
int TaskFlags();
void TaskSetFlags(int flags);
void *TaskParam();
void TaskSetParam(void *param);
int TaskPriority();
void TaskStat(u4_t op1, int val1, const char *units1, u4_t op2 = 0, int val2 = 0, const char *units2 = nullptr);
void TaskDump(u4_t log_flags);
inline void TaskNop(...) {}
bool TaskIsInUse(int id);
int TaskUsed();
// Read-only view for the admin dump and tests.
const task_t *TaskSlot(int id);
// A forked child carries on as task `id` of the copy (its sleeps and names use that slot).
void task_child_adopt(int id);

#define TSTAT_SET 1
#define TSTAT_INCR 2
#define TSTAT_MIN 3
#define TSTAT_MAX 4

#define TaskSleepReason(r) TaskSleep((r), 0)
#define TaskSleepUsec(us) TaskSleep("TaskSleep", (us))
#define TaskSleepMsec(ms) TaskSleep("TaskSleep", (u64) (ms) * 1000)
#define TaskSleepSec(s) TaskSleep("TaskSleep", (u64) (s) * 1000000)

// Locks. Recursive ones may be re-entered by the holder.
struct lock_t {
    const char *name;
    bool init;
    bool recursive;
    pthread_mutex_t mutex;
};

void lock_init(lock_t *lock, const char *name, bool recursive = false);

// A task removed by another is cancelled at its next cancellation point; while it holds
// any lock that cancellation waits until it has left the last one, so no lock is left held.
extern thread_local int locks_held;
extern thread_local int locks_cancel_state;
inline void lock_held_inc() {
    if (locks_held++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &locks_cancel_state);
}
inline void lock_held_dec() {
    if (--locks_held == 0) pthread_setcancelstate(locks_cancel_state, nullptr);
}
inline void lock_enter(lock_t *lock) {
    lock_held_inc();
    pthread_mutex_lock(&lock->mutex);
}
inline void lock_leave(lock_t *lock) {
    pthread_mutex_unlock(&lock->mutex);
    lock_held_dec();
}
inline bool lock_try(lock_t *lock) {
    lock_held_inc();
    if (pthread_mutex_trylock(&lock->mutex) == 0) return true;
    lock_held_dec();
    return false;
}
inline void lock_dump() {}

// RAII form for C++ callers.
struct lock_guard_t {
    lock_t *l;
    explicit lock_guard_t(lock_t *lk) : l(lk) { lock_enter(l); }
    ~lock_guard_t() { lock_leave(l); }
    lock_guard_t(const lock_guard_t &) = delete;
    lock_guard_t &operator=(const lock_guard_t &) = delete;
};
