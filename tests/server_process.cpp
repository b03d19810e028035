/*
 * Runs the server binary as a child process on a simulated board root and lets tests follow it
 * through what it logs. A reader thread moves the child's standard output and error from a pipe
 * into one string under a mutex, and a condition variable wakes whoever waits for text in it.
 * Waiting for readiness, finding the bound port and waiting for the exit all rest on that search.
 * The fixture prepares a root, writes the test's files into it, starts the server there and, at
 * the end, removes the process before the root. Most of the other helpers build shell commands for
 * python3 and curl.
 */
#include "tests/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testutil {

// The port is rewritten only once the script has succeeded, because admin.json is read from the
// root it prepares. A cache path already in the environment is kept.
int prepare_sim_root(const std::string &dir) {
    int rc = -1;
    // Generated recordings are made once per build tree, not once per root (as the browser
    // cases do: beside the server binary).
    setenv("SONDREL_SIM_CACHE", (std::filesystem::path(server_binary()).parent_path() / "sim_cache").c_str(), 0);
    run(std::string("bash '") + testutil::source_dir() + "/scripts/prepare_sim_root.sh' '" + dir + "' >/dev/null", &rc);
    if (rc != 0) return rc;
    run("/usr/bin/python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); d[\"port\"]=0; "
        "json.dump(d, open(p, \"w\"), indent=4)' '" + dir + "/root/config/admin.json'", &rc);
    return rc;
}

namespace {

// A new network namespace with its loopback up: 127.0.0.1 and nothing else.
bool own_loopback_network() {
    // This moves the caller itself into the new namespace, so it is called only in a forked child;
    // the test process keeps its own network.
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq r = {};
    snprintf(r.ifr_name, sizeof(r.ifr_name), "lo");
    // The flags are read first so that IFF_UP is added to those the interface already has.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool can_own_network() {
    pid_t pid = fork();
    if (pid == 0) _exit(own_loopback_network() ? 0 : 1);
    int st = 0;
    // A failed fork, a child ended by a signal and a nonzero status all count as no.
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

ServerProcess::ServerProcess(const std::string &root, const std::vector<std::string> &args, const std::string &host,
                             bool own_network)
    : host_(host) {
    int p[2];
    // The close-on-exec flag keeps the original pipe ends out of the server; the copies dup2 makes
    // on 1 and 2 do not carry it and survive execv.
    if (pipe2(p, O_CLOEXEC) < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        setenv("SONDREL_ROOT", root.c_str(), 1);
        setenv("SONDREL_BOARD", "sim", 1);
        setenv("SONDREL_WEB_HOST", host.c_str(), 1);
        setenv("SONDREL_EXIT_PAUSE_MS", "0", 1);
        // Measured plans cost every start a second and compute the same transforms.
        setenv("SONDREL_FFTW_ESTIMATE", "1", 0);
        // Status 126 tells a network that could not be set up from 127, a binary that could not be
        // executed.
        if (own_network && !own_loopback_network()) _exit(126);
        std::vector<char *> argv{(char *) testutil::server_binary()};
        for (const std::string &a : args) argv.push_back((char *) a.c_str());
        argv.push_back(nullptr);
        execv(testutil::server_binary(), argv.data());
        _exit(127);
    }
    // With the parent's write end left open, the reader would never see the end of the output.
    close(p[1]);
    fd_ = p[0];
    reader_ = std::thread([this] { read_all(); });
}

ServerProcess::~ServerProcess() {
    // After wait_exit the child is already reaped and its pid may belong to another process, so no
    // signal is sent.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A child of the server may still hold the pipe open: the reader is told to go.
    stop_ = true;
    // The reader polls fd_, so it has to be finished before the descriptor is closed; it notices
    // stop_ within about 100 ms.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
}

void ServerProcess::read_all() {
    char buf[65536];
    while (!stop_) {
        pollfd pf = {fd_, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        ssize_t n = read(fd_, buf, sizeof(buf));
        // The lock is taken after the read, so output() and the waits are not held up while the
        // pipe is silent.
        std::lock_guard<std::mutex> g(lock_);
        if (n <= 0) {
            eof_ = true;
            grew_.notify_all();
            return;
        }
        out_.append(buf, n);
        grew_.notify_all();
    }
}

std::string ServerProcess::output() const {
    std::lock_guard<std::mutex> g(lock_);
    return out_;
}

bool ServerProcess::wait_output(const std::string &needle, int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    // Only the new end can complete the needle: the search starts where the last one stopped.
    size_t from = 0;
    auto found = [&] {
        size_t at = out_.find(needle, from);
        if (at != std::string::npos) return true;
        // The step back covers a needle split between two reads: with 12 characters held and a
        // needle of 5, the next search starts at 7, and a match still incomplete can start no
        // earlier than 8.
        from = out_.size() > needle.size() ? out_.size() - needle.size() : 0;
        return false;
    };
    if (fd_ < 0) return found();
    // The end of the output also ends the wait, so the text is searched once more to tell a match
    // from a mere end.
    return grew_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return found() || eof_; }) && found();
}

// The exit can come slightly after the output closes, hence up to 2 s more for it. A death by
// signal is returned as 128 plus its number, so SIGKILL (9) gives 137.
int ServerProcess::wait_exit(int timeout_ms) {
    drain(timeout_ms);  // until the output closes
    int st;
    bool done = wait_for([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 2000);
    if (!done) return -1;
    ended_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int ServerProcess::port(int timeout_ms) {
    const std::string key = "webserver: bound " + host_ + ":";
    if (!wait_output(key, timeout_ms)) return 0;
    std::string o = output();
    return atoi(o.c_str() + o.find(key) + key.size());
}

bool ServerProcess::running() { return !ended_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

char ServerProcess::state() {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or a parenthesis, so the last one is sought:
    // in "42 (a) b) S 1" the state S stands two characters after it.
    size_t rp = s.rfind(')');
    return rp == std::string::npos ? '?' : s[rp + 2];
}

std::vector<std::string> ServerProcess::thread_names() {
    std::vector<std::string> v;
    for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        std::ifstream f(e.path() / "comm");
        std::string n;
        std::getline(f, n);
        v.push_back(n);
    }
    return v;
}

// In process: a minimal system may have no tool that lists addresses.
std::string local_ipv4() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string a;
    for (ifaddrs *i = list; i && a.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        uint32_t h = ntohl(((sockaddr_in *) i->ifa_addr)->sin_addr.s_addr);
        if ((h >> 24) == 127 || (h >> 16) == 0xa9fe) continue;  // loopback and link-local are not global
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &((sockaddr_in *) i->ifa_addr)->sin_addr, buf, sizeof(buf))) a = buf;
    }
    freeifaddrs(list);
    return a;
}

