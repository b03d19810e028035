#include "support/child.h"
#include "support/shmem.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/process.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

int main_argc;
char **main_argv;

namespace {
// Children started without waiting, reaped by child_pid_reap. The statistics task reaps
// while other tasks add, so the table has a lock.
lock_t pids_lock = {"child_pids", true, false, PTHREAD_MUTEX_INITIALIZER};
int *child_pids;
int n_child_pids;

void remember_pid(int pid) {
    lock_guard_t g(&pids_lock);
    for (int i = 0; i < n_child_pids; i++)
        if (child_pids[i] == 0) { child_pids[i] = pid; return; }
    int *grown = (int *) realloc(child_pids, (n_child_pids + 4) * sizeof(int));
    if (!grown) panic("child_pids");
    child_pids = grown;
    memset(child_pids + n_child_pids, 0, 4 * sizeof(int));
    child_pids[n_child_pids] = pid;
    n_child_pids += 4;
}

// Shows the child under its own name: the thread name, and argv[0]'s text padded with
// blanks. The text never grows past argv[0]'s own length.
void name_child(const char *pname) {
    prctl(PR_SET_NAME, pname);
    if (!main_argv || !main_argv[0]) return;
    // argv[0] need not be writable (a start-up given string literals): the text goes in
    // through a pipe, where the kernel answers EFAULT instead of the child faulting.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return;
    char *dst = main_argv[0];
    size_t room = strlen(dst);
    size_t n = MIN(strlen(pname), room);
    char piece[256];
    for (size_t off = 0; off < room;) {
        size_t k = MIN(sizeof(piece), room - off);
        for (size_t i = 0; i < k; i++) piece[i] = off + i < n ? pname[off + i] : ' ';
        if (write(fds[1], piece, k) != (ssize_t) k) break;
        if (read(fds[0], dst + off, k) != (ssize_t) k) break;
        off += k;
    }
    close(fds[0]);
    close(fds[1]);
}

// Children are forked by one thread that lives as long as the process: the kernel's
// parent-death signal follows the forking thread, so a child forked by a task would get
// SIGTERM as soon as that task ended. The asking task waits only for the fork itself.
struct fork_req_t {
    int (*body)(void *);
    void *arg;
    const char *pname;
    int task_id;       // the child carries on as this task
    sigset_t mask;     // and with its signal mask
    pid_t parent;
    pid_t pid;
    int err;
    bool done;
    fork_req_t *next;
};

pthread_mutex_t forker_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t forker_cond = PTHREAD_COND_INITIALIZER;
fork_req_t *forker_queue;
bool forker_running;

[[noreturn]] void child_start(fork_req_t *r) {
    pthread_sigmask(SIG_SETMASK, &r->mask, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0) sys_panic("PR_SET_PDEATHSIG");
    if (getppid() != r->parent) {
        // The server went before the request took hold: end as the signal would have.
        signal(SIGTERM, SIG_DFL);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        raise(SIGTERM);
        _exit(1);
    }
    fds_close_sockets();
    task_child_adopt(r->task_id);
    name_child(r->pname);
    int rc = r->body(r->arg);
    fflush(stdout);
    _exit(rc);
}

void *forker_main(void *) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // process signals go to the tasks
    pthread_setname_np(pthread_self(), "forker");
    pthread_mutex_lock(&forker_mutex);
    for (;;) {
        while (!forker_queue) pthread_cond_wait(&forker_cond, &forker_mutex);
        fork_req_t *r = forker_queue;
        forker_queue = r->next;
        pthread_mutex_unlock(&forker_mutex);
        fflush(stdout);  // else the child would repeat what is buffered
        pid_t pid = fork();
        if (pid == 0) child_start(r);
        pthread_mutex_lock(&forker_mutex);
        r->pid = pid;
        r->err = pid < 0 ? errno : 0;
        r->done = true;
        pthread_cond_broadcast(&forker_cond);
    }
    return nullptr;
}

// A forked child has no forker thread (only the thread that forked survives), and the
// queue's lock may have been held by another thread at that instant.
void forker_after_fork_child() {
    pthread_mutex_init(&forker_mutex, nullptr);
    pthread_cond_init(&forker_cond, nullptr);
    forker_queue = nullptr;
    forker_running = false;
}

pid_t fork_from_forker(fork_req_t *r) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, forker_after_fork_child); });
    pthread_mutex_lock(&forker_mutex);
    if (!forker_running) {
        pthread_t th;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int e = pthread_create(&th, &attr, forker_main, nullptr);
        pthread_attr_destroy(&attr);
        if (e != 0) {
            pthread_mutex_unlock(&forker_mutex);
            errno = e;
            return -1;
        }
        forker_running = true;
    }
    r->next = nullptr;
    fork_req_t **tail = &forker_queue;
    while (*tail) tail = &(*tail)->next;
    *tail = r;
    pthread_cond_broadcast(&forker_cond);
    // Not a cancellation point for the asker: the request lives on its stack.
    int cs;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cs);
    while (!r->done) pthread_cond_wait(&forker_cond, &forker_mutex);
    pthread_setcancelstate(cs, nullptr);
    pthread_mutex_unlock(&forker_mutex);
    errno = r->err;
    return r->pid;
}

