// The admin console: a shell in a pseudo-terminal, its output sent to the admin page and
// the page's keys written to it.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rx/admin/admin.h"
#include "rx/conn.h"
#include "rx/send_msg.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

// The record still belongs to the connection that opened this console.
bool same_conn(const conn_t *c, u64 tstamp, int port, int pid) {
    return c->valid && c->mc && c->tstamp == tstamp && c->remote_port == port && c->console_pid == pid;
}

}  // namespace

void rx_admin_console(void *param) {
    conn_t *c = (conn_t *) param;
    char *name = (char *) malloc(16);
    snprintf(name, 16, "console[%02d]", c->self_idx);
    TaskName(name, true);
    const u64 tstamp = c->tstamp;
    const int port = c->remote_port;
    log_printf("CONSOLE: open connection\n");
    send_msg_encoded(c, "ADM", "console_c2w", "%s", "CONSOLE: open connection\n");

    // Everything the child needs is made before the fork: it only execs.
    std::string home = board_path("/root");
    std::string env_home = "HOME=" + home;
    const char *envp[] = {"TERM=xterm", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                          env_home.c_str(), "PS1=# ", nullptr};
    const char *argv[] = {"sh", nullptr};
    pid_t parent = getpid();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) sys_panic("forkpty");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(home.c_str()) < 0 && chdir("/") < 0) _exit(127);
        // Only the terminal reaches the shell: a daemon started from it must not hold
        // the server's listening socket (a restarted server could not bind) or its files.
        if (close_range(3, ~0U, 0) != 0)
            for (long fd = 3, n = sysconf(_SC_OPEN_MAX); fd < n; fd++) close((int) fd);
        execve("/bin/sh", (char *const *) argv, (char *const *) envp);
        _exit(127);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    {
        lock_guard_t g(&conn_lock);
        c->console_fd = master;
        c->console_pid = pid;
    }

    char buf[1024 + 8];
    int carry = 0;  // bytes of an incomplete character held from the last read
    for (;;) {
        {
            lock_guard_t g(&conn_lock);
            if (!same_conn(c, tstamp, port, pid)) break;
        }
        ssize_t n = read(master, buf + carry, 1024);
        if (n == 0) break;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            log_printf("CONSOLE: n=%d errno=%d (%s)\n", (int) n, errno, strerror(errno));
            break;
        }
        bool gone = false;
        {
            lock_guard_t g(&conn_lock);
            gone = !same_conn(c, tstamp, port, pid);
            if (!gone && n > 0) {
                int total = carry + (int) n;
                int whole = admin_utf8_complete_len(buf, total);
                send_msg_encoded(c, "ADM", "console_c2w", "%.*s", whole, buf);
                carry = total - whole;
                memmove(buf, buf + whole, carry);
            }
            while (!gone && c->console_keys && c->console_rd != c->console_wr) {
                char k = c->console_keys[c->console_rd];
                if (write(master, &k, 1) < 0 && errno == EAGAIN) break;
                c->console_rd = (c->console_rd + 1) & 0xff;
            }
        }
        if (gone) break;
        if (n <= 0) TaskSleepMsec(250);
    }

    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    lock_guard_t g(&conn_lock);
    bool mine = c->valid && c->tstamp == tstamp && c->remote_port == port;
    if (mine && c->console_fd == master) c->console_fd = 0;
    close(master);
    if (mine) {
        c->console_pid = 0;
        c->console_task = 0;
        if (c->mc) {
            send_msg_encoded(c, "ADM", "console_c2w", "%s", "CONSOLE: exited\n");
            send_msg(c, false, "ADM console_done");
        }
    }
}
