/*
 * Starts programs and collects their output and exit status. A run_plan_t settles the argument
 * words and whether the simulated board answers; run_start then forks and execs, or fills in the
 * ready answer. run_argv and run_argv_input build on it: start, read to the end of output, close
 * the pipes, reap. A caller that must not block uses run_start with run_poll or run_wait and
 * closes the descriptors itself through run_close_fds. run_argv_files adds path mapping, patterns
 * and appending, and on the simulated board does simple file commands within the process.
 */
#include "support/runner.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/board.h"

namespace {
// Programs that change the machine; the simulated board records them instead.
const char *const machine_programs[] = {
    "reboot", "poweroff", "halt", "shutdown", "mount", "umount", "iptables", "iptables-restore",
    "ip6tables", "chpasswd", "lbu", "hwclock", "date", "ifup", "ifdown", "upnpc", "noip2", "frpc",
    "rc-service", "rc-update", "killall", "sync", "fw_printenv", "fw_setenv", "dumphfdl", "stty",
};

std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Quotes a word so that the record reads as a shell line: "a b" becomes 'a b', it's becomes
// 'it'\''s', and an empty word becomes '' so that it stays visible.
std::string quote_word(const std::string &w) {
    if (w == ">>") return w;  // the append of a file command, recorded as a shell would show it
    bool plain = !w.empty();
    for (char c : w)
        if (!(isalnum((unsigned char) c) || strchr("-_./=:,+@%*", c))) plain = false;
    if (plain) return w;
    std::string q = "'";
    for (char c : w) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Lock-free: one O_APPEND write per line keeps lines whole, and a forked child may call it.
// The record is read by people and tests: the secrets of a command line (the dynamic-DNS
// client's account) are masked there as in the log.
bool secret_word(const std::vector<std::string> &argv, size_t i) {
    // The option tested stands one word before, so the program name and the first argument are
    // never masked.
    if (i < 2 || base_name(argv[0]) != "noip2") return false;
    return argv[i - 1] == "-u" || argv[i - 1] == "-p";
}

void sim_record(const std::string &sim_log, const std::vector<std::string> &argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); i++) line += (i ? " " : "") + (secret_word(argv, i) ? "***" : quote_word(argv[i]));
    // Creates just the last directory of the path. Failure, usually because it exists already, is
    // ignored: the open below decides whether there is a record.
    mkdir(sim_log.substr(0, sim_log.rfind('/')).c_str(), 0755);
    line += '\n';
    int fd = open(sim_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void) n;
        close(fd);
    }
}

run_result_t sim_answer(const run_plan_t &plan) {
    sim_record(plan.sim_log, plan.argv);
    run_result_t r{0, "", 0};
    std::ifstream ans(plan.sim_answer);
    if (ans) {
        std::string first;
        std::getline(ans, first);
        // Builds both forms of the status: a first line of "3" gives status 3 and wait_status 768,
        // which WEXITSTATUS turns back into 3. Without an answer file both stay 0.
        r.status = atoi(first.c_str()) & 0xff;
        r.wait_status = r.status << 8;
        std::stringstream ss;
        ss << ans.rdbuf();
        r.output = ss.str();
    }
    return r;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// A negative value means that no status was obtained; it is tested first because the wait macros
// would decode it as if it were real. Death by a signal also gives -1.
int exit_code(int wait_status) {
    return (wait_status >= 0 && WIFEXITED(wait_status)) ? WEXITSTATUS(wait_status) : -1;
}
}  // namespace

std::string runner_sim_log_path() { return board_path("/sim/commands.log"); }

bool runner_is_simulated(const std::string &program) {
    if (!board_is_sim()) return false;
    std::string b = base_name(program);
    // Init scripts are known by their directory, the other programs by base name, so "mount" and
    // "/bin/mount" both match.
    if (program.rfind("/etc/init.d/", 0) == 0) return true;
    for (const char *m : machine_programs)
        if (b == m) return true;
    return false;
}

run_plan_t run_plan_argv(const std::vector<std::string> &argv, bool capture_stderr) {
    run_plan_t p;
    p.argv = argv;
    p.capture_stderr = capture_stderr;
    // Paths under the board root are resolved now, so that run_start and run_exec need only the
    // strings held in the plan.
    if (!argv.empty() && runner_is_simulated(argv[0])) {
        p.simulated = true;
        p.sim_log = runner_sim_log_path();
        p.sim_answer = board_path("/sim/answers/" + base_name(argv[0]));
    }
    return p;
}

