#pragma once
// The one way the server starts programs. Arguments travel as separate words, never
// through a shell, unless the command line is the server's own fixed text.
//
// On the simulated board, programs that act on the machine (reboot, poweroff, mount,
// iptables, chpasswd, lbu, init scripts, ...) are not run: each call is appended to
// "/sim/commands.log" under the board root and answered from "/sim/answers/<name>"
// (first line: exit status; the rest: standard output) or with status 0 and no output.
#include <string>
#include <vector>

struct run_result_t {
    int status;          // exit status 0..255; -1 when the program could not be started or died by a signal
    std::string output;  // standard output (and standard error when asked)
};

run_result_t run_argv(const std::vector<std::string> &argv, bool capture_stderr = false);
// A fixed command line of the server's own (no outside text in it).
run_result_t run_shell(const std::string &cmd_line);

// True when the program would be recorded instead of run on this board.
bool runner_is_simulated(const std::string &program);
// The simulated board's record of commands, one line per call (tests read it).
std::string runner_sim_log_path();