void merge_json(const std::string &path, const std::string &members) {
    // The update works on top-level members: a nested object given here replaces the old one
    // whole.
    run("/usr/bin/python3 -c \"import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
        "d.update(json.loads(sys.argv[2])); json.dump(d, open(p,'w'))\" '" + path + "' '" + members + "'");
}

std::string run_python(const std::string &script, const std::string &args, int timeout_s, int *rc) {
    std::string path = script[0] == '/' ? script : testutil::source_dir() + "/tests/" + script;
    return run("PYTHONPATH='" + testutil::source_dir() + "/tests/py' timeout " + std::to_string(timeout_s) +
                   " /usr/bin/python3 " + path + " " + args + " 2>&1",
               rc);
}

std::string run_python_text(const std::string &path, const std::string &text, const std::string &args,
                            int timeout_s, int *rc) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python3 opens it. The path should be absolute, since run_python looks for others
    // below tests/.
    std::ofstream(path) << text;
    return run_python(path, args, timeout_s, rc);
}

std::string http_get(const std::string &url, int max_s) {
    return run("curl -s --max-time " + std::to_string(max_s) + " " + url);
}

std::string http_status(const std::string &url, int max_s) {
    return run("curl -s -o /dev/null -w '%{http_code}' --max-time " + std::to_string(max_s) + " " + url);
}

bool snr_measure_now(int port, const std::string &admin_password) {
    int rc = -1;
    std::string out =
        run_python("rx/py/admin_ws.py", std::to_string(port) + " 127.0.0.1 snr_meas '" + admin_password + "'", 30, &rc);
    if (rc != 0) fprintf(stderr, "SNR measurement not asked for:\n%s", out.c_str());
    return rc == 0;
}

void ServerTest::SetUp() {
    root = make_temp_dir(name_);
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(prepare_sim_root(root), 0);
    // Written after the preparation, so a test's file replaces one of the same name that the
    // script made.
    for (const auto &[rel, text] : files_) write(rel, text);
}

void ServerTest::TearDown() {
    server.reset();
    if (!root.empty()) run("rm -rf '" + root + "'");
}

void ServerTest::write(const std::string &rel, const std::string &text) const { std::ofstream(root + rel) << text; }

std::string ServerTest::read(const std::string &rel) const {
    std::ifstream f(root + rel);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ServerTest::exists(const std::string &rel) const { return access((root + rel).c_str(), F_OK) == 0; }

void ServerTest::set_json(const std::string &rel, const std::string &members) const {
    merge_json(root + rel, members);
}

void ServerTest::start(const std::vector<std::string> &args, const std::string &host_ip,
                       const std::vector<std::string> &ready) {
    host = host_ip;
    server = std::make_unique<ServerProcess>(root, args, host);
    // Each wait searches the output from its beginning, so ready lines may appear in the log in
    // another order than listed.
    for (const std::string &line : ready) ASSERT_TRUE(server->wait_output(line, 20000)) << line << "\n" << server->output();
    port = server->port();
    ASSERT_GT(port, 0) << server->output();
}

int ServerTest::start_with_spyserver(const std::string &more) {
    for (int attempt = 0; attempt < 5; attempt++) {
        int spy = free_port();
        admin_set("{\"spyserver_enable\": true, \"spyserver_bind\": \"127.0.0.1\", \"spyserver_port\": " +
                  std::to_string(spy) + more + "}");
        start();
        if (HasFatalFailure()) return 0;
        if (logged("sdrpp_server: listening on port " + std::to_string(spy), 10000)) return spy;
        // Only a failed bind is worth another port. Otherwise the loop ends with the server kept,
        // so that its output goes into the failure message.
        if (!logged("sdrpp_server: bind failed", 100)) break;
        server.reset();
    }
    ADD_FAILURE() << "the SpyServer did not listen:\n" << (server ? server->output() : std::string());
    return 0;
}

}  // namespace testutil
