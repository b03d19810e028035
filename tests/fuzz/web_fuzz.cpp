// Bytes on a real loopback connection to the web server: the request handler, its gates,
// the embedded files, the endpoints, and WebSocket frames into a connection's queue.
// The client sends the input, half-closes, and reads until the server closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "init/globals.h"
#include "net/ndesc.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/mg/mg_fixture.h"
#include "web/web.h"

namespace {

// Connection records for WebSockets: a small table of our own, so that frames land in a
// queue without starting the stream tasks.
constexpr int N_REC = 8;
std::mutex rec_mu;
conn_t recs[N_REC];

conn_t *record(int mode, web_conn *mc, int) {
    std::lock_guard<std::mutex> g(rec_mu);
    for (conn_t &c : recs)
        if (c.valid && c.mc == mc) {
            if (mode == 2) {
                conn_queues_purge(&c);
                c.valid = 0;
                c.mc = nullptr;
                return nullptr;
            }
            return &c;
        }
    if (mode != 0) return nullptr;
    for (conn_t &c : recs)
        if (!c.valid) {
            c.valid = 1;
            c.magic = CONN_MAGIC;
            c.mc = mc;
            ndesc_init(&c.s2c, mc);
            ndesc_init(&c.c2s, mc);
            return &c;
        }
    return nullptr;
}

int port;

void start() {
    setenv("SONDREL_WEB_HOST", "127.0.0.1", 1);
    fuzz::env_init("{\"index_html_params\": {\"HTML_HEAD\": \"<title>T</title>\"}}",
                   "{\"port\": 0, \"url_redirect\": \"\"}");
    rx_chans = 8;
    // The connection table and its lock, as start-up makes them: endpoints (the SNR
    // measurement) open loop-back connections.
    rx_conns_init();
    version_maj = 1;
    version_min = 2;
    webserver_test_reset();
    web_conn_record = record;
    webserver_start(0);
    std::string bound = mg_get_option(webserver, "listening_port");
    port = atoi(bound.substr(bound.rfind(':') + 1).c_str());
    webserver_start(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    // Every input is a new loopback connection: on a busy machine the client can run short
    // of local ports for a moment (the server's closed connections wait out TIME_WAIT),
    // which says nothing of the server. Only a connect that fails for seconds is reported.
    int fd = -1;
    for (int tries = 0; fd < 0; tries++) {
        fd = mgtest::tcp_connect(port);
        if (fd >= 0) break;
        if (tries == 200) {
            fprintf(stderr, "web fuzz: connect to the server failed for 2 s: %s\n", strerror(errno));
            abort();
        }
        usleep(10000);
    }
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early (413, a close frame)
        off += (size_t) n;
    }
    shutdown(fd, SHUT_WR);
    // The server answers and closes: every request either completes or is refused, and a
    // client that sent nothing more gets its connection closed, at the latest when the
    // layer's 30 s deadline for an unfinished request ends (never left hanging).
    char buf[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 45000);
        if (r == 0) {
            fprintf(stderr, "web fuzz: the server did not close the connection\n");
            abort();
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
    }
    close(fd);
    // Drain what WebSocket frames queued, as a stream task would.
    std::lock_guard<std::mutex> g(rec_mu);
    for (conn_t &c : recs)
        if (c.valid)
            while (nbuf_t *nb = nbuf_dequeue(&c.c2s)) {
                if (nb->buf[nb->len] != 0) abort();
                nb->done = 1;
            }
    return 0;
}
