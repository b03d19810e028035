#include "support/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/board.h"

extern char **environ;

namespace {
// Programs that change the machine; the simulated board records them instead.
const char *const machine_programs[] = {
    "reboot", "poweroff", "halt", "shutdown", "mount", "umount", "iptables", "iptables-restore",
    "ip6tables", "chpasswd", "lbu", "hwclock", "date", "ifup", "ifdown", "upnpc", "noip2", "frpc",
    "rc-service", "rc-update", "killall", "sync", "fw_printenv", "fw_setenv", "dumphfdl", "stty",
};

std::mutex sim_log_mutex;

std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string quote_word(const std::string &w) {
    bool plain = !w.empty();
    for (char c : w)
        if (!(isalnum((unsigned char) c) || strchr("-_./=:,+@%", c))) plain = false;
    if (plain) return w;
    std::string q = "'";
    for (char c : w) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

run_result_t sim_answer(const std::vector<std::string> &argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); i++) line += (i ? " " : "") + quote_word(argv[i]);
    {
        std::lock_guard<std::mutex> g(sim_log_mutex);
        std::string logp = runner_sim_log_path();
        mkdir(logp.substr(0, logp.rfind('/')).c_str(), 0755);
        FILE *f = fopen(logp.c_str(), "a");
        if (f) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
    run_result_t r{0, ""};
    std::string name = base_name(argv[0]);
    std::ifstream ans(board_path("/sim/answers/" + name));
    if (ans) {
        std::string first;
        std::getline(ans, first);
        r.status = atoi(first.c_str());
        std::stringstream ss;
        ss << ans.rdbuf();
        r.output = ss.str();
    }
    return r;
}
}  // namespace

std::string runner_sim_log_path() { return board_path("/sim/commands.log"); }

bool runner_is_simulated(const std::string &program) {
    if (!board_is_sim()) return false;
    std::string b = base_name(program);
    if (program.rfind("/etc/init.d/", 0) == 0) return true;
    for (const char *m : machine_programs)
        if (b == m) return true;
    return false;
}

run_result_t run_argv(const std::vector<std::string> &argv, bool capture_stderr) {
    run_result_t r{-1, ""};
    if (argv.empty()) return r;
    if (runner_is_simulated(argv[0])) return sim_answer(argv);

    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
    if (capture_stderr) posix_spawn_file_actions_adddup2(&fa, pfd[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> av;
    for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid;
    int err = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pfd[1]);
    if (err != 0) {
        close(pfd[0]);
        return r;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(pfd[0], buf, sizeof(buf));
        if (n > 0) r.output.append(buf, (size_t) n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    close(pfd[0]);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

run_result_t run_shell(const std::string &cmd_line) {
    // The first word decides whether a simulated board records it.
    std::string first = cmd_line.substr(0, cmd_line.find(' '));
    if (runner_is_simulated(first)) {
        std::vector<std::string> words;
        std::stringstream ss(cmd_line);
        std::string w;
        while (ss >> w) words.push_back(w);
        return sim_answer(words);
    }
    return run_argv({"/bin/sh", "-c", cmd_line});
}
