// Child processes and commands read without blocking.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "init/globals.h"
#include "support/child.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/support/core_test_util.h"
#include "tests/test_util.h"

namespace {

using testutil::wait_for;

std::string text_of(kstr k) { return k ? std::string(kstr_sp(k)) : std::string("<null>"); }

std::string proc_file(int pid, const char *name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string st = proc_file(pid, "stat");
        size_t rp = st.rfind(')');
        if (rp == std::string::npos) continue;
        char state;
        int ppid;
        if (sscanf(st.c_str() + rp + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') n++;
    }
    closedir(d);
    return n;
}

struct ticker_t {
    std::atomic<bool> stop{false};
    std::atomic<int> ticks{0};
};
void ticker_task(void *p) {
    ticker_t *t = (ticker_t *) p;
    while (!t->stop) {
        TaskSleep("tick", 5000);
        t->ticks++;
    }
}

TEST(SupportChild, CommandOutputWhileAnotherTaskTicks) {
    ticker_t t;
    int id = create_task(ticker_task, "ticker", &t, 0, 0, 0);
    struct row_t {
        const char *cmd;
        const char *out;
        int exit_code;
        int min_ticks;  // the other task ran meanwhile (well below its 5 ms pace: a loaded machine runs it late)
    };
    const row_t rows[] = {
        {"echo hi", "hi\n", 0, 1},
        {"sleep 0.3; echo late", "late\n", 0, 10},
        {"printf ''", "<null>", 0, 0},
        {"echo out; exit 3", "out\n", 3, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.cmd);
        int before = t.ticks;
        int status = -2;
        kstr k = non_blocking_cmd(r.cmd, &status);
        int ticked = t.ticks - before;
        EXPECT_EQ(text_of(k), r.out);
        kstr_free(k);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), r.exit_code);
        EXPECT_GE(ticked, r.min_ticks);
    }
    t.stop = true;
    ASSERT_TRUE(wait_for([&] { return !TaskIsInUse(id); }));
    EXPECT_EQ(zombie_children(), 0);
}

TEST(SupportChild, LargeOutputArrivesWhole) {
    int status;
    kstr k = non_blocking_cmd("seq 1 30000", &status);
    std::string s = text_of(k);
    kstr_free(k);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 30000);
    EXPECT_EQ(s.substr(s.size() - 6), "30000\n");
}

// Words given as argv reach the program as they are: nothing is run by a shell.
TEST(SupportChild, ArgvFormKeepsOutsideTextInert) {
    testutil::TempRoot root;
    std::string marker = root.path("/pwned");
    std::string evil = "x; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
    int status;
    kstr k = non_blocking_cmd_argv({"echo", evil}, &status);
    EXPECT_EQ(text_of(k), evil + "\n");
    kstr_free(k);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(root.exists("/pwned"));
    k = non_blocking_cmd_fmt(&status, "printf '%%s' %d", 42);
    EXPECT_EQ(text_of(k), "42");
    kstr_free(k);
}

// A program that cannot be started gives no output and status -1.
TEST(SupportChild, FailedStartSetsStatusMinusOne) {
    int status = 12345;
    EXPECT_EQ(non_blocking_cmd_argv({"/nonexistent/program"}, &status), nullptr);
    EXPECT_EQ(status, -1);
    status = 12345;
    EXPECT_EQ(non_blocking_cmd_argv({}, &status), nullptr);
    EXPECT_EQ(status, -1);
}

TEST(SupportChild, SimulatedBoardRecordsMachineCommands) {
    testutil::TempRoot root;
    root.write("/sim/answers/fw_printenv", "0\nserial=1234\n");
    int status;
    kstr k = non_blocking_cmd_argv({"fw_printenv", "serial"}, &status);
    EXPECT_EQ(text_of(k), "serial=1234\n");
    kstr_free(k);
    EXPECT_EQ(status, 0);
    int st = child_system_argv("rebooter", {"reboot"}, 20);
    EXPECT_TRUE(child_status_ok(st));
    EXPECT_EQ(root.read("/sim/commands.log"), "fw_printenv serial\nreboot\n");
}

void park_forever(void *) {
    for (;;) pause();
}

TEST(SupportChild, ChildTaskNamedAndReaped) {
    int pid = child_task("nbtest_child", park_forever, 0, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return proc_file(pid, "comm") == "nbtest_child\n"; }));
    EXPECT_GE(child_pids_pending(), 1);
    kill(pid, SIGKILL);
    // Reaped by the periodic sweep, not by anyone waiting: no zombie stays.
    EXPECT_TRUE(wait_for([&] {
        child_pid_reap();
        return child_pids_pending() == 0;
    }));
    EXPECT_EQ(zombie_children(), 0);
}

