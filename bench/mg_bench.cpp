// Web server layer on loopback: frame writer cost, frames/s to a reading client, and
// HTTP keep-alive requests/s (the poll runs in its own thread without the 10 ms sleep of
// the web_server task, so these are the layer's own figures).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "pkgs/mg/mg.h"
#include "support/log.h"
#include "support/task.h"

namespace {

// One server, made on first use, is polled by its own thread, while each benchmark plays the
// client over a plain blocking loopback socket. The handler passes the newest WebSocket connection
// to the benchmarks through ws_mc, which ws_open clears before connecting and then waits on. The
// frame benchmarks write straight to that connection, and the HTTP ones need only the port and the
// handler's two fixed replies. As ws_mc holds a single connection, the frame benchmarks must run
// one at a time.
std::atomic<web_conn *> ws_mc;
std::string file_body(100 * 1024, 'f');

// A WebSocket connect is only recorded here and then falls through to MG_FALSE, like other events
// that are neither authorisation nor a request.
int handler(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev == MG_WS_CONNECT) ws_mc = mc;
    if (ev != MG_REQUEST) return MG_FALSE;
    // Requests on a WebSocket get no reply, since HTTP headers would land in the middle of the
    // frame stream.
    if (mc->is_websocket) return MG_TRUE;
    if (strcmp(mc->uri, "/big") == 0) {
        mg_send_file_headers(mc, 200, 1700000000, (s64) file_body.size(), "text/plain", 10);
        mg_send_data(mc, file_body.data(), (int) file_body.size());
    } else {
        mg_send_file_headers(mc, 200, 1700000000, 5, "text/plain", 10);
        mg_send_data(mc, "hello", 5);
    }
    return MG_TRUE;
}

struct env_t {
    mg_server *srv = nullptr;
    int port = 0;
    std::thread poller;
    std::atomic<bool> run{true};
    env_t() {
        tasks_init();
        log_save_init();
        srv = mg_create_server(nullptr, handler);
        // A null result from mg_set_option ends the search, so port keeps the first number
        // accepted and clients connect to that.
        for (port = 47000; port < 47100; port++)
            if (!mg_set_option(srv, "listening_port", ("127.0.0.1:" + std::to_string(port)).c_str())) break;
        poller = std::thread([this] {
            while (run) mg_poll_server(srv, 1);
        });
    }
};
env_t &env() {
    // Deleting it would destroy a joinable std::thread, which calls std::terminate.
    static env_t *e = new env_t;  // lives for the process
    return *e;
}

int connect_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, (sockaddr *) &a, sizeof(a));
    int one = 1;
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int ws_open() {
    // Cleared before connecting, or the wait at the end could be satisfied by the previous
    // benchmark's connection.
    ws_mc = nullptr;
    int fd = connect_port(env().port);
    std::string req = "GET /1/SND HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    char buf[512];
    std::string got;
    // The reply may come in pieces, so it is collected up to the blank line. It can also arrive
    // before ws_mc is visible here, hence the second wait.
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, n);
    }
    while (!ws_mc) std::this_thread::yield();
    return fd;
}

void BM_MgWsWriteAppend(benchmark::State &state) {
    int fd = ws_open();
    std::atomic<bool> stop{false};
    // Discards whatever arrives, so that the socket's receive buffer does not fill up and stall
    // the server's sending.
    std::thread reader([&] {
        char buf[65536];
        while (!stop) {
            if (recv(fd, buf, sizeof(buf), 0) <= 0) break;
        }
    });
    std::string frame(state.range(0), 'a');
    long dropped = 0;
    for (auto _ : state)
        if (!mg_websocket_write(ws_mc, WEBSOCKET_OPCODE_BINARY, frame.data(), frame.size())) dropped++;
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = (double) dropped;
    // The flag alone can't wake a reader blocked in recv; shutdown does. The descriptor is closed
    // only after the join, when the reader no longer uses it.
    stop = true;
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
}
BENCHMARK(BM_MgWsWriteAppend)->Arg(64)->Arg(1024)->UseRealTime();

void BM_MgWsFramesLoopback(benchmark::State &state) {
    int fd = ws_open();
    const int n = 10000;
    std::string frame(state.range(0), 'a');
    // An unmasked frame header takes 2 bytes for payloads under 126 and 4 up to 65535: 64 gives 66
    // bytes a frame, 1024 gives 1028.
    size_t per = frame.size() + (frame.size() < 126 ? 2 : 4);
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        // Writing needs its own thread because this one must read: 10000 frames of 1028 bytes far
        // exceed the 1 MiB backlog limit, and a lone thread could wait there with nobody emptying
        // the socket.
        std::thread w([&] {
            for (int i = 0; i < n; i++) {
                // Back-pressure the way a stream task meets it: wait while the backlog is large.
                while (mg_send_backlog(ws_mc) > (1 << 20)) std::this_thread::yield();
                mg_websocket_write(ws_mc, WEBSOCKET_OPCODE_BINARY, frame.data(), frame.size());
            }
        });
        size_t want = per * n, got = 0;
        while (got < want) {
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            got += r;
        }
        w.join();
    }
    state.SetItemsProcessed(state.iterations() * n);
    close(fd);
}
BENCHMARK(BM_MgWsFramesLoopback)->Arg(64)->Arg(1024)->UseRealTime();

// body must be the exact reply length: too small leaves bytes behind for the next request on this
// connection, too large blocks in recv.
void http_loop(benchmark::State &state, const char *path, size_t body) {
    int fd = connect_port(env().port);
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<char> buf(256 * 1024);
    for (auto _ : state) {
        send(fd, req.data(), req.size(), 0);
        size_t got = 0;
        size_t hdr_end = 0;
        std::string head;
        while (true) {
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            // Until the blank line is found, reads collect in head; afterwards only body bytes
            // count. With 200 header bytes and 1000 body bytes read so far, hdr_end is 200 and got
            // is 1000.
            if (!hdr_end) {
                head.append(buf.data(), r);
                size_t e = head.find("\r\n\r\n");
                if (e == std::string::npos) continue;
                hdr_end = e + 4;
                got = head.size() - hdr_end;
            } else {
                got += r;
            }
            if (got >= body) break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
void BM_MgHttpKeepAliveSmall(benchmark::State &state) { http_loop(state, "/small", 5); }
void BM_MgHttpKeepAlive100k(benchmark::State &state) { http_loop(state, "/big", file_body.size()); }
BENCHMARK(BM_MgHttpKeepAliveSmall)->UseRealTime();
BENCHMARK(BM_MgHttpKeepAlive100k)->UseRealTime();

}  // namespace
