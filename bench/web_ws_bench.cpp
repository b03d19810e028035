// WebSocket frames per second through the web_server task: stream tasks queue binary
// frames on their connections' outbound queues, the task writes them, loopback clients
// read them. The static-file figures (against nginx) come from bench/web_static.sh.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

constexpr int N_REC = 160;
std::mutex rec_mutex;
conn_t recs[N_REC];
conn_t *by_id[4096];  // layer slot id -> record: the task's look-up per poll costs nothing

conn_t *bench_record(int mode, web_conn *mc, int) {
    std::lock_guard<std::mutex> g(rec_mutex);
    u32 id = mc->conn_id < 4096 ? mc->conn_id : 0;
    conn_t *r = by_id[id];
    if (r && r->valid && r->mc == mc) {
        if (mode == 2) {
            r->valid = 0;
            by_id[id] = nullptr;
            return nullptr;
        }
        return r;
    }
    if (mode != 0) return nullptr;
    for (auto &x : recs)
        if (!x.valid) {
            x.valid = 1;
            x.mc = mc;
            ndesc_init(&x.s2c, mc);
            ndesc_init(&x.c2s, mc);
            by_id[id] = &x;
            return &x;
        }
    return nullptr;
}

int port;

void start_server() {
    static std::once_flag once;
    std::call_once(once, [] {
        tasks_init();
        log_save_init();
        char tmpl[] = "/tmp/sondrel-wsbench-XXXXXX";
        static std::string root = mkdtemp(tmpl);
        std::atexit([] { std::filesystem::remove_all(root); });
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd, (sockaddr *) &a, sizeof(a));
        getsockname(fd, (sockaddr *) &a, &len);
        port = ntohs(a.sin_port);
        close(fd);
        std::string cmd = "mkdir -p " + root + "/root/config";
        if (system(cmd.c_str()) != 0) abort();
        FILE *f = fopen((root + "/root/config/admin.json").c_str(), "w");
        fprintf(f, "{\"port\": %d}\n", port);
        fclose(f);
        f = fopen((root + "/root/config/sondrel.json").c_str(), "w");
        fprintf(f, "{}\n");
        fclose(f);
        board_set_root(root.c_str(), true);
        cfg_init(cfg, 0);
        cfg_init(adm, 0);
        rx_chans = 8;
        web_conn_record = bench_record;
        webserver_start(0);
        webserver_start(1);
    });
}

int ws_open() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *) &a, sizeof(a)) < 0) return -1;
    const char req[] =
        "GET /1/W/F HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (write(fd, req, sizeof(req) - 1) < 0) return -1;
    std::string r;
    char buf[1024];
    while (r.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return -1;
        r.append(buf, n);
    }
    // First frame makes the record.
    const unsigned char hello[] = {0x81, 0x85, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    if (write(fd, hello, sizeof(hello)) < 0) return -1;
    return fd;
}

// Outbound: each of `conns` connections gets `frames` frames of `size` bytes, queued in
// batches of 32 whenever the previous batch has been taken (the queue holds 65).
void BM_WsFramesOut(benchmark::State &state) {
    start_server();
    int conns = (int) state.range(0), size = (int) state.range(1);
    const int frames = 2000;
    std::vector<int> fds;
    for (int i = 0; i < conns; i++) fds.push_back(ws_open());
    // Wait for the records.
    for (int tries = 0; tries < 500; tries++) {
        int n = 0;
        {
            std::lock_guard<std::mutex> g(rec_mutex);
            for (auto &r : recs) n += r.valid;
        }
        if (n == conns) break;
        usleep(2000);
    }
    std::vector<char> payload(size, 'x');
    size_t frame_bytes = size + (size < 126 ? 2 : 4);
    for (auto _ : state) {
        std::atomic<int> done{0};
        std::vector<std::thread> readers;
        for (int fd : fds)
            readers.emplace_back([fd, frames, frame_bytes, &done] {
                size_t want = frames * frame_bytes, got = 0;
                std::vector<char> buf(1 << 16);
                while (got < want) {
                    ssize_t n = read(fd, buf.data(), buf.size());
                    if (n <= 0) break;
                    got += n;
                }
                done++;
            });
        std::vector<int> sent(N_REC, 0);
        int total = 0;
        while (total < conns * frames) {
            {
                std::lock_guard<std::mutex> g(rec_mutex);
                for (int i = 0; i < N_REC; i++) {
                    conn_t &r = recs[i];
                    if (!r.valid || sent[i] >= frames) continue;
                    // Like a stream task: a batch once the last one has been taken.
                    if (r.s2c.count != 0) continue;
                    for (int k = 0; k < 32 && sent[i] < frames; k++) {
                        nbuf_enqueue(&r.s2c, payload.data(), size);
                        sent[i]++;
                        total++;
                    }
                }
            }
            usleep(1000);
        }
        for (auto &t : readers) t.join();
    }
    state.counters["frames_per_s"] =
        benchmark::Counter((double) conns * frames * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] = benchmark::Counter((double) conns * frames * size * state.iterations() / 1e6,
                                                    benchmark::Counter::kIsRate);
    for (int fd : fds) close(fd);
    for (int tries = 0; tries < 500; tries++) {
        int n = 0;
        {
            std::lock_guard<std::mutex> g(rec_mutex);
            for (auto &r : recs) n += r.valid;
        }
        if (!n) break;
        usleep(2000);
    }
}
int valid_records() {
    std::lock_guard<std::mutex> g(rec_mutex);
    int n = 0;
    for (auto &r : recs) n += r.valid;
    return n;
}

