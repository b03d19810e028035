#include "support/task.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "support/log.h"

namespace {
task_t tasks[N_TASKS];
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local task_t *cur_task;
// Names are replaced and freed by their own task and read by others (the dump, log lines):
// every read of another task's name copies it under this lock.
pthread_mutex_t names_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local char name_copies[4][64];
thread_local int name_copy_next;
bool tasks_inited;
bool rr_fallback_logged;

// Every slot's mutex and condition are made once, for the life of the process, so a
// wake-up racing with a task's exit never touches a destroyed object.
void slots_init_once() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        for (int i = 0; i < N_TASKS; i++) {
            pthread_mutex_init(&tasks[i].mutex, nullptr);
            pthread_cond_init(&tasks[i].cond, &ca);
        }
        pthread_condattr_destroy(&ca);
    });
}

// Clear a slot but keep its synchronisation objects.
void slot_clear(task_t *t) {
    t->param = nullptr;
    t->wake_param = 0;
    pthread_mutex_lock(&names_lock);
    if ((t->flags & TASK_NAME_MALLOCED) && t->name) free((void *) t->name);
    t->name = nullptr;
    pthread_mutex_unlock(&names_lock);
    __atomic_store_n(&t->func, (task_func_t) nullptr, __ATOMIC_RELEASE);
    t->flags = 0;
    t->extra = 0;
    t->priority = 0;
    t->sleeping = false;
    t->wake_pending = false;
    t->deadline = {0, 0};
    t->reason.store("", std::memory_order_relaxed);
    t->woken = false;
    t->stat1 = t->stat2 = 0;
    t->units1 = t->units2 = nullptr;
    t->thread_valid = false;
    t->joining = false;
}

void task_exit_cleanup(void *arg) {
    task_t *t = (task_t *) arg;
    pthread_mutex_lock(&table_lock);
    // A task that ends by itself is detached; one being removed is joined by its remover.
    if (!t->joining) pthread_detach(pthread_self());
    slot_clear(t);
    pthread_mutex_unlock(&table_lock);
}

void *task_entry(void *arg) {
    task_t *t = (task_t *) arg;
    cur_task = t;
    task_func_t f;
    void *param;
    pthread_mutex_lock(&table_lock);
    f = t->func;
    param = t->param;
    pthread_mutex_unlock(&table_lock);
    // Thread attributes take only OTHER, FIFO and RR: a task that is not real-time moves
    // itself to batch here. One whose real-time request was refused stays a normal thread:
    // a batch thread is not run ahead of a busy one when it wakes, and these tasks (the data
    // pump, the streams, the web server) are the ones a listener waits for.
    int policy;
    struct sched_param sp;
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy == SCHED_OTHER && t->priority <= 49) {
        sp.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
    }
    pthread_cleanup_push(task_exit_cleanup, t);
    f(param);
    pthread_cleanup_pop(1);
    return nullptr;
}

void unlock_mutex(void *m) { pthread_mutex_unlock((pthread_mutex_t *) m); }

const char *name_copy(const task_t *t) {
    char *buf = name_copies[name_copy_next];
    name_copy_next = (name_copy_next + 1) % 4;
    pthread_mutex_lock(&names_lock);
    snprintf(buf, sizeof(name_copies[0]), "%s", t->name ? t->name : "");
    pthread_mutex_unlock(&names_lock);
    return buf;
}
}  // namespace

thread_local int locks_held;
thread_local int locks_cancel_state;

void task_child_adopt(int id) {
    if (id >= 0 && id < N_TASKS) cur_task = &tasks[id];
}

void tasks_init() {
    slots_init_once();
    task_t *t = &tasks[0];
    pthread_mutex_lock(&table_lock);
    slot_clear(t);
    t->id = 0;
    t->name = "main thread";
    t->func = (task_func_t) 1;  // marks slot 0 in use
    t->thread = pthread_self();
    t->thread_valid = true;
    pthread_mutex_unlock(&table_lock);
    cur_task = t;
    tasks_inited = true;
}

