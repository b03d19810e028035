#include "tests/mg/mg_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/log.h"

namespace mgtest {

namespace {
Server *current;
int mark_idx;
}  // namespace

Server::Server(handler_fn h) : handler(std::move(h)) {
    current = this;
    srv_ = mg_create_server(this, &Server::trampoline);
}

Server::~Server() {
    stop();
    mg_destroy_server(&srv_);
    if (current == this) current = nullptr;
}

int Server::trampoline(web_conn *mc, mg_event ev) {
    Server *s = (Server *) mc->server_param;
    return s && s->handler ? s->handler(mc, ev) : MG_FALSE;
}

const char *Server::listen(const std::string &list) { return mg_set_option(srv_, "listening_port", list.c_str()); }

void Server::start() {
    run_ = true;
    th_ = std::thread([this] {
        while (run_) {
            mg_poll_server(srv_, 2);
            if (fn_pending_) {
                std::lock_guard<std::mutex> g(fn_mu_);
                fn_();
                fn_pending_ = false;
            }
        }
    });
}

void Server::stop() {
    run_ = false;
    if (th_.joinable()) th_.join();
}

void Server::in_poll(const std::function<void()> &fn) {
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

void log_mark() { mark_idx = log_save_p ? log_save_p->idx : 0; }

int log_count(const std::string &text) {
    int n = 0;
    if (!log_save_p) return 0;
    for (int i = mark_idx; i < log_save_p->idx; i++)
        if (log_save_p->arr[i] && strstr(log_save_p->arr[i], text.c_str())) n++;
    return n;
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *) &a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += n;
    }
    return true;
}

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
