#pragma once
// What every fuzz target shares: a private simulated board root, quiet logging, an FPGA
// backend that accepts everything, and connection records bound to real WebSockets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct conn_t;
struct web_conn;

namespace fuzz {

// Once per process: a fresh board root under $TMPDIR (removed at exit) holding the main and
// admin documents given, both loaded. The log goes to /dev/null unless SONDREL_FUZZ_LOG=1.
void env_init(const char *main_json = "{}", const char *admin_json = "{}");

// Held while an input runs. A normal end of the fuzzer leaves at once, before static
// destructors pull the web layer from under the tasks that still poll it; an exit() while
// an input runs is left to libFuzzer to report.
struct InputScope {
    InputScope();
    ~InputScope();
};
const std::string &root();
void write_file(const std::string &abs, const std::string &content);

// An FPGA backend that answers every command with success and records nothing.
void fpga_quiet_install();

// A connection record of a stream kind on channel ch whose frames go to a real upgraded
// WebSocket on loopback (a reader thread drains the client side). `reset` frees what the
// commands left in it and makes it fresh again.
conn_t *ws_conn(int type, int ch);
void conn_reset(conn_t *c, int type, int ch);

// The input as commands: one per line, each at most max bytes (longer ones are cut there,
// as the web layer caps a frame).
std::vector<std::string> lines(const uint8_t *data, size_t size, size_t max = 4096);

}  // namespace fuzz
