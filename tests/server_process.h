#pragma once
// The sondrel binary started on a simulated board root, for tests that drive the real
// process, and what such tests share: a fixture that owns the root and the server, python3
// clients, HTTP requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace testutil {

// Prepares a simulated board root as the run command does, but with web port 0: the
// server binds a port the system picks, and ServerProcess::port() reads it from the log.
// Returns the status of the preparation.
int prepare_sim_root(const std::string &dir);

// Whether this process may make a network namespace (root, or user namespaces allowed).
bool can_own_network();

// The process, its standard output and error collected; killed when the object ends. Its
// web server listens on 127.0.0.1 only. The output is read all the time, whatever the test
// does meanwhile: a full pipe would stop the server at its next log line.
class ServerProcess {
  public:
    // args: command-line options; host: the one address the web server listens on (a test
    // that needs a non-loopback client names this machine's own address).
    // own_network: the server runs in a network namespace of its own with only loopback, so
    // that it finds no address of this machine (see can_own_network).
    explicit ServerProcess(const std::string &root, const std::vector<std::string> &args = {},
                           const std::string &host = "127.0.0.1", bool own_network = false);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    // Reads until the output holds needle, the process ends, or the time is up.
    bool wait_output(const std::string &needle, int timeout_ms = 10000);
    // Collects what the process writes for that long (or until it closes its output).
    void drain(int ms) { wait_output("\x01never\x01", ms); }
    // Waits for the end; returns the exit status, or -1 when it is still running.
    int wait_exit(int timeout_ms = 10000);
    // The first web port the server bound (from its "webserver: bound" line), 0 when it
    // has not said so within the time.
    int port(int timeout_ms = 20000);
    bool running();
    char state();
    std::vector<std::string> thread_names();
    // What it has written so far.
    std::string output() const;
    pid_t pid() const { return pid_; }

  private:
    std::string host_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
    mutable std::mutex lock_;
    std::condition_variable grew_;
    std::string out_;
    bool eof_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    void read_all();
};

// This machine's first global IPv4 address, "" when it has none. A client there is on the
// server's own subnet (local, and so may log in as administrator without a password while
// none is set), unlike loopback.
std::string local_ipv4();

// Merges the members of a JSON object (text) into the JSON file at path.
void merge_json(const std::string &path, const std::string &members);

// Runs a python3 script (a path below the source tree's tests/, or an absolute one) with
// args for at most timeout_s seconds, the shared client module tests/py/client_common.py at
// hand; returns what it wrote to standard output and error, its exit status in *rc.
std::string run_python(const std::string &script, const std::string &args, int timeout_s, int *rc);
// The same for a script given as text, first written to the file at path.
std::string run_python_text(const std::string &path, const std::string &text, const std::string &args,
                            int timeout_s, int *rc);

// The body of an HTTP GET of url ("" when nothing answered within max_s seconds), and the
// status code alone.
std::string http_get(const std::string &url, int max_s);
std::string http_status(const std::string &url, int max_s);

// Asks the server on port for an SNR measurement now, as the admin page's button does (the
// administrator's password given), instead of waiting for the one 20 s after the start.
// Whether the request was taken; without it the scheduled measurement still comes.
bool snr_measure_now(int port, const std::string &admin_password);

// A test with a simulated board root of its own in the run's temporary folder, and the
// server started on it; the server is killed and the root removed when the test ends. The
// test suite's fixture derives from it, names the root and gives the files (path below the
// root, text) that every case of the suite starts with.
class ServerTest : public ::testing::Test {
  protected:
    using Files = std::vector<std::pair<std::string, std::string>>;
    explicit ServerTest(std::string name, Files files = {}) : name_(std::move(name)), files_(std::move(files)) {}
    void SetUp() override;
    void TearDown() override;

    // rel: a path below the root, starting with '/'.
    void write(const std::string &rel, const std::string &text) const;
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    // Members merged into the JSON file at rel (before the start: the server reads them).
    void set_json(const std::string &rel, const std::string &members) const;
    void admin_set(const std::string &members) const { set_json("/root/config/admin.json", members); }

    // Starts the server with the web server on host_ip and waits, 20 s each, for each
    // ready line in turn (none: {}) and then for the bound port; gtest failures when one
    // does not come, so call it through ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<std::string> &args = {}, const std::string &host_ip = "127.0.0.1",
               const std::vector<std::string> &ready = {"test_webserver_prio"});
    // start() with the SpyServer on (more: further admin settings, each after a comma) on a
    // free port, another one when a program took that port before the server bound it. The
    // port it listens on; 0 (and a failure) when it never did.
    int start_with_spyserver(const std::string &more = "");
    // Whether the server's log holds text, waiting for it up to ms.
    bool logged(const std::string &text, int ms = 3000) { return server->wait_output(text, ms); }
    // The started server's URL of path, and a GET of it.
    std::string url(const std::string &path) const { return "http://" + host + ":" + std::to_string(port) + path; }
    std::string get(const std::string &path, int max_s) const { return http_get(url(path), max_s); }

    std::string root, host = "127.0.0.1";
    int port = 0;
    std::unique_ptr<ServerProcess> server;

  private:
    std::string name_;
    Files files_;
};

}  // namespace testutil
