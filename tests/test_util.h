#pragma once
// Shared helpers for tests: a private board root per case, file helpers, waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <thread>

namespace testutil {

// The checkout's top folder and the server binary this test binary was built with (from a
// generated file, so that no other test object holds a path of the build machine's).
const std::string &source_dir();
const char *server_binary();

// The run's own temporary folder: made by the test process (or inherited by its death-test
// children and the programs it starts, through SONDREL_TEST_TMP and TMPDIR) and removed
// with everything in it when the run ends, so a run leaves nothing in /tmp.
void run_tmp_init();
void run_tmp_cleanup();
const std::string &run_tmp_dir();
// A new folder in it, named after what it is for.
std::string make_temp_dir(const std::string &name);

// A fresh temporary board root for one test; restored on destruction.
class TempRoot {
  public:
    explicit TempRoot(bool sim = true);
    ~TempRoot();
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &abs) const { return dir_ + abs; }
    void write(const std::string &abs, const std::string &content) const;
    std::string read(const std::string &abs) const;
    bool exists(const std::string &abs) const;

  private:
    std::string dir_;
};

// Runs a shell command, returns its standard output; status in *rc.
std::string run(const std::string &cmd, int *rc = nullptr);

// Polls cond every millisecond until true or timeout; returns cond().
bool wait_for(const std::function<bool()> &cond, int timeout_ms = 5000);

// Lower-case hex digits of bytes (for messages and python3 arguments).
std::string hex(const void *data, size_t n);
inline std::string hex(const std::string &s) { return hex(s.data(), s.size()); }

// A free TCP port on the loopback interface.
int free_port();

// Starts a program (argv[0] looked up on PATH) whose first line of standard output is the
// port it listens on; its pid, with *port (0 when no port came within 10 s).
int spawn_listener(const std::vector<std::string> &argv, int *port);

// Writes UDP datagrams as a capture file for tshark: raw IPv4 frames from 127.0.0.1 port
// 40000 to 127.0.0.1 port `port`, one a second from `first_sec` (Unix time).
void write_udp_pcap(const std::string &path, int port, const std::vector<std::vector<unsigned char>> &datagrams,
                    uint32_t first_sec = 1798804800);

// A machine loaded beyond half its cores, for the real-clock cases: a goal that such a load
// kept from holding is printed "reported only: ..." (the run's summary counts it) rather than
// failed. Empty when the machine is not that busy.
std::string busy_machine();

}  // namespace testutil