run_plan_t run_plan_shell(const std::string &cmd_line) {
    // The first word decides whether a simulated board records it.
    std::string first = cmd_line.substr(0, cmd_line.find(' '));
    // A simulated line is split at white space, with no regard to quotes, so that it is recorded
    // and answered under its own program's name; otherwise that name would be /bin/sh. Any other
    // line goes to the shell whole.
    if (runner_is_simulated(first)) {
        std::vector<std::string> words;
        std::stringstream ss(cmd_line);
        std::string w;
        while (ss >> w) words.push_back(w);
        return run_plan_argv(words);
    }
    return run_plan_argv({"/bin/sh", "-c", cmd_line});
}

namespace {
int fd_scan_end() {
    struct rlimit rl;
    // The cap keeps the descriptor scans finite when the limit is infinite or very large.
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) return 65536;
    return (int) rl.rlim_cur;
}
}  // namespace

void fds_close_on_exec(int low) {
#ifdef SYS_close_range
    // One call marks the whole range. If the kernel refuses the call or the flag, the loop below
    // marks the descriptors one by one.
    if (syscall(SYS_close_range, (unsigned) low, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    for (int fd = low, end = fd_scan_end(); fd < end; fd++) {
        int fl = fcntl(fd, F_GETFD);
        // F_GETFD fails for a number that is not open, so gaps in the range are skipped.
        if (fl >= 0 && !(fl & FD_CLOEXEC)) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

void fds_close_sockets(int low) {
    struct stat st;
    for (int fd = low, end = fd_scan_end(); fd < end; fd++)
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) close(fd);
}

// Two pipes link parent and child: one carries the output, the other only the errno of a failed
// exec. The parent reads the second before returning, so a missing program is reported here as
// false with errno set, not later as exit status 127.
bool run_start(const run_plan_t &plan, run_proc_t *p, bool with_stdin) {
    *p = run_proc_t{};
    if (plan.argv.empty()) return false;
    if (plan.simulated) {
        p->simulated = true;
        p->sim = sim_answer(plan);
        return true;
    }

    // Everything the child needs is prepared here: between fork and exec it only makes
    // async-signal-safe calls.
    std::vector<char *> av;
    // The pointers refer to the plan's own strings, so the plan must stay alive and unchanged
    // until the exec.
    for (const std::string &a : plan.argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec from the moment of creation: a program that another thread starts at the same
    // time cannot inherit these ends and hold the pipe open.
    if (pipe2(out, O_CLOEXEC) < 0) return false;
    if (pipe2(err, O_CLOEXEC) < 0) {
        close(out[0]); close(out[1]);
        return false;
    }
    if (with_stdin && pipe2(in, O_CLOEXEC) < 0) {
        close(out[0]); close(out[1]); close(err[0]); close(err[1]);
        return false;
    }
    // Taken before the fork, so the child can tell whether it has been handed to another parent in
    // the meantime.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the parent went before the request took hold
        signal(SIGPIPE, SIG_DFL);             // the server ignores it; programs expect the default
        // The signal mask survives exec, so signals blocked in the calling thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The copy made by dup2 does not carry the close-on-exec flag, so the program keeps its
        // standard streams while the original pipe ends go at exec.
        dup2(out[1], 1);
        if (plan.capture_stderr) dup2(out[1], 2);
        if (with_stdin) {
            dup2(in[0], 0);
        } else {
            int nul = open("/dev/null", O_RDONLY);
            // If descriptor 0 was closed, open returns 0 itself; closing it then would take away
            // the standard input just set up.
            if (nul >= 0 && nul != 0) { dup2(nul, 0); close(nul); }
        }
        fds_close_on_exec();
        execvp(av[0], av.data());
        int e = errno;
        ssize_t n = write(err[1], &e, sizeof(e));
        (void) n;
        _exit(127);
    }
    // The parent must drop its own write ends, or its reads would never see the end of either
    // pipe.
    close(out[1]);
    close(err[1]);
    if (with_stdin) close(in[0]);
    if (pid < 0) {
        close(out[0]); close(err[0]);
        if (with_stdin) close(in[1]);
        return false;
    }
    // The error pipe closes on a successful exec; an errno arrives when exec failed.
    int e = 0;
    ssize_t n;
    // Waits for the exec to be decided: 0 bytes means the pipe was closed by it, sizeof(e) bytes
    // means it failed.
    while ((n = read(err[0], &e, sizeof(e))) < 0 && errno == EINTR) {}
    close(err[0]);
    if (n == (ssize_t) sizeof(e)) {
        close(out[0]);
        if (with_stdin) close(in[1]);
        // The failed child is reaped here because the caller gets no pid. errno is set afterwards,
        // since close and waitpid may change it.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        errno = e;
        return false;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    p->pid = pid;
    p->out_fd = out[0];
    p->in_fd = with_stdin ? in[1] : -1;
    return true;
}

// For a process that is already the forked child, so it neither forks nor makes pipes, and a
// failed exec shows only as exit status 127.
void run_exec(const run_plan_t &plan) {
    if (plan.argv.empty()) _exit(127);
    if (plan.simulated) {
        run_result_t r = sim_answer(plan);
        fwrite(r.output.data(), 1, r.output.size(), stdout);
        // _exit does not flush stdio, so without this the answer could be lost.
        fflush(stdout);
        _exit(r.status);
    }
    std::vector<char *> av;
    for (const std::string &a : plan.argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.capture_stderr) dup2(1, 2);
    fds_close_on_exec();
    execvp(av[0], av.data());
    _exit(127);
}

// The status is handed out once: after reaping, pid is -1 and later calls return -1, the same
// value as for a running program. The caller must keep the first other result. A failed waitpid
// gives -1 too.
int run_poll(run_proc_t *p) {
    if (p->simulated) return p->sim.wait_status;
    if (p->pid <= 0) return -1;
    int st = 0;
    pid_t r;
    while ((r = waitpid(p->pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
    if (r == 0) return -1;
    p->pid = -1;
    return r < 0 ? -1 : st;
}

// Clears pid like run_poll, so a number the system may reuse is not waited for again.
int run_wait(run_proc_t *p) {
    if (p->simulated) return p->sim.wait_status;
    if (p->pid <= 0) return -1;
    int st = 0;
    pid_t r;
    while ((r = waitpid(p->pid, &st, 0)) < 0 && errno == EINTR) {}
    p->pid = -1;
    return r < 0 ? -1 : st;
}

void run_close_fds(run_proc_t *p) {
    close_fd(&p->out_fd);
    close_fd(&p->in_fd);
}

// The output is read to its end before the wait; the other way round, a program that fills the
// pipe would block on its write while this side waits for its exit. The end comes only when every
// holder of the write end has closed it, including background children of the program.
run_result_t run_argv(const std::vector<std::string> &argv, bool capture_stderr) {
    run_result_t r{-1, "", -1};
    run_proc_t p;
    if (!run_start(run_plan_argv(argv, capture_stderr), &p)) return r;
    if (p.simulated) return p.sim;
    // A blocking caller: wait for output instead of spinning on the non-blocking pipe.
    fcntl(p.out_fd, F_SETFL, fcntl(p.out_fd, F_GETFL) & ~O_NONBLOCK);
    char buf[4096];
    for (;;) {
        ssize_t n = read(p.out_fd, buf, sizeof(buf));
        if (n > 0) r.output.append(buf, (size_t) n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    run_close_fds(&p);
    r.wait_status = run_wait(&p);
    r.status = exit_code(r.wait_status);
    return r;
}

run_result_t run_argv_input(const std::vector<std::string> &argv, const std::string &input) {
    run_result_t r{-1, "", -1};
    run_plan_t plan = run_plan_argv(argv, true);
    if (plan.simulated) {
        // What the program would have read is kept beside the record of the call.
        std::string dir = board_path("/sim/input");
        mkdir(dir.c_str(), 0755);
        // Truncated on each call, so the file holds the last input alone.
        std::ofstream(dir + "/" + base_name(argv[0]), std::ios::binary | std::ios::trunc) << input;
    }
    run_proc_t p;
    if (!run_start(plan, &p, true)) return r;
    if (p.simulated) return p.sim;
    // The programs fed this way print little: write everything, then read to the end.
    for (size_t off = 0; off < input.size();) {
        // A pipe may take only part of the data, so off moves on by what was accepted. An error
        // such as a program that no longer reads ends the loop, and its output and status are
        // still collected.
        ssize_t n = write(p.in_fd, input.data() + off, input.size() - off);
        if (n > 0) off += (size_t) n;
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    // The program sees the end of its input only once this end is closed; one that reads to the
    // end would otherwise never finish, nor would the read loop below.
    close_fd(&p.in_fd);
    fcntl(p.out_fd, F_SETFL, fcntl(p.out_fd, F_GETFL) & ~O_NONBLOCK);
    char buf[4096];
    for (;;) {
        ssize_t n = read(p.out_fd, buf, sizeof(buf));
        if (n > 0) r.output.append(buf, (size_t) n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    run_close_fds(&p);
    r.wait_status = run_wait(&p);
    r.status = exit_code(r.wait_status);
    return r;
}

namespace {

// The simulated board's file commands, carried out in this process as the programs would
// (the forms the server uses: cp [-u] SRC... DST, rm [-f] [-r] PATH..., touch PATH...,
// echo WORD...): no fork and exec for a copy. False: a form not known here.
bool sim_file_command(const std::vector<std::string> &w, run_result_t *r) {
    namespace fs = std::filesystem;
    const std::string &cmd = w[0];
    bool force = false, recursive = false, update = false;
    std::vector<std::string> args;
    for (size_t i = 1; i < w.size(); i++) {
        // A lone "-" counts as an argument, and echo keeps its words even when they begin with a
        // dash. Letters may be joined, as in "-rf"; an unknown one returns false before anything
        // is touched.
        if (cmd != "echo" && w[i].size() > 1 && w[i][0] == '-') {
            for (size_t k = 1; k < w[i].size(); k++) {
                char o = w[i][k];
                if (cmd == "rm" && o == 'f') force = true;
                else if (cmd == "rm" && (o == 'r' || o == 'R')) recursive = true;
                else if (cmd == "cp" && o == 'u') update = true;
                else return false;
            }
            continue;
        }
        args.push_back(w[i]);
    }
    std::error_code ec;
    int status = 0;
    if (cmd == "echo") {
        for (size_t i = 0; i < args.size(); i++) r->output += (i ? " " : "") + args[i];
        r->output += "\n";
    } else if (cmd == "touch") {
        if (args.empty()) status = 1;
        for (const std::string &a : args) {
            int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            // A null time sets both time stamps to the present, also for a file that already
            // existed.
            if (fd < 0 || futimens(fd, nullptr) != 0) status = 1;
            if (fd >= 0) close(fd);
        }
    } else if (cmd == "rm") {
        if (args.empty() && !force) status = 1;
        for (const std::string &a : args) {
            // Looks at the link itself, not its target, so rm removes a symbolic link and also
            // finds a dangling one.
            fs::file_status st = fs::symlink_status(a, ec);
            if (!fs::exists(st)) {
                if (!force) status = 1;
            } else if (fs::is_directory(st)) {
                // The comma runs remove_all and then tests ec; without -r the directory is not
                // touched.
                if (!recursive || (fs::remove_all(a, ec), ec)) status = 1;
            } else if (!fs::remove(a, ec)) {
                status = 1;
            }
        }
    } else if (cmd == "cp") {
        if (args.size() < 2) return false;
        std::string dst = args.back();
        bool into = fs::is_directory(dst, ec);
        // Several sources need a directory as target, else each copy would overwrite the one
        // before.
        if (args.size() > 2 && !into) status = 1;
        for (size_t i = 0; i + 1 < args.size() && status == 0; i++) {
            const std::string &src = args[i];
            if (!fs::is_regular_file(src, ec)) {
                status = 1;  // missing, or a directory without -r
                continue;
            }
            fs::path to = into ? fs::path(dst) / fs::path(src).filename() : fs::path(dst);
            // With -u a target of the same age or newer is kept.
            if (update && fs::exists(to, ec) && fs::last_write_time(to, ec) >= fs::last_write_time(src, ec)) continue;
            if (!fs::copy_file(src, to, fs::copy_options::overwrite_existing, ec)) status = 1;
        }
    } else {
        return false;
    }
    r->status = status;
    r->wait_status = status << 8;
    return true;
}

}  // namespace

run_result_t run_argv_files(const std::vector<std::string> &argv) {
    run_result_t r{-1, "", -1};
    if (argv.empty()) return r;
    // Recorded before the paths are mapped, so the line shows them as the caller gave them.
    if (board_is_sim()) sim_record(runner_sim_log_path(), argv);
    std::vector<std::string> words{argv[0]};
    std::string append_to;
    for (size_t i = 1; i < argv.size(); i++) {
        const std::string &w = argv[i];
        if (w == ">>") {
            if (i + 1 < argv.size()) append_to = board_path(argv[i + 1]);
            break;
        }
        // Only a leading '/' marks a path to map; options and relative words pass unchanged.
        std::string m = w[0] == '/' ? board_path(w) : w;
        if (m.find('*') == std::string::npos) {
            words.push_back(m);
            continue;
        }
        glob_t g{};
        if (glob(m.c_str(), 0, nullptr, &g) == 0) {
            for (size_t k = 0; k < g.gl_pathc; k++) words.push_back(g.gl_pathv[k]);
        } else {
            words.push_back(m);  // no match: the word as it stands, as a shell passes it
        }
        globfree(&g);
    }
    // The real board goes straight to run_argv; the simulated one does so only for a form
    // sim_file_command declines, and it declines before changing r.
    if (!board_is_sim() || !sim_file_command(words, &r)) r = run_argv(words);
    // Appends only after success; otherwise the output stays in the result for the caller. A short
    // write also turns the status into 1.
    if (!append_to.empty() && r.status == 0) {
        int fd = open(append_to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            r.status = 1;
            return r;
        }
        ssize_t n = write(fd, r.output.data(), r.output.size());
        if (n != (ssize_t) r.output.size()) r.status = 1;
        close(fd);
        // The output now belongs to the file, as after a shell's redirection.
        r.output.clear();
    }
    return r;
}

run_result_t run_shell(const std::string &cmd_line) {
    run_plan_t plan = run_plan_shell(cmd_line);
    if (plan.simulated) return sim_answer(plan);
    // Only the words are passed on; run_argv makes a new plan from them, with /bin/sh as the
    // program.
    return run_argv(plan.argv);
}