// The process-list name is written over argv[0], never past its end.
char fake_args[] = "srv\0NEXTARG";
TEST(SupportChild, ArgvRenameIsBounded) {
    char *argv[] = {fake_args, fake_args + 4, nullptr};
    char **saved = main_argv;
    main_argv = argv;
    // Longer than argv[0]: cut to its length; shorter: padded with blanks.
    int longer = child_task(
        "a-much-longer-name",
        [](void *) { child_exit(memcmp(fake_args, "a-m\0NEXTARG", 12) == 0 ? 0 : 9); }, 20, nullptr);
    int shorter = child_task(
        "ab", [](void *) { child_exit(memcmp(fake_args, "ab \0NEXTARG", 12) == 0 ? 0 : 9); }, 20, nullptr);
    main_argv = saved;
    ASSERT_TRUE(WIFEXITED(longer) && WIFEXITED(shorter));
    EXPECT_EQ(WEXITSTATUS(longer), 0);
    EXPECT_EQ(WEXITSTATUS(shorter), 0);
    EXPECT_STREQ(fake_args, "srv");  // the parent's own copy is untouched
}

// A start-up given string literals (the in-process start) has a read-only argv[0]: the
// children still start and end cleanly, named as far as the text can be written.
const char ro_arg0[] = "sondrel";
TEST(SupportChild, ReadOnlyArgvZeroDoesNotCrashTheChild) {
    long page = sysconf(_SC_PAGESIZE);
    char *two = (char *) mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    char *straddle = two + page - 6;  // "sondre" writable, "l-runs" and the end read-only
    memcpy(straddle, "sondrel-runs", 13);
    ASSERT_EQ(mprotect(two + page, page, PROT_READ), 0);
    struct row_t {
        const char *what;
        char *arg0;
        const char *parent_sees;
    };
    const row_t rows[] = {
        {"literal", (char *) ro_arg0, "sondrel"},
        {"ends in a read-only page", straddle, "sondrel-runs"},
    };
    char **saved = main_argv;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        char *argv[] = {r.arg0, nullptr};
        main_argv = argv;
        int st = child_task("sondrel.drm-00", [](void *) { child_exit(0); }, 20, nullptr);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status 0x" << std::hex << st;
        EXPECT_STREQ(r.arg0, r.parent_sees);
    }
    main_argv = saved;
    munmap(two, 2 * page);
}

// The web layer's sockets are not close-on-exec; no child may keep them (a listener held by a
// child keeps the port after the server ends, a connection held stays open after its close).
int fds_sock = -1, fds_file = -1;
TEST(SupportChild, ChildrenHoldNoneOfTheServersSockets) {
    fds_sock = socket(AF_INET, SOCK_STREAM, 0);
    fds_file = open("/dev/null", O_RDONLY);
    ASSERT_GE(fds_sock, 0);
    ASSERT_GE(fds_file, 0);
    // A child that runs server code loses the socket and keeps its other descriptors.
    int st = child_task(
        "nbtest_fds",
        [](void *) { child_exit((fcntl(fds_sock, F_GETFD) < 0 ? 0 : 1) | (fcntl(fds_file, F_GETFD) >= 0 ? 0 : 2)); },
        10, nullptr);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // A program the server runs inherits neither, by each way of running one.
    std::string probe = "for n in " + std::to_string(fds_sock) + " " + std::to_string(fds_file) +
                        "; do [ -e /proc/$$/fd/$n ] && exit 7; done; exit 0";
    EXPECT_EQ(WEXITSTATUS(child_system_argv("nbtest_fds", {"sh", "-c", probe}, 10)), 0);
    EXPECT_EQ(WEXITSTATUS(system_fmt("%s", probe.c_str())), 0);
    int status = -1;
    kstr out = non_blocking_cmd_argv({"sh", "-c", "(" + probe + ") && echo clean"}, &status);
    EXPECT_EQ(text_of(out), "clean\n");
    kstr_free(out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(fds_sock);
    close(fds_file);
}

TEST(SupportChild, ChildSystemExitCode) {
    // The poll is the longest wait between looks, no longer a wait before the first one.
    int st = child_system("nbtest_sys", "exit 3", 100);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(WEXITSTATUS(child_system_argv("nbtest_sys", {"sh", "-c", "exit 4"}, 10)), 4);
    EXPECT_EQ(WEXITSTATUS(system_fmt("exit %d", 5)), 5);
}

TEST(SupportChild, KilledChildWarns) {
    log_test_reset();
    coretest::StdoutCapture cap;
    int st = child_task("nbtest_kill", [](void *) { raise(SIGKILL); }, 20, nullptr);
    cap.restore();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
    EXPECT_NE(coretest::ring_find("child_task WARNING: child returned without WIFEXITED status=0x00000009 "
                                  "WIFEXITED=0 WEXITSTATUS=0"),
              "");
}

int output_len_plus(nbcmd_args_t *a) { return a->output_len + (int) (intptr_t) a->param; }
int chunk_counter(nbcmd_args_t *) {
    static int n;  // the child's own copy
    return ++n;
}

TEST(SupportChild, CollectingChild) {
    // The callback sees the whole output and the caller's word; its result is the exit code.
    int st = non_blocking_cmd_collect("nbtest_col", "echo abc", output_len_plus, (void *) 10, 20);
    EXPECT_EQ(WEXITSTATUS(st), 14);
    st = non_blocking_cmd_collect_argv("nbtest_col", {"printf", "%s", "1234567"}, output_len_plus, nullptr, 20);
    EXPECT_EQ(WEXITSTATUS(st), 7);
    // Unstartable inside the child: exit status 1.
    st = non_blocking_cmd_collect_argv("nbtest_col", {"/nonexistent/x"}, output_len_plus, nullptr, 20);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // Pieces as they arrive: two writes far apart are two calls.
    st = non_blocking_cmd_collect_chunks("nbtest_chunks", "printf a; sleep 0.3; printf b", chunk_counter, nullptr,
                                         20);
    EXPECT_EQ(WEXITSTATUS(st), 2);
    // Not waited for: the pid, and the child reaped later.
    int pid = non_blocking_cmd_collect("nbtest_col", "true", output_len_plus, nullptr, 0);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] {
        child_pid_reap();
        return child_pids_pending() == 0;
    }));
    EXPECT_EQ(zombie_children(), 0);
}

