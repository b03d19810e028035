/*
 * Maps one zeroed memory region shared by the server and its child processes, and runs functions
 * in those children through call slots kept in it. Set-up fills a slot and starts its child. A
 * caller then marks an index as requested and sends the slot's signal; the child runs the function
 * for the marked indexes and sets done marks, which a waiting caller looks for and clears. The
 * region must be mapped before the first child starts, because children reach it by inheriting the
 * mapping. When a child dies its slot loses the pid, and a restart sets the slot up again.
 */
#include "support/shmem.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/child.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"

shmem_t *shmem;
size_t shmem_size;

// Fields shared between processes are read and written whole, through atomics.
template <typename T> static inline T ld(T &x) { return std::atomic_ref<T>(x).load(); }
template <typename T> static inline void st(T &x, T v) { std::atomic_ref<T>(x).store(v); }
template <typename T> static inline void inc(T &x) { std::atomic_ref<T>(x).fetch_add(1); }

void shmem_init() {
    if (shmem) {
        // Already mapped (tests): start again from zero.
        memset((void *) shmem, 0, sizeof(shmem_t));
        return;
    }
    long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages, a 13406132-byte structure takes 3273 pages,
    // or 13406208 bytes.
    size_t size = (sizeof(shmem_t) + page - 1) / page * page;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) sys_panic("mlock");
    if (mlock(p, size) < 0) {
        // An unprivileged process (the simulated board) runs with pageable memory.
        if (geteuid() == 0 && !board_is_sim()) sys_panic("mlock");
        log_printf_flags(LL_RAW, "shmem: mlock failed (%s), continuing without locked memory\n", strerror(errno));
    }
    memset(p, 0, size);
    shmem = (shmem_t *) p;
    shmem_size = size;
    const double MB = 1024.0 * 1024.0;
    log_printf_flags(LL_RAW, "SHMEM=%.3f MB: ipc=%.3f rx=%.3f drm=%.3f\n", size / MB, sizeof(shmem->ipc) / MB,
                     sizeof(shmem->rx_shmem) / MB, (sizeof(shmem->drm_shmem) + sizeof(shmem->drm_audio)) / MB);
    // The last slot uses SIGRTMIN + 22; the range is logged when that reaches the top of the
    // real-time signals.
    if (SIGRTMIN + N_SHMEM_IPC - 1 >= SIGRTMAX)
        log_printf_flags(LL_RAW, "SIGRTMIN=%d SIGRTMAX=%d\n", SIGRTMIN, SIGRTMAX);
}

// With flags 0 there is no SA_RESTART, so a blocking system call interrupted by the signal can
// fail with EINTR.
void sig_arm(int sig, void (*handler)(int), int flags) {
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = flags;
    if (sigaction(sig, &act, nullptr) < 0) sys_panic("sig_arm");
}

// Slots follow the signal number, so SIGRTMIN + 3 gives slot 3; a signal outside the table, or a
// call before shmem_init(), fails the check.
static shmem_ipc_t *slot_of(int sig) {
    int n = sig - SIGRTMIN;
    check(shmem != nullptr && n >= 0 && n < N_SHMEM_IPC);
    return &shmem->ipc[n];
}

// The child serves one slot.
static shmem_ipc_t *child_ipc;

// Only marks work as pending; the slot's function runs later in the child's loop, outside signal
// context.
static void child_handler(int sig) {
    inc(child_ipc->signals);
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = child_handler;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
    st(child_ipc->sig_pending, 1);
}

// Scans for requests with the signal blocked and sleeps in between. One scan serves all indexes
// found marked, so several signals may be answered by a single pass.
[[noreturn]] static void shmem_ipc_child(shmem_ipc_t *ipc) {
    child_ipc = ipc;
    int sig = ipc->sig;
    sig_arm(sig, child_handler, 0);
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    // The mask inherited from set-up may already block the signal, so it is taken out here;
    // otherwise sigsuspend would never wake for it.
    sigdelset(&wait_mask, sig);
    for (;;) {
        if (ld(ipc->sig_pending)) {
            for (int i = 0; i <= ld(ipc->max_index) && i < N_SHMEM_IPC_INDEX; i++) {
                // A done mark still set means the caller has not collected the result yet, so the
                // function must not run a second time.
                if (!ld(ipc->request[i]) || ld(ipc->done[i])) continue;
                inc(ipc->runs);
                ipc->func(i, ld(ipc->max_index));
                inc(ipc->completions);
                st(ipc->done[i], 1);
                if (ld(ipc->no_wait[i])) {
                    // Nobody collects a no-wait call: clear its done mark before the request
                    // so that the next call of this index runs again.
                    st(ipc->done[i], 0);
                    st(ipc->request[i], 0);
                }
            }
            // A signal that arrives during the scan stays blocked, so its handler cannot set this
            // mark until sigsuspend below; clearing it here therefore loses no wake-up.
            st(ipc->sig_pending, 0);
        }
        sigsuspend(&wait_mask);
    }
}

