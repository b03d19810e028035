// Connection set-up to the first reply (socket, handshake, record, stream task, "SET auth"
// answered), and one web_server pass writing 136 connections' queued frames.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/ndesc.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "web/web.h"

namespace {

// Polled by one thread at a time: the poller between poll_start and poll_stop, otherwise the
// benchmark thread through server_pass.
mg_server *srv;
int port;
std::atomic<bool> polling{false};
std::thread poller;

int handler(web_conn *mc, mg_event ev) { return web_event(mc, ev); }

// The web_server task's pass: poll, write every record's queued frames, poll again.
int server_pass() {
    // A zero timeout handles what is ready and does not wait.
    mg_poll_server(srv, 0);
    int frames = 0;
    for (web_conn *mc = mg_next(srv, nullptr); mc; mc = mg_next(srv, mc)) {
        if (!mc->is_websocket) continue;
        conn_t *c = rx_conn_websocket(RX_CONN_FIND, mc, 0);
        // The lookup may give null, which ends the loop before it starts; otherwise the queue is
        // drained until it is empty or the connection is told to stop.
        while (c && !c->stop_data) {
            nbuf_t *nb = nbuf_dequeue(&c->s2c);
            if (!nb) break;
            mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, nb->buf, nb->len);
            // Marked after the write, which still reads nb->buf.
            nb->done = 1;
            frames++;
        }
    }
    // An idle pass skips this poll; otherwise its cost counts as part of the pass.
    if (frames) mg_poll_server(srv, 0);
    return frames;
}

// Log lines go nowhere while a benchmark runs.
struct quiet_t {
    int saved;
    quiet_t() {
        // Text buffered so far belongs to the real output, so it is flushed before descriptor 1 is
        // swapped. The destructor flushes again before swapping back, or the silenced lines would
        // appear after all.
        fflush(stdout);
        saved = dup(1);
        int n = open("/dev/null", O_WRONLY);
        dup2(n, 1);
        close(n);
    }
    ~quiet_t() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// Builds the server and its configuration once per process; the benchmarks here share them. It
// must run before poll_start or any use of the connection table.
void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        quiet_t q;
        tasks_init();
        log_save_init();
        char tmpl[] = "/tmp/sondrel-connbench-XXXXXX";
        std::string root = mkdtemp(tmpl);
        std::string cmd = "mkdir -p " + root + "/root/config " + root + "/media/mmcblk0p1/config";
        if (system(cmd.c_str()) != 0) abort();
        for (const char *f : {"/root/config/admin.json", "/root/config/sondrel.json"}) {
            FILE *fp = fopen((root + f).c_str(), "w");
            fprintf(fp, "{}\n");
            fclose(fp);
        }
        board_set_root(root.c_str(), true);
        cfg_init(cfg, 0);
        cfg_init(adm, 0);
        rx_chans = 8;
        wf_chans = 2;
        // Gives 4 * (8 + 2) = 40. The three globals are set before rx_conns_init runs.
        mon_conns_max = 4 * (rx_chans + 2);
        rx_conns_init();
        srv = mg_create_server(nullptr, handler);
        // Port 0 lets the system pick a free port. The option is then read back, and the digits
        // after its last colon become the port that ws_open connects to.
        mg_set_option(srv, "listening_port", "127.0.0.1:0");
        const char *lp = mg_get_option(srv, "listening_port");
        const char *colon = lp ? strrchr(lp, ':') : nullptr;
        port = colon ? atoi(colon + 1) : 0;
        cmd = "rm -rf " + root;
        if (system(cmd.c_str()) != 0) abort();
    });
}

// The flag is set before the thread starts, or its loop could end at once. Pair each call with
// poll_stop: assigning to a std::thread that is still joinable ends the program.
void poll_start() {
    web_conn_record = rx_conn_websocket;
    polling = true;
    poller = std::thread([] {
        while (polling) {
            server_pass();
            // Waiting up to 1 ms here keeps an idle poller from spinning, since server_pass itself
            // does not wait.
            mg_poll_server(srv, 1);
        }
    });
}

// Once the join returns, the caller may run server_pass itself.
void poll_stop() {
    polling = false;
    poller.join();
}

// Returns a blocking socket after the handshake, or -1. The poller must be running, because
// nothing else answers the request and the read below would wait for ever.
int ws_open(const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *) &a, sizeof(a)) < 0) return -1;
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (write(fd, req.data(), req.size()) < 0) return -1;
    std::string r;
    char buf[1024];
    while (r.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return -1;
        r.append(buf, n);
    }
    return fd;
}

bool ws_send(int fd, const char *text) {
    size_t n = strlen(text);
    // 0x82 is a final binary frame; the next byte holds the mask bit and the length, then come
    // four mask bytes. The 19 characters of the auth message give 0x93. The text may have at most
    // 125 characters, as longer ones need an extended length field.
    std::vector<unsigned char> f = {0x82, (unsigned char) (0x80 | n), 0, 0, 0, 0};
    f.insert(f.end(), text, text + n);
    return write(fd, f.data(), f.size()) == (ssize_t) f.size();
}