TEST(SupportChild, InteractiveCommand) {
    non_blocking_cmd_t nbc;
    ASSERT_TRUE(non_blocking_cmd_open_argv(&nbc, {"cat"}));
    EXPECT_EQ(non_blocking_cmd_write(&nbc, "ping\n", 5), 5);
    std::string got;
    char buf[64];
    for (int i = 0; i < 100 && got.size() < 5; i++) {
        int n = non_blocking_cmd_read(&nbc, buf, sizeof(buf));
        if (n > 0) got.append(buf, n);
    }
    EXPECT_EQ(got, "ping\n");
    EXPECT_TRUE(child_status_ok(non_blocking_cmd_close(&nbc)));
    EXPECT_EQ(zombie_children(), 0);
}

// When the server goes, its children get SIGTERM: children of child_task and programs
// started through the runner alike.
TEST(SupportChild, ChildrenDieWithTheParent) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come back to us to be inspected
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t server = fork();
    if (server == 0) {
        int pids[2];
        pids[0] = child_task("nbtest_orphan", park_forever, 0, nullptr);
        run_proc_t p;
        pids[1] = run_start(run_plan_argv({"sleep", "30"}), &p) ? p.pid : -1;
        ssize_t n = write(pfd[1], pids, sizeof(pids));
        _exit(n == sizeof(pids) ? 0 : 1);
    }
    close(pfd[1]);
    int pids[2] = {-1, -1};
    ASSERT_EQ(read(pfd[0], pids, sizeof(pids)), (ssize_t) sizeof(pids));
    close(pfd[0]);
    int st;
    ASSERT_EQ(waitpid(server, &st, 0), server);
    for (int pid : pids) {
        ASSERT_GT(pid, 0);
        int cst = 0;
        bool ended = wait_for([&] { return waitpid(pid, &cst, WNOHANG) == pid; }, 5000);
        if (!ended) kill(pid, SIGKILL), waitpid(pid, &cst, 0);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(cst) && WTERMSIG(cst) == SIGTERM) << "status 0x" << std::hex << cst;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(zombie_children(), 0);
}

// A child forked while other tasks log can log itself: the fork never copies a held
// Print lock.
TEST(SupportChild, ChildLogsWhileOthersLog) {
    coretest::StdoutCapture cap;
    static std::atomic<bool> stop;
    stop = false;
    int ids[3];
    for (int &id : ids)
        id = create_task([](void *) { while (!stop) log_printf("background chatter\n"); }, "chatter", nullptr, 0, 0, 0);
    std::vector<int> pids;
    for (int i = 0; i < 40; i++)
        pids.push_back(child_task("nbtest_logger", [](void *) { log_printf("from the child\n"); }, 0, nullptr));
    int ended = 0;
    std::vector<bool> done(pids.size());
    wait_for([&] {
        for (size_t i = 0; i < pids.size(); i++) {
            int st;
            if (!done[i] && waitpid(pids[i], &st, WNOHANG) == pids[i]) {
                done[i] = true;
                if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ended++;
            }
        }
        return ended == (int) pids.size();
    });
    for (size_t i = 0; i < pids.size(); i++)
        if (!done[i]) kill(pids[i], SIGKILL);
    stop = true;
    for (int id : ids) wait_for([&] { return !TaskIsInUse(id); });
    cap.restore();
    EXPECT_EQ(ended, 40);
    child_pid_reap();
    wait_for([] { child_pid_reap(); return child_pids_pending() == 0; });
}