// The child ends with the server, whatever the server did with SIGTERM.
static void ipc_child_body(void *arg) {
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    shmem_ipc_child((shmem_ipc_t *) arg);
}

// Wipes the whole slot first, including requests and done marks left from an earlier child, and
// returns the new child's pid.
int shmem_ipc_setup(const char *name, int sig, shmem_ipc_func_t func) {
    shmem_ipc_t *ipc = slot_of(sig);
    memset((void *) ipc, 0, sizeof(*ipc));
    snprintf(ipc->name, sizeof(ipc->name), "%s", name);
    ipc->caller = TaskID();
    ipc->func = func;
    ipc->sig = sig;
    ipc->parent_pid = getpid();

    // The child starts with the signal blocked, so a call made right after set-up waits
    // for its handler instead of killing it.
    sigset_t block, prev;
    sigemptyset(&block);
    sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &prev);
    pid_t pid = child_task(ipc->name, ipc_child_body, 0, ipc);
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    st(ipc->child_pid, (int) pid);
    return pid;
}

void shmem_ipc_invoke(int sig, int index, bool wait) {
    shmem_ipc_t *ipc = slot_of(sig);
    check(index >= 0 && index < N_SHMEM_IPC_INDEX);
    // Raised before the request is marked, because the child scans no further than max_index; it
    // is never lowered by a call.
    if (index > ld(ipc->max_index)) st(ipc->max_index, index);
    if (ld(ipc->request[index])) {
        log_printf_flags(LL_RAW, "R %s S%d %s %p[%d]=%d\n", TaskName(), sig, ipc->name, (void *) &ipc->request[index],
                         index, ld(ipc->request[index]));
        panic("reentrant");
    }
    if (ld(ipc->child_pid) <= 0) {
        // kill(0, ...) would signal the whole process group.
        log_printf("shmem_ipc_invoke: no child for signal %d\n", sig);
        return;
    }
    inc(ipc->invokes);
    // The child reads no_wait after running the function, so it must be stored before the request
    // becomes visible, and the request before the signal is sent.
    st(ipc->no_wait[index], (u1_t) !wait);
    st(ipc->request[index], 1);
    kill(ld(ipc->child_pid), sig);
    if (!wait) return;
    // The child does not wake the caller: look for the done mark in short steps.
    while (!ld(ipc->done[index])) TaskSleep("shmem_ipc_wait_child", 1000);
    st(ipc->done[index], 0);
    st(ipc->request[index], 0);
}

// Sleeps for the full time first, then looks once: 1 takes the done mark and frees the index, 0
// means no mark was found.
int shmem_ipc_poll(int sig, int msec, int index) {
    shmem_ipc_t *ipc = slot_of(sig);
    TaskSleep("shmem_ipc_poll", (u64) msec * 1000);
    if (!ld(ipc->done[index])) return 0;
    st(ipc->done[index], 0);
    st(ipc->request[index], 0);
    return 1;
}

int shmem_ipc_restart(int sig) {
    shmem_ipc_t *ipc = slot_of(sig);
    if (ld(ipc->child_pid) > 0 || !ipc->func || ipc->sig != sig) return 0;
    // Set-up zeroes the slot before it copies the name, so the name has to be saved outside the
    // slot.
    char name[sizeof ipc->name];
    memcpy(name, ipc->name, sizeof name);
    name[sizeof name - 1] = '\0';
    return shmem_ipc_setup(name, sig, ipc->func);
}

void shmem_ipc_child_gone(int pid) {
    if (!shmem || pid <= 0) return;
    for (int n = 0; n < N_SHMEM_IPC; n++) {
        shmem_ipc_t *ipc = &shmem->ipc[n];
        // Exchanging only on a match leaves a newer child's pid alone if the slot was set up again
        // meanwhile.
        int expected = pid;
        if (__atomic_compare_exchange_n(&ipc->child_pid, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            log_printf("shmem_ipc: child %s (pid %d) is gone\n", ipc->name, pid);
    }
}
