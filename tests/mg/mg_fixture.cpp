/*
 * Runs a web server on a polling thread inside the test process and talks to it through raw TCP
 * and WebSocket clients. A test normally binds its list, starts the thread and then connects;
 * stopping joins the thread before the server is destroyed. The polling loops share one lock with
 * the log helpers, so a count never falls in the middle of such a poll. Client reads go through
 * one loop with a deadline, and bytes that arrive beyond a WebSocket handshake or frame wait in a
 * map, keyed by socket, for the next frame read.
 */
#include "tests/mg/mg_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/log.h"

namespace mgtest {

namespace {
Server *current;
// Ring index taken at the last mark; log_count looks only at lines from here on.
int mark_idx;
// Held around each poll, so a test that takes it sees everything earlier polls logged.
std::mutex poll_mu;
}  // namespace

// The object's own address goes in as the server parameter, and trampoline casts it back to reach
// the handler. The object must therefore stay where it is as long as srv_ exists.
Server::Server(handler_fn h) : handler(std::move(h)) {
    current = this;
    srv_ = mg_create_server(this, &Server::trampoline);
}

Server::~Server() {
    // The join has to come first: the polling thread uses srv_, and destroying a std::thread that
    // is still joinable ends the process.
    stop();
    mg_destroy_server(&srv_);
    if (current == this) current = nullptr;
}

int Server::trampoline(web_conn *mc, mg_event ev) {
    Server *s = (Server *) mc->server_param;
    // With no handler set, every event is answered MG_FALSE.
    return s && s->handler ? s->handler(mc, ev) : MG_FALSE;
}

const char *Server::listen(const std::string &list) { return mg_set_option(srv_, "listening_port", list.c_str()); }

int Server::listen_local() {
    // A null answer means success, so any text at all counts as failure here.
    if (listen("127.0.0.1:0")) return -1;
    std::vector<int> p = ports();
    return p.empty() ? -1 : p[0];
}

std::vector<int> Server::ports() const {
    std::vector<int> v;
    std::string list = mg_get_option(srv_, "listening_port");
    size_t pos = 0;
    while (pos < list.size()) {
        size_t e = list.find(',', pos);
        if (e == std::string::npos) e = list.size();
        std::string entry = list.substr(pos, e - pos);
        // Takes what follows the last colon, so "[::]:8073" gives 8073 despite the colons in the
        // address. For a bare "8073" rfind returns npos, adding 1 wraps to 0, and the whole entry
        // is converted.
        v.push_back(atoi(entry.substr(entry.rfind(':') + 1).c_str()));
        pos = e + 1;
    }
    return v;
}

void Server::start() {
    // Set before the thread exists; otherwise its loop could read false and end at once.
    run_ = true;
    th_ = std::thread([this] {
        while (run_) {
            {
                std::lock_guard<std::mutex> g(poll_mu);
                mg_poll_server(srv_, 2);
            }
            // The lock is not fair: without a pause the thread that just released it takes it
            // again first, and another server's poll thread (a test with two) starved for
            // seconds on a busy machine.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Runs after poll_mu is released, so fn may call log_mark or log_count without
            // blocking on itself. It must not call in_poll, because that would wait for the very
            // thread it runs on.
            if (fn_pending_) {
                std::lock_guard<std::mutex> g(fn_mu_);
                fn_();
                // Cleared only once fn_ has returned, since in_poll takes this as the sign that
                // the work is finished.
                fn_pending_ = false;
            }
        }
    });
}

void Server::stop() {
    run_ = false;
    // Waits for the poll in progress to end. A second call finds nothing to join, so the
    // destructor may follow an explicit stop.
    if (th_.joinable()) th_.join();
}

void Server::in_poll(const std::function<void()> &fn) {
    // With no polling thread there is nothing to hand the work to, so fn runs in the caller.
    if (!th_.joinable()) {
        fn();
        return;
    }
    {
        std::lock_guard<std::mutex> g(fn_mu_);
        fn_ = fn;
        fn_pending_ = true;
    }
    while (fn_pending_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void log_mark() {
    std::lock_guard<std::mutex> g(poll_mu);
    mark_idx = log_save_p ? log_save_p->idx : 0;
}

int log_count(const std::string &text) {
    std::lock_guard<std::mutex> g(poll_mu);
    int n = 0;
    if (!log_save_p) return 0;
    // Counts lines, not occurrences: a line containing the text twice adds one. Empty slots are
    // skipped.
    for (int i = mark_idx; i < log_save_p->idx; i++)
        if (log_save_p->arr[i] && strstr(log_save_p->arr[i], text.c_str())) n++;
    return n;
}

int tcp_connect(int port) { return tcp_connect_from(port, ""); }

int tcp_connect_from(int port, const std::string &src) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (!src.empty()) {
        sockaddr_in b = {};
        b.sin_family = AF_INET;
        // The port in b stays 0, so only the source address is fixed and the system chooses the
        // source port. Text that is not an IPv4 address fails the same way as a refused bind.
        if (inet_pton(AF_INET, src.c_str(), &b.sin_addr) != 1 || bind(fd, (sockaddr *) &b, sizeof(b)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *) &a, sizeof(a)) != 0) {
        int e = errno;  // the caller may report why
        close(fd);
        errno = e;
        return -1;
    }
    int one = 1;
    // Small writes leave at once instead of being held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        // One call may accept only part of the data, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error return; a SIGPIPE would by default end the whole test process.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += n;
    }
    return true;
}

// The timeout covers the whole call and does not restart with each piece received. The condition
// is tested before the first read, so a request for 0 bytes returns immediately. Timeout, close
// and error all return what has arrived so far, which means callers must check the content
// themselves.
static std::string read_cond(int fd, const std::function<bool(const std::string &)> &done, int timeout_ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (!done(out)) {
        int left = (int) std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

std::string read_all(int fd, int timeout_ms) {
    return read_cond(fd, [](const std::string &) { return false; }, timeout_ms);
}

std::string read_n(int fd, size_t n, int timeout_ms) {
    return read_cond(fd, [n](const std::string &s) { return s.size() >= n; }, timeout_ms);
}

std::string read_until(int fd, const std::string &e, int timeout_ms) {
    return read_cond(fd, [&e](const std::string &s) { return s.find(e) != std::string::npos; }, timeout_ms);
}

}  // namespace mgtest

#include <map>

namespace mgtest {

namespace {
std::mutex pend_mu;
std::map<int, std::string> pending_in;  // bytes read past a frame, per socket
}  // namespace

int ws_connect(int port, const std::string &path, std::string *reply, const std::string &key) {
    return ws_connect_from(port, "", path, reply, key);
}

int ws_connect_from(int port, const std::string &src, const std::string &path, std::string *reply,
                    const std::string &key) {
    int fd = tcp_connect_from(port, src);
    if (fd < 0) return -1;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send_all(fd, req);
    std::string r = read_until(fd, "\r\n\r\n");
    size_t e = r.find("\r\n\r\n");
    if (e == std::string::npos) {
        close(fd);
        return -1;
    }
    // Filled before the status is checked, so a caller can still read a refusal when the result is
    // -1.
    if (reply) *reply = r.substr(0, e + 4);
    {
        std::lock_guard<std::mutex> g(pend_mu);
        // Frames sent right behind the handshake can arrive in the same read and would be lost if
        // not kept. The assignment also replaces anything left under this number by an earlier
        // socket.
        pending_in[fd] = r.substr(e + 4);
    }
    if (r.compare(0, 12, "HTTP/1.1 101") != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one unfragmented frame, with the final bit set. The length takes the shortest form: 125
// fits in the second byte, 300 becomes 126 followed by 0x01 0x2C, and 70000 becomes 127 followed
// by eight bytes, highest first. The mask bit shares the byte with the short length.
bool ws_send(int fd, int opcode, const std::string &payload, bool masked) {
    std::string f;
    f += (char) (0x80 | opcode);
    size_t n = payload.size();
    u8 mbit = masked ? 0x80 : 0;
    if (n < 126) {
        f += (char) (mbit | n);
    } else if (n <= 0xffff) {
        f += (char) (mbit | 126);
        f += (char) (n >> 8);
        f += (char) n;
    } else {
        f += (char) (mbit | 127);
        for (int i = 7; i >= 0; i--) f += (char) ((u64) n >> (8 * i));
    }
    std::string p = payload;
    if (masked) {
        const u8 key[4] = {0x12, 0x34, 0x56, 0x78};
        f.append((const char *) key, 4);
        // The four key bytes repeat over the payload, so byte 5 is combined with key[1].
        for (size_t i = 0; i < n; i++) p[i] ^= key[i & 3];
    }
    return send_all(fd, f + p);
}

// Takes the bytes left for this socket out of the map and puts the unread rest back on every
// outcome. A timeout in mid-frame therefore loses nothing: f stays untouched and the next call
// resumes with the partial frame. The timeout applies to each wait for more bytes, so one call
// with several waits can last longer than timeout_ms.
bool ws_read(int fd, ws_frame_t &f, int timeout_ms) {
    std::string buf;
    {
        std::lock_guard<std::mutex> g(pend_mu);
        buf.swap(pending_in[fd]);
    }
    auto need = [&](size_t n) {
        if (buf.size() >= n) return true;
        buf += read_n(fd, n - buf.size(), timeout_ms);
        return buf.size() >= n;
    };
    bool ok = false;
    do {
        if (!need(2)) break;
        u8 b1 = (u8) buf[1];
        size_t hl = 2;
        u64 len = b1 & 0x7f;
        if (len == 126) {
            if (!need(4)) break;
            len = ((u8) buf[2] << 8) | (u8) buf[3];
            hl = 4;
        } else if (len == 127) {
            if (!need(10)) break;
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | (u8) buf[2 + i];
            hl = 10;
        }
        // A mask key counts as part of the header; the payload is handed over as it arrived,
        // without unmasking.
        if (b1 & 0x80) hl += 4;
        if (!need(hl + len)) break;
        f.opcode = buf[0] & 0x0f;
        f.header = buf.substr(0, hl);
        f.payload = buf.substr(hl, len);
        buf.erase(0, hl + len);
        ok = true;
    } while (false);
    std::lock_guard<std::mutex> g(pend_mu);
    pending_in[fd] = buf;
    return ok;
}

void ws_close_fd(int fd) {
    {
        std::lock_guard<std::mutex> g(pend_mu);
        // Erased before the close, because the system may give the same number to a new socket as
        // soon as it is free.
        pending_in.erase(fd);
    }
    close(fd);
}

}  // namespace mgtest