// Latency of one frame from its queue to the client: on an idle server, and while
// `streams` other connections each get a 1 KB frame every 20 ms (audio and waterfall rates).
// The client blocks in read(), as a browser's network thread does, so its own thread's
// wake-up is in the figure; BM_ThreadWakeFloor shows what one such wake-up costs here.
void BM_WsFrameLatency(benchmark::State &state) {
    start_server();
    int streams = (int) state.range(0);
    std::vector<int> fds;
    for (int i = 0; i < streams; i++) fds.push_back(ws_open());
    for (int tries = 0; tries < 1000 && valid_records() < streams; tries++) usleep(2000);
    std::vector<conn_t *> stream_recs;
    {
        std::lock_guard<std::mutex> g(rec_mutex);
        for (auto &r : recs)
            if (r.valid) stream_recs.push_back(&r);
    }
    int probe = ws_open();
    for (int tries = 0; tries < 1000 && valid_records() < streams + 1; tries++) usleep(2000);
    conn_t *pr = nullptr;
    {
        std::lock_guard<std::mutex> g(rec_mutex);
        for (auto &r : recs)
            if (r.valid && std::find(stream_recs.begin(), stream_recs.end(), &r) == stream_recs.end()) pr = &r;
    }
    if (!pr) {
        state.SkipWithError("no record for the probe");
        return;
    }
    std::atomic<bool> run{true};
    std::thread feeder([&] {
        std::vector<char> frame(1024, 'w');
        while (run) {
            for (conn_t *r : stream_recs) nbuf_enqueue(&r->s2c, frame.data(), (int) frame.size());
            usleep(20000);
        }
    });
    std::thread drain([&] {
        std::vector<pollfd> pf;
        for (int fd : fds) pf.push_back({fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (run) {
            if (pf.empty()) {
                usleep(10000);
                continue;
            }
            if (poll(pf.data(), pf.size(), 50) <= 0) continue;
            for (auto &p : pf)
                if ((p.revents & POLLIN) && read(p.fd, buf.data(), buf.size()) <= 0) p.fd = -1;
        }
    });
    std::vector<double> lat;
    std::string pending;
    for (auto _ : state) {
        for (int i = 0; i < 2000; i++) {
            char payload[16];
            int len = snprintf(payload, sizeof(payload), "P%06d", i);
            auto t0 = std::chrono::steady_clock::now();
            nbuf_enqueue(&pr->s2c, payload, len);
            while (pending.find(payload) == std::string::npos) {
                char b[4096];
                ssize_t n = read(probe, b, sizeof(b));
                if (n <= 0) break;
                pending.append(b, n);
            }
            lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            pending.clear();
            usleep((i * 7919) % 3000);  // spread over the task's wait period
        }
    }
    run = false;
    feeder.join();
    drain.join();
    std::sort(lat.begin(), lat.end());
    state.counters["p50_ms"] = lat[lat.size() / 2];
    state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
    state.counters["max_ms"] = lat.back();
    close(probe);
    for (int fd : fds) close(fd);
    for (int tries = 0; tries < 1000 && valid_records() > 0; tries++) usleep(2000);
}
// The machine's own floor under the figures above: one thread wakes another that waits in
// epoll_wait at the web task's priority, with nothing of the server in between, at the
// same spread of moments. On a shared virtual machine its tail (a halted virtual CPU
// waiting for the host) is the tail that the frame figures cannot go below.
void BM_ThreadWakeFloor(benchmark::State &state) {
    int efd = eventfd(0, EFD_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
    std::atomic<long long> woke{0};
    std::atomic<bool> run{true};
    auto now_ns = [] { return (long long) std::chrono::steady_clock::now().time_since_epoch().count(); };
    std::thread waiter([&] {
        sched_param sp{};
        sp.sched_priority = 50;
        pthread_setschedparam(pthread_self(), SCHED_RR, &sp);  // as the web task, when allowed
        while (run) {
            epoll_event e;
            if (epoll_wait(ep, &e, 1, 10) <= 0) continue;
            u64 v;
            if (read(efd, &v, sizeof(v)) == sizeof(v)) woke = now_ns();
        }
    });
    std::vector<double> lat;
    for (auto _ : state) {
        for (int i = 0; i < 2000; i++) {
            usleep((i * 7919) % 3000);
            woke = 0;
            long long t0 = now_ns();
            u64 one = 1;
            if (write(efd, &one, sizeof(one)) != sizeof(one)) break;
            while (!woke) {
            }
            lat.push_back((woke - t0) / 1e6);
        }
    }
    run = false;
    waiter.join();
    close(ep);
    close(efd);
    std::sort(lat.begin(), lat.end());
    state.counters["p50_ms"] = lat[lat.size() / 2];
    state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
    state.counters["max_ms"] = lat.back();
}
BENCHMARK(BM_ThreadWakeFloor)->UseRealTime()->Iterations(1);

BENCHMARK(BM_WsFrameLatency)->ArgName("streams")->Arg(0)->Arg(136)->UseRealTime()->Iterations(1);

BENCHMARK(BM_WsFramesOut)->Args({1, 1024})->Args({8, 1024})->Args({16, 1024})->UseRealTime()->Iterations(3);

}  // namespace
