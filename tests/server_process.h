#pragma once
// The sondrel binary started on a simulated board root, for tests that drive the real
// process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace testutil {

// Prepares a simulated board root as the run command does, but with web port 0: the
// server binds a port the system picks, and ServerProcess::port() reads it from the log.
// Returns the status of the preparation.
inline int prepare_sim_root(const std::string &dir) {
    int rc = -1;
    run(std::string("bash '") + SONDREL_SOURCE_DIR + "/scripts/prepare_sim_root.sh' '" + dir + "' >/dev/null", &rc);
    if (rc != 0) return rc;
    run("python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); d[\"port\"]=0; "
        "json.dump(d, open(p, \"w\"), indent=4)' '" + dir + "/root/config/admin.json'", &rc);
    return rc;
}

// The process, its standard output and error collected; killed when the object ends. Its
// web server listens on 127.0.0.1 only.
class ServerProcess {
  public:
    // args: command-line options; host: the one address the web server listens on (a test
    // that needs a non-loopback client names this machine's own address).
    explicit ServerProcess(const std::string &root, const std::vector<std::string> &args = {},
                           const std::string &host = "127.0.0.1")
        : host_(host) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            setenv("SONDREL_ROOT", root.c_str(), 1);
            setenv("SONDREL_BOARD", "sim", 1);
            setenv("SONDREL_WEB_HOST", host.c_str(), 1);
            setenv("SONDREL_EXIT_PAUSE_MS", "0", 1);
            std::vector<char *> argv{(char *) SONDREL_BINARY};
            for (const std::string &a : args) argv.push_back((char *) a.c_str());
            argv.push_back(nullptr);
            execv(SONDREL_BINARY, argv.data());
            _exit(127);
        }
        close(p[1]);
        fd_ = p[0];
    }
    ~ServerProcess() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // Reads until the output holds needle, the process ends, or the time is up.
    bool wait_output(const std::string &needle, int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out_.find(needle) == std::string::npos) {
            int left = (int) std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0 || fd_ < 0) return false;
            pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                return out_.find(needle) != std::string::npos;
            }
            out_.append(buf, n);
        }
        return true;
    }
    // Waits for the end; returns the exit status, or -1 when it is still running.
    int wait_exit(int timeout_ms = 10000) {
        wait_output("\x01never\x01", timeout_ms);  // drains the output until it closes
        int st;
        bool done = wait_for([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 2000);
        if (!done) return -1;
        ended_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // The first web port the server bound (from its "webserver: bound" line), 0 when it
    // has not said so within the time.
    int port(int timeout_ms = 20000) {
        const std::string key = "webserver: bound " + host_ + ":";
        if (!wait_output(key, timeout_ms)) return 0;
        return atoi(out_.c_str() + out_.find(key) + key.size());
    }
    bool running() { return !ended_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
    char state() {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t rp = s.rfind(')');
        return rp == std::string::npos ? '?' : s[rp + 2];
    }
    std::vector<std::string> thread_names() {
        std::vector<std::string> v;
        for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
            std::ifstream f(e.path() / "comm");
            std::string n;
            std::getline(f, n);
            v.push_back(n);
        }
        return v;
    }
    const std::string &output() const { return out_; }
    pid_t pid() const { return pid_; }

  private:
    std::string host_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
    std::string out_;
};

}  // namespace testutil