// Forks; in the child runs body(arg) and exits with its result; in the parent returns
// the pid (poll_msec 0, the child remembered) or the wait status.
int fork_child(const char *pname, int (*body)(void *), void *arg, int poll_msec) {
    fork_req_t r{};
    r.body = body;
    r.arg = arg;
    r.pname = pname;
    r.task_id = TaskID();
    pthread_sigmask(SIG_SETMASK, nullptr, &r.mask);
    r.parent = getpid();
    pid_t pid = fork_from_forker(&r);
    if (pid < 0) sys_panic("fork");
    if (poll_msec == 0) {
        remember_pid(pid);
        return pid;
    }
    // Looked at first, then after waits that grow to poll_msec: most children are done in
    // a few ms, and a fixed first wait would cost every call its whole length.
    int status;
    for (u64 step_us = 1000;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) { status = -1; break; }
        TaskSleep("TaskSleep", step_us);
        step_us = MIN(step_us * 2, (u64) poll_msec * 1000);
    }
    if (status != -1 && !WIFEXITED(status))
        log_printf("child_task WARNING: child returned without WIFEXITED status=0x%08x WIFEXITED=%d WEXITSTATUS=%d\n",
                   status, 0, WEXITSTATUS(status));
    return status;
}

struct task_body_t {
    void (*func)(void *);
    void *param;
};
int run_task_body(void *a) {
    task_body_t *b = (task_body_t *) a;
    b->func(b->param);
    return 0;
}

int run_system_body(void *a) { run_exec(*(run_plan_t *) a); }

kstr to_kstr(const std::string &s) {
    if (s.empty()) return nullptr;
    char *c = (char *) malloc(s.size() + 1);
    if (!c) panic("child output");
    memcpy(c, s.data(), s.size());
    c[s.size()] = '\0';
    return kstr_wrap(c);
}

std::string join_words(const std::vector<std::string> &argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); i++) s += (i ? " " : "") + argv[i];
    return s;
}

// Reads what the pipe holds now in 256-byte pieces. false at the end of output.
bool read_available(int fd, std::string *out) {
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            out->append(buf, (size_t) n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // end of output or an error
    }
}

struct collect_t {
    run_plan_t plan;
    nbcmd_args_t args;
    bool chunks;
};

// The forked child of a collecting command: a single thread, so it sleeps plainly and
// takes no task or log lock that another task may have held at the fork.
int call_with(nbcmd_args_t *args, const std::string &text) {
    args->output = to_kstr(text);
    args->output_len = (int) text.size();
    int rc = args->func(args);
    kstr_free(args->output);
    args->output = nullptr;
    return rc;
}

int run_collect_body(void *a) {
    collect_t *c = (collect_t *) a;
    run_proc_t p;
    if (!run_start(c->plan, &p)) return 1;
    std::string out;
    int rc = 0;
    if (p.simulated) {
        out = p.sim.output;
    } else {
        for (;;) {
            sleep_us(50000);
            bool more = read_available(p.out_fd, &out);
            if (c->chunks && !out.empty()) {  // each step's new output is one piece
                rc = call_with(&c->args, out);
                out.clear();
            }
            if (!more) break;
        }
        run_close_fds(&p);
        run_wait(&p);
    }
    if (c->chunks) return out.empty() ? rc : call_with(&c->args, out);
    return call_with(&c->args, out);
}

int collect(const char *pname, run_plan_t plan, const std::string &text, nbcmd_func_t func, void *param,
            int poll_msec, bool chunks) {
    collect_t c{std::move(plan), {}, chunks};
    c.args.cmd = text.c_str();
    c.args.func = func;
    c.args.param = param;
    return fork_child(pname, run_collect_body, &c, poll_msec);
}

// Waits for a started program without blocking other tasks.
int wait_sleeping(run_proc_t *p) {
    if (p->simulated) return p->sim.wait_status;
    int st = -1;
    for (u64 step_us = 1000; p->pid > 0; step_us = MIN(step_us * 2, (u64) 50000)) {
        st = run_poll(p);
        if (p->pid > 0) TaskSleep("TaskSleep", step_us);
    }
    return st;
}

kstr nb_cmd(const run_plan_t &plan, int *status) {
    run_proc_t p;
    if (!run_start(plan, &p)) {
        if (status) *status = -1;
        return nullptr;
    }
    if (p.simulated) {
        if (status) *status = p.sim.wait_status;
        return to_kstr(p.sim.output);
    }
    std::string out;
    for (;;) {
        TaskSleep("TaskSleep", 50000);
        if (!read_available(p.out_fd, &out)) break;
    }
    run_close_fds(&p);
    int st = wait_sleeping(&p);
    if (status) *status = st;
    return to_kstr(out);
}
}  // namespace