// Reads one whole frame; false on close.
bool ws_read_frame(int fd) {
    unsigned char h[4];
    if (read(fd, h, 2) != 2) return false;
    // Lengths up to 125 stand in the second byte itself. The value 126 says that two more bytes
    // hold the length, high byte first: 01 00 means 256.
    size_t len = h[1] & 0x7f;
    if (len == 126) {
        if (read(fd, h + 2, 2) != 2) return false;
        len = (h[2] << 8) | h[3];
    }
    std::vector<char> b(len);
    size_t got = 0;
    // TCP may deliver a payload in pieces, so reading goes on until all of it is in. An empty
    // payload skips the loop.
    while (got < len) {
        ssize_t n = read(fd, b.data() + got, len - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

int records_valid() {
    int n = 0;
    for (conn_t &c : conns) n += c.valid;
    return n;
}

// Checks about once a millisecond, for some 5 seconds at most, then returns even if the count was
// not reached. Records change only while the server is polled.
void wait_records(int n) {
    for (int i = 0; i < 5000 && records_valid() != n; i++) usleep(1000);
}

void BM_ConnSetupToFirstReply(benchmark::State &state) {
    start();
    quiet_t q;
    poll_start();
    int stamp = 1;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Each connection in a run gets its own number: /1/SND, /2/SND and so on.
        int fd = ws_open("/" + std::to_string(stamp++) + "/SND");
        ws_send(fd, "SET auth t=norva p=");
        bool ok = ws_read_frame(fd);
        auto t1 = std::chrono::steady_clock::now();
        // Only the span from connecting to the first reply is reported; closing and waiting for
        // the table to empty stay out of the figure.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (!ok) state.SkipWithError("no reply");
        close(fd);
        wait_records(0);
    }
    poll_stop();
}
BENCHMARK(BM_ConnSetupToFirstReply)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// 136 connections (task-less rows, the table's size), each with `frames` queued frames of
// 64 bytes; one pass writes them all. Readers drain the sockets meanwhile.
void BM_ConnFramesPerPass(benchmark::State &state) {
    start();
    int frames = (int) state.range(0);
    quiet_t q;
    poll_start();
    std::vector<int> fds;
    for (int i = 0; i < N_CONNS; i++) {
        int fd = ws_open("/" + std::to_string(100000 + i) + "/status");
        ws_send(fd, "x");
        fds.push_back(fd);
    }
    wait_records(N_CONNS);
    // The poller is needed to set up the records, but must stop before timing starts: it would
    // dequeue frames itself, and they would be missing from the count.
    poll_stop();
    std::atomic<bool> run{true};
    std::thread reader([&] {
        std::vector<pollfd> p;
        // A socket that ends is turned negative in its slot, which poll ignores: descriptor 7
        // becomes -8. The formula also works for descriptor 0.
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (run) {
            // The 5 ms timeout lets the thread notice that run was cleared even when no data
            // arrives.
            if (poll(p.data(), p.size(), 5) <= 0) continue;
            for (auto &x : p)
                if (x.revents & POLLIN)
                    if (read(x.fd, buf.data(), buf.size()) <= 0) x.fd = -x.fd - 1;
        }
    });
    std::vector<char> payload(64, 'f');
    int written = 0;
    for (auto _ : state) {
        // Filling the queues is not timed. With 136 records and 8 frames each, one pass has 1088
        // frames to write.
        state.PauseTiming();
        for (conn_t &c : conns)
            if (c.valid)
                for (int k = 0; k < frames; k++) nbuf_enqueue(&c.s2c, payload.data(), (int) payload.size());
        state.ResumeTiming();
        written += server_pass();
    }
    state.counters["records"] = records_valid();
    state.counters["frames_per_pass"] = (double) written / state.iterations();
    state.counters["frames_per_s"] = benchmark::Counter((double) written, benchmark::Counter::kIsRate);
    // The reader is joined before the sockets close, so that it never polls a descriptor number
    // that is closed or used again.
    run = false;
    reader.join();
    for (int fd : fds) close(fd);
    // The server notices the closed sockets only when polled, so the poller runs again until the
    // table is empty for the next benchmark.
    poll_start();
    wait_records(0);
    poll_stop();
}
BENCHMARK(BM_ConnFramesPerPass)->Arg(1)->Arg(8)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The record alone: claim, fill and release of a loop-back record of a task-less row.
void BM_ConnRecordOpenClose(benchmark::State &state) {
    start();
    quiet_t q;
    // A connection filled in by hand, with no socket behind it. Its uri points at the local
    // buffer, which must outlive the loop.
    web_conn wc{};
    char uri[32];
    snprintf(uri, sizeof(uri), "77/status");
    wc.uri = uri;
    snprintf(wc.remote_ip, sizeof(wc.remote_ip), "127.0.0.1");
    wc.remote_port = 4242;
    for (auto _ : state) {
        conn_t *c = rx_conn_websocket(RX_CONN_NEW_INTERNAL, &wc, 0);
        benchmark::DoNotOptimize(c);
        // Closing within the same iteration gives the record back, so the table cannot fill up
        // however many iterations run.
        rx_conn_websocket(RX_CONN_CLOSE, &wc, 0);
    }
}
BENCHMARK(BM_ConnRecordOpenClose)->Unit(benchmark::kMicrosecond);

}  // namespace