TEST(SupportChild, ReadFile) {
    testutil::TempRoot root;
    std::string text(600, 'r');
    text += "end";
    root.write("/etc/some.txt", text);
    root.write("/etc/empty.txt", "");
    kstr k = read_file(root.path("/etc/some.txt").c_str());
    EXPECT_EQ(text_of(k), text);
    kstr_free(k);
    EXPECT_EQ(read_file(root.path("/etc/empty.txt").c_str()), nullptr);
}

TEST(SupportChildDeathTest, ReadFileMissingIsFatal) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            background_mode = false;
            read_file("/nonexistent/dir/file");
        },
        testing::ExitedWithCode(255), "SYS_PANIC: \"read_file open\" No such file or directory");
}

}  // namespace

namespace {

// The callback of a collecting child: its exit status tells whether it saw the output.
int expect_hi(nbcmd_args_t *a) { return a->output && strcmp(kstr_sp(a->output), "hi\n") == 0 ? 0 : 7; }

// A forked child takes no lock another task may have held at the fork: collecting
// children build their output with pooled strings while four tasks churn the pool.
TEST(SupportChild, CollectingChildrenNeverHangOnThePool) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own allocator is copied locked into a child forked while other
    // threads allocate (the C library's is not): that hang would be theirs, not ours.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate";
#endif
    static std::atomic<bool> stop;
    stop = false;
    int ids[4];
    for (int &id : ids)
        id = create_task(
            [](void *) {
                while (!stop) {
                    kstr k = kstr_cat(nullptr, "churn");
                    k = kstr_cat(k, " more");
                    kstr_free(k);
                }
            },
            "churn", nullptr, 0, 0, 0);
    std::vector<int> pids;
    for (int i = 0; i < 100; i++) {
        int pid = non_blocking_cmd_collect("collector", "echo hi", expect_hi, nullptr, 0);
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    int hung = 0, failed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int pid : pids) {
        int st = 0;
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &st, WNOHANG) == pid) { ended = true; break; }
            usleep(2000);
        }
        if (!ended) {
            hung++;
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            failed++;
        }
    }
    stop = true;
    for (int id : ids) wait_for([&] { return !TaskIsInUse(id); });
    child_pid_reap();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// The kernel's parent-death signal follows the thread that forked: a child started
// without waiting by a task that then ends must live on, and still die with the server,
// also when the server is killed outright.
TEST(SupportChild, ChildOfShortLivedTaskOutlivesItAndDiesWithServer) {
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t server = fork();
    if (server == 0) {
        static int wfd;
        wfd = pfd[1];
        int id = create_task(
            [](void *) {
                int pid = child_task("nbtest_outlive", park_forever, 0, nullptr);
                if (write(wfd, &pid, sizeof(pid)) != sizeof(pid)) _exit(3);
            },
            "short_lived", nullptr, 0, 0, 0);
        if (id < 0) _exit(2);
        while (TaskIsInUse(id)) usleep(1000);
        int done = -1;
        if (write(wfd, &done, sizeof(done)) != sizeof(done)) _exit(3);
        for (;;) pause();
    }
    close(pfd[1]);
    int pid = -1, done = 0;
    ASSERT_EQ(read(pfd[0], &pid, sizeof(pid)), (ssize_t) sizeof(pid));
    ASSERT_EQ(read(pfd[0], &done, sizeof(done)), (ssize_t) sizeof(done));  // the task has ended
    close(pfd[0]);
    ASSERT_GT(pid, 0);
    auto alive = [&] {
        std::string st = proc_file(pid, "stat");
        size_t rp = st.rfind(')');
        return rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] != 'Z' && st[rp + 2] != 'X';
    };
    // Were it tied to the task it would be gone by now.
    usleep(300000);
    EXPECT_TRUE(alive()) << "child ended with the task that started it";
    EXPECT_EQ(proc_file(pid, "comm"), "nbtest_outlive\n");
    ASSERT_EQ(kill(server, SIGKILL), 0);
    int st;
    ASSERT_EQ(waitpid(server, &st, 0), server);
    bool gone = wait_for([&] { return !alive(); }, 1000);
    if (!gone) kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "child outlived the killed server";
}

}  // namespace
