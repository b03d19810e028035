#pragma once
// A web server layer instance on loopback, polled by its own thread, for tests.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/mg/mg.h"
#include "support/types.h"

namespace mgtest {

using handler_fn = std::function<int(web_conn *, mg_event)>;

class Server {
  public:
    // Binds the listening list; err receives mg_set_option's answer.
    explicit Server(handler_fn h = nullptr);
    ~Server();
    const char *listen(const std::string &list);
    // Listens on 127.0.0.1 with a port the system picks; the port, or -1.
    int listen_local();
    // The ports bound, in the order of the listening list.
    std::vector<int> ports() const;
    void start();  // the polling thread
    void stop();
    mg_server *srv() { return srv_; }
    // Runs fn inside the polling thread between polls and waits for it.
    void in_poll(const std::function<void()> &fn);
    handler_fn handler;

  private:
    static int trampoline(web_conn *mc, mg_event ev);
    mg_server *srv_ = nullptr;
    std::thread th_;
    std::atomic<bool> run_{false};
    std::mutex fn_mu_;
    std::function<void()> fn_;
    std::atomic<bool> fn_pending_{false};
};

// Log lines saved in the ring since the last mark that contain text.
int log_count(const std::string &text);
void log_mark();

// Raw TCP client on loopback.
int tcp_connect(int port);
// The same from a source address of the loopback range ("127.0.0.2"; "" any).
int tcp_connect_from(int port, const std::string &src);
bool send_all(int fd, const std::string &s);
// Reads until the peer closes or timeout; returns what arrived.
std::string read_all(int fd, int timeout_ms = 3000);
// Reads at least n bytes (or until close/timeout).
std::string read_n(int fd, size_t n, int timeout_ms = 3000);
// Reads until the text appears.
std::string read_until(int fd, const std::string &end, int timeout_ms = 3000);

}  // namespace mgtest

namespace mgtest {

// Minimal WebSocket client on a raw socket (frames masked as a browser sends them).
struct ws_frame_t {
    int opcode = -1;
    std::string payload;
    std::string header;  // the raw header bytes
};
// Connects and upgrades; *reply receives the 101 text. -1 on failure.
int ws_connect(int port, const std::string &path, std::string *reply = nullptr,
               const std::string &key = "dGhlIHNhbXBsZSBub25jZQ==");
int ws_connect_from(int port, const std::string &src, const std::string &path, std::string *reply = nullptr,
                    const std::string &key = "dGhlIHNhbXBsZSBub25jZQ==");
bool ws_send(int fd, int opcode, const std::string &payload, bool masked = true);
// Reads one frame; false on timeout or close. Keeps unread bytes per fd.
bool ws_read(int fd, ws_frame_t &f, int timeout_ms = 3000);
void ws_close_fd(int fd);

}  // namespace mgtest