int create_task(task_func_t func, const char *name, void *param, int priority, int flags, int extra) {
    slots_init_once();
    pthread_mutex_lock(&table_lock);
    int id;
    for (id = 1; id < N_TASKS; id++)
        if (tasks[id].func == nullptr) break;
    if (id == N_TASKS) {
        pthread_mutex_unlock(&table_lock);
        panic("create_task: no tasks available");
    }
    task_t *t = &tasks[id];
    slot_clear(t);
    t->id = id;
    t->param = param;
    pthread_mutex_lock(&names_lock);
    t->name = name;
    pthread_mutex_unlock(&names_lock);
    t->flags = flags;
    t->extra = extra;
    t->priority = priority;
    // The slot is read without the table lock by TaskWakeup and TaskIsInUse.
    __atomic_store_n(&t->func, func, __ATOMIC_RELEASE);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    struct sched_param sp = {};
    bool rr = priority > 49;
    if (rr) {
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        sp.sched_priority = priority;
    } else {
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);  // the task itself moves to SCHED_BATCH
        sp.sched_priority = 0;
    }
    pthread_attr_setschedparam(&attr, &sp);

    // The thread may start before we return; it reads its slot under the table lock.
    int err = pthread_create(&t->thread, &attr, task_entry, t);
    if (err != 0 && rr) {
        // No permission for real-time scheduling (an unprivileged run): batch instead.
        if (!rr_fallback_logged) {
            rr_fallback_logged = true;
            pthread_mutex_unlock(&table_lock);
            log_printf("create_task: SCHED_RR refused (%s), real-time tasks use SCHED_OTHER\n", strerror(err));
            pthread_mutex_lock(&table_lock);
        }
        sp.sched_priority = 0;
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &sp);
        err = pthread_create(&t->thread, &attr, task_entry, t);
    }
    pthread_attr_destroy(&attr);
    if (err != 0) {
        slot_clear(t);
        pthread_mutex_unlock(&table_lock);
        log_printf("create_task: \"%s\" thread not created: %s\n", name ? name : "?", strerror(err));
        return -1;
    }
    t->thread_valid = true;
    char tname[16];
    snprintf(tname, sizeof(tname), "%s", name ? name : "task");
    pthread_setname_np(t->thread, tname);
    pthread_mutex_unlock(&table_lock);
    return id;
}

int TaskSleep(const char *reason, u64 usec) {
    task_t *t = cur_task;
    check(t != nullptr);
    struct timespec dl = {0, 0};
    if (usec > 0) {
        clock_gettime(CLOCK_MONOTONIC, &dl);
        u64 ns = (u64) dl.tv_nsec + (usec % 1000000) * 1000;
        dl.tv_sec += (time_t) (usec / 1000000) + (time_t) (ns / 1000000000);
        dl.tv_nsec = (long) (ns % 1000000000);
    }
    pthread_mutex_lock(&t->mutex);
    t->reason.store(reason ? reason : "", std::memory_order_relaxed);
    t->sleeping = true;
    t->woken = false;
    t->deadline = dl;
    int rc;
    pthread_cleanup_push(unlock_mutex, &t->mutex);
    // A waker signals after leaving the mutex (the sleeper does not wake into a held lock), so a
    // signal may come late or spuriously: only the flag set under the mutex ends the sleep.
    do {
        if (usec > 0)
            rc = pthread_cond_timedwait(&t->cond, &t->mutex, &dl);
        else
            rc = pthread_cond_wait(&t->cond, &t->mutex);
    } while (rc == 0 && !t->woken);
    pthread_cleanup_pop(0);
    t->deadline = {0, 0};
    if (t->woken) {
        t->reason.store("wakeup by others", std::memory_order_relaxed);
    } else if (rc == ETIMEDOUT) {
        t->reason.store("timeout of sleep", std::memory_order_relaxed);
    } else {
        t->sleeping = false;
        pthread_mutex_unlock(&t->mutex);
        log_printf("Unhandled wait error=%d\n", rc);
        panic("sleep failed!");
    }
    t->sleeping = false;
    t->woken = false;
    int wp = t->wake_param;
    pthread_mutex_unlock(&t->mutex);
    return wp;
}

void TaskWakeup(int id, int flags, int param) {
    if (id < 0 || id >= N_TASKS) return;
    task_t *t = &tasks[id];
    // Read without the table lock: a task ending by itself may be clearing its slot.
    if (__atomic_load_n(&t->func, __ATOMIC_ACQUIRE) == nullptr) return;
    pthread_mutex_lock(&t->mutex);
    bool timed = t->deadline.tv_sec != 0 || t->deadline.tv_nsec != 0, signal = false;
    if (t->sleeping && (!timed || (flags & TW_TIMED))) {
        if (!t->woken) {
            t->woken = true;
            t->wake_param = param;
            signal = true;
        }
    } else if (!t->sleeping) {
        t->wake_pending = true;  // only TaskSleepWake heeds it
    }
    pthread_mutex_unlock(&t->mutex);
    if (signal) pthread_cond_signal(&t->cond);  // the slot's condition lives as long as the table
}

int TaskSleepWake(const char *reason) {
    task_t *t = cur_task;
    check(t != nullptr);
    pthread_mutex_lock(&t->mutex);
    if (t->wake_pending) {
        t->wake_pending = false;
        pthread_mutex_unlock(&t->mutex);
        return t->wake_param;
    }
    pthread_mutex_unlock(&t->mutex);
    return TaskSleep(reason, 0);
}