int child_task(const char *pname, void (*func)(void *), int poll_msec, void *param) {
    task_body_t b{func, param};
    return fork_child(pname, run_task_body, &b, poll_msec);
}

int child_system(const char *pname, const char *cmd, int poll_msec) {
    run_plan_t plan = run_plan_shell(cmd);
    return fork_child(pname, run_system_body, &plan, poll_msec);
}

int child_system_argv(const char *pname, const std::vector<std::string> &argv, int poll_msec) {
    run_plan_t plan = run_plan_argv(argv);
    return fork_child(pname, run_system_body, &plan, poll_msec);
}

int non_blocking_cmd_collect(const char *pname, const char *cmd, nbcmd_func_t func, void *param, int poll_msec) {
    return collect(pname, run_plan_shell(cmd), cmd, func, param, poll_msec, false);
}

int non_blocking_cmd_collect_argv(const char *pname, const std::vector<std::string> &argv, nbcmd_func_t func,
                                  void *param, int poll_msec) {
    return collect(pname, run_plan_argv(argv), join_words(argv), func, param, poll_msec, false);
}

int non_blocking_cmd_collect_chunks(const char *pname, const char *cmd, nbcmd_func_t func, void *param,
                                    int poll_msec) {
    return collect(pname, run_plan_shell(cmd), cmd, func, param, poll_msec, true);
}

kstr non_blocking_cmd(const char *cmd, int *status) { return nb_cmd(run_plan_shell(cmd), status); }

kstr non_blocking_cmd_argv(const std::vector<std::string> &argv, int *status, bool capture_stderr) {
    return nb_cmd(run_plan_argv(argv, capture_stderr), status);
}

kstr non_blocking_cmd_fmt(int *status, const char *fmt, ...) {
    char *cmd = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&cmd, fmt, ap);
    va_end(ap);
    if (n < 0) {
        if (status) *status = -1;
        return nullptr;
    }
    kstr k = non_blocking_cmd(cmd, status);
    free(cmd);
    return k;
}

int system_fmt(const char *fmt, ...) {
    char *cmd = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&cmd, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    run_plan_t plan = run_plan_shell(cmd);
    free(cmd);
    fflush(stdout);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        run_exec(plan);
    }
    int st = -1;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return st;
}

void child_pid_reap() {
    lock_guard_t g(&pids_lock);
    for (int i = 0; i < n_child_pids; i++) {
        if (child_pids[i] == 0) continue;
        int st;
        pid_t r = waitpid(child_pids[i], &st, WNOHANG);
        if (r == child_pids[i] || (r < 0 && errno == ECHILD)) {
            // Its number may be reused: no call slot may signal it any more.
            shmem_ipc_child_gone(child_pids[i]);
            child_pids[i] = 0;
        }
    }
}

int child_pids_pending() {
    lock_guard_t g(&pids_lock);
    int n = 0;
    for (int i = 0; i < n_child_pids; i++)
        if (child_pids[i]) n++;
    return n;
}

void child_exit(int status) { _exit(status); }

bool child_status_ok(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

kstr read_file(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) sys_panic("read_file open");
    std::string s;
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) s.append(buf, (size_t) n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    close(fd);
    return to_kstr(s);
}

static bool nbc_open(non_blocking_cmd_t *nbc, const run_plan_t &plan, const std::string &text) {
    nbc->open = false;
    nbc->cmd = text;
    nbc->sim_pos = 0;
    if (!run_start(plan, &nbc->proc, true)) return false;
    nbc->open = true;
    return true;
}


bool non_blocking_cmd_open_argv(non_blocking_cmd_t *nbc, const std::vector<std::string> &argv) {
    return nbc_open(nbc, run_plan_argv(argv), join_words(argv));
}

int non_blocking_cmd_read(non_blocking_cmd_t *nbc, char *buf, int len) {
    if (!nbc->open || len <= 0) return -1;
    TaskSleep("TaskSleep", 50000);
    if (nbc->proc.simulated) {
        const std::string &o = nbc->proc.sim.output;
        if (nbc->sim_pos >= o.size()) return -1;
        int n = (int) MIN((size_t) len, o.size() - nbc->sim_pos);
        memcpy(buf, o.data() + nbc->sim_pos, n);
        nbc->sim_pos += n;
        return n;
    }
    for (;;) {
        ssize_t n = read(nbc->proc.out_fd, buf, (size_t) len);
        if (n > 0) return (int) n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

int non_blocking_cmd_write(non_blocking_cmd_t *nbc, const char *buf, int len) {
    if (!nbc->open) return -1;
    if (nbc->proc.simulated) return len;
    int done = 0;
    while (done < len) {
        ssize_t n = write(nbc->proc.in_fd, buf + done, (size_t) (len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? done : -1;
        done += (int) n;
    }
    return done;
}

int non_blocking_cmd_close(non_blocking_cmd_t *nbc) {
    if (!nbc->open) return -1;
    nbc->open = false;
    run_close_fds(&nbc->proc);
    return wait_sleeping(&nbc->proc);
}
