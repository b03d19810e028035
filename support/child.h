#pragma once
// Child processes: forked copies of the server that run a function or a command, and
// commands whose output a task reads without blocking (50 ms steps). Every child asks
// for SIGTERM when its parent ends and shows its own name in the process list.
//
// Commands that carry outside values (addresses, names, user text) use the argv forms:
// their words reach the program as separate arguments, never through a shell. The
// plain text forms are for the server's own fixed command lines.
#include <string>
#include <vector>

#include "support/runner.h"
#include "support/types.h"

#include "support/kstr.h"

struct nbcmd_args_t;
typedef int (*nbcmd_func_t)(nbcmd_args_t *args);

// Handed to a command-collecting child and to its callback.
struct nbcmd_args_t {
    const char *cmd;  // the command as text (argv forms: the words joined by blanks)
    nbcmd_func_t func;
    void *param;
    kstr output;  // whole output; the chunk variant: the latest piece
    int output_len;
};

// poll_msec 0: returns the child's pid at once (it is remembered and reaped later by
// child_pid_reap); otherwise sleeps poll_msec between checks and returns its wait status.
int child_task(const char *pname, void (*func)(void *param), int poll_msec = 0, void *param = nullptr);
int child_system(const char *pname, const char *cmd, int poll_msec);
int child_system_argv(const char *pname, const std::vector<std::string> &argv, int poll_msec);
int non_blocking_cmd_collect(const char *pname, const char *cmd, nbcmd_func_t func, void *param, int poll_msec);
int non_blocking_cmd_collect_argv(const char *pname, const std::vector<std::string> &argv, nbcmd_func_t func,
                                  void *param, int poll_msec);
// As non_blocking_cmd_collect, but func sees every piece of output as it arrives; the
// child exits with the last func result (0 when there was no output).
int non_blocking_cmd_collect_chunks(const char *pname, const char *cmd, nbcmd_func_t func, void *param,
                                    int poll_msec);

// Runs the command in the calling task (which sleeps between reads) and returns its
// whole output, null when it printed nothing or could not be started. *status: the wait
// status, or -1 when it could not be started.
kstr non_blocking_cmd(const char *cmd, int *status = nullptr);
kstr non_blocking_cmd_argv(const std::vector<std::string> &argv, int *status = nullptr, bool capture_stderr = false);
kstr non_blocking_cmd_fmt(int *status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Blocks the calling task until the command ends; returns the wait status (-1: not started).
int system_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void child_pid_reap();
// Remembered children not yet reaped (tests, the admin dump).
int child_pids_pending();
[[noreturn]] void child_exit(int status);
// True when a wait status tells of a normal exit with code 0.
bool child_status_ok(int status);

// Whole file; null when empty. A file that cannot be opened is fatal.
kstr read_file(const char *path);

// An interactive command: its output is read without blocking, its input written.
struct non_blocking_cmd_t {
    bool open;
    std::string cmd;
    run_proc_t proc;
    size_t sim_pos;  // a simulated program's answer already read
};
bool non_blocking_cmd_open_argv(non_blocking_cmd_t *nbc, const std::vector<std::string> &argv);
// Sleeps 50 ms, then reads what is there: >0 bytes, 0 nothing yet, -1 end of output.
int non_blocking_cmd_read(non_blocking_cmd_t *nbc, char *buf, int len);
int non_blocking_cmd_write(non_blocking_cmd_t *nbc, const char *buf, int len);
// Closes and reaps; returns the wait status.
int non_blocking_cmd_close(non_blocking_cmd_t *nbc);