void TaskRemove(int id) {
    if (id < 0 || id >= N_TASKS) return;
    task_t *t = &tasks[id];
    if (cur_task == t) {
        if (id == 0) panic("TaskRemove: main task");
        pthread_exit(nullptr);  // the exit clean-up frees the slot
    }
    pthread_mutex_lock(&table_lock);
    if (t->func == nullptr || !t->thread_valid || id == 0) {
        pthread_mutex_unlock(&table_lock);
        return;
    }
    pthread_t th = t->thread;
    t->joining = true;
    pthread_mutex_unlock(&table_lock);
    pthread_cancel(th);
    pthread_join(th, nullptr);
}

int TaskID() { return cur_task ? cur_task->id : 0; }

const char *TaskName(const char *name, bool malloced) {
    task_t *t = cur_task;
    if (name == nullptr) return t ? t->name : "main";
    if (!t) return name;
    pthread_mutex_lock(&names_lock);
    if ((t->flags & TASK_NAME_MALLOCED) && t->name) free((void *) t->name);
    t->name = name;
    if (malloced)
        t->flags |= TASK_NAME_MALLOCED;
    else
        t->flags &= ~TASK_NAME_MALLOCED;
    pthread_mutex_unlock(&names_lock);
    return name;
}

const char *TaskNameOf(int id) {
    if (id == -1) return TaskName();
    if (id < 0 || id >= N_TASKS) return "?";
    if (&tasks[id] == cur_task) return cur_task->name ? cur_task->name : "";
    // A copy: the owner may replace and free its name at any moment.
    return name_copy(&tasks[id]);
}

int TaskFlags() { return cur_task ? cur_task->flags : 0; }
void TaskSetFlags(int flags) { if (cur_task) cur_task->flags = flags; }
void *TaskParam() { return cur_task ? cur_task->param : nullptr; }
void TaskSetParam(void *param) { if (cur_task) cur_task->param = param; }
int TaskPriority() { return cur_task ? cur_task->priority : 0; }
bool TaskIsInUse(int id) {
    return id >= 0 && id < N_TASKS && __atomic_load_n(&tasks[id].func, __ATOMIC_ACQUIRE) != nullptr;
}
const task_t *TaskSlot(int id) { return (id >= 0 && id < N_TASKS) ? &tasks[id] : nullptr; }

int TaskUsed() {
    int n = 0;
    for (int i = 0; i < N_TASKS; i++)
        if (__atomic_load_n(&tasks[i].func, __ATOMIC_ACQUIRE)) n++;
    return n;
}

static void stat_op(u4_t op, int val, int *stat) {
    switch (op & 0xff) {
    case TSTAT_SET: *stat = val; break;
    case TSTAT_INCR: (*stat)++; break;
    case TSTAT_MIN: if (*stat == 0 || val < *stat) *stat = val; break;
    case TSTAT_MAX: if (val > *stat) *stat = val; break;
    default: break;
    }
}

void TaskStat(u4_t op1, int val1, const char *units1, u4_t op2, int val2, const char *units2) {
    task_t *t = cur_task;
    if (!t) return;
    stat_op(op1, val1, &t->stat1);
    if (units1) t->units1 = units1;
    stat_op(op2, val2, &t->stat2);
    if (units2) t->units2 = units2;
}

void TaskDump(u4_t log_flags) {
    log_printf_flags(log_flags, "\n");
    log_printf_flags(log_flags, "TASKS: used %d/%d\n", TaskUsed(), N_TASKS);
    log_printf_flags(log_flags, "stat1, units1, stat2, units2, ch, name, reason\n");
    for (int i = 0; i < N_TASKS; i++) {
        task_t *t = &tasks[i];
        if (!__atomic_load_n(&t->func, __ATOMIC_ACQUIRE)) continue;
        bool chan = t->flags & TASK_CHAN;
        log_printf_flags(log_flags, "%5d %-3s %5d %-3s %s%d %-10s %-24s\n", t->stat1, t->units1 ? t->units1 : " ",
                         t->stat2, t->units2 ? t->units2 : " ", chan ? "c" : "", chan ? (t->flags & TASK_CHAN_MASK) : -1,
                         name_copy(t), t->reason.load(std::memory_order_relaxed));
    }
}

void lock_init(lock_t *lock, const char *name, bool recursive) {
    memset(lock, 0, sizeof(*lock));
    lock->name = name;
    lock->recursive = recursive;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    if (recursive) pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    lock->init = true;
}
