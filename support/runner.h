#pragma once
// The one way the server starts programs. Arguments travel as separate words, never
// through a shell, unless the command line is the server's own fixed text.
//
// On the simulated board, programs that act on the machine (reboot, poweroff, mount,
// iptables, chpasswd, lbu, init scripts, ...) are not run: each call is appended to
// "/sim/commands.log" under the board root and answered from "/sim/answers/<name>"
// (first line: exit status; the rest: standard output) or with status 0 and no output.
//
// Every program started here asks for SIGTERM when the starting thread ends, so no
// program outlives the server.
#include <string>
#include <vector>

struct run_result_t {
    int status;          // exit status 0..255; -1 when the program could not be started or died by a signal
    std::string output;  // standard output (and standard error when asked)
    int wait_status = -1;  // raw waitpid() status; -1 when not started
};

run_result_t run_argv(const std::vector<std::string> &argv, bool capture_stderr = false);
// The program reads `input` on its standard input (standard error is captured too). The
// simulated board keeps the input of the last such call in "/sim/input/<program>".
run_result_t run_argv_input(const std::vector<std::string> &argv, const std::string &input);
// A fixed command line of the server's own (no outside text in it).
run_result_t run_shell(const std::string &cmd_line);

// A command on the system's own files (network set-up, resolver, SD-card copies), its
// paths as the system names them: every later word that begins with '/' is resolved
// under the board root, a word with '*' is expanded like a shell pattern, and a word
// ">>" appends the output of the words before it to the file named after it. No shell
// is involved. On the simulated board the call is also recorded as given (so the record
// names the board's paths) and then carried out inside the board root.
run_result_t run_argv_files(const std::vector<std::string> &argv);

// True when the program would be recorded instead of run on this board.
bool runner_is_simulated(const std::string &program);
// The simulated board's record of commands, one line per call (tests read it).
std::string runner_sim_log_path();

// Starting without waiting. A plan holds everything resolved up front (board root,
// whether the board simulates the program), so that a forked child can start it
// without taking any lock.
struct run_plan_t {
    std::vector<std::string> argv;
    bool capture_stderr = false;
    bool simulated = false;
    std::string sim_log, sim_answer;  // paths, when simulated
};
run_plan_t run_plan_argv(const std::vector<std::string> &argv, bool capture_stderr = false);
run_plan_t run_plan_shell(const std::string &cmd_line);

struct run_proc_t {
    int pid = -1;
    int out_fd = -1;  // non-blocking read end of the program's standard output
    int in_fd = -1;   // write end of its standard input, when asked for
    bool simulated = false;
    run_result_t sim;  // a simulated program's answer (already complete)
};
// false: the program could not be started; nothing is left to clean up.
bool run_start(const run_plan_t &plan, run_proc_t *p, bool with_stdin = false);
// Without blocking: -1 while the program runs, else its wait status (it is reaped).
int run_poll(run_proc_t *p);
// Blocks until the program ends; returns its wait status.
int run_wait(run_proc_t *p);
// For a forked child: becomes the program (its standard streams inherited), or on the
// simulated board records it, prints the answer and exits with its status.
[[noreturn]] void run_exec(const run_plan_t &plan);

// In a child after fork: every descriptor from `low` up is closed when the program is
// exec'd, so that no program holds the server's sockets or files. Async-signal-safe.
void fds_close_on_exec(int low = 3);
// In a forked child that goes on running server code: the sockets it inherited (the web
// server's listener and connections) are closed, so that they go when the server closes them.
void fds_close_sockets(int low = 3);
// Closes the descriptors (the process itself is left to run_poll/run_wait).
void run_close_fds(run_proc_t *p);
