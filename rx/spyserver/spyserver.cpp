// The SpyServer-protocol server: a listener task, one task per client for its commands
// and a writer task that sends channel 0's ring, woken by the data pump for each block.
#include "rx/spyserver/spyserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/blacklist.h"
#include "pkgs/sdrpp_server/sdrpp_proto.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

std::string bind_ip = "0.0.0.0";
int bind_port = 5555;
std::atomic<int> listen_port{0};
std::atomic<int> writer_id{-1};
std::atomic<bool> writer_stop{false}, writer_done{true};
u32 seq;
std::atomic<bool> streaming{false};  // the client's last "streaming enabled"

// A client that has said nothing holds channel 0 for nobody: it must greet within this
// time, and one that does not stream must send something within the idle time.
std::atomic<u32> hello_wait_s{10}, idle_wait_s{60};

// Lines of a client's coming and going: a client that connects again and again is counted.
log_rate_t log_conn(4);

bool send_all(int fd, const u1_t *p, size_t n) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (size_t) k;
    }
    return true;
}

void wake_writer() {
    int w = writer_id;
    if (w >= 0) TaskWakeup(w, TW_TIMED, 0);
}

void on_streaming(bool on) {
    streaming = on;
    wake_writer();
}

void writer_task(void *param) {
    int fd = (int) (intptr_t) param;
    static u1_t msg[SPYSERVER_HEADER_BYTES + 4 * NRX_SAMPS_MAX];
    rx_dpump_t &d = rx_dpump[0];
    bool was_on = false;
    while (!writer_stop) {
        if (!streaming) {
            was_on = false;
            TaskSleepMsec(250);
            continue;
        }
        // Streaming starts with the next block: what the ring held meanwhile is old (and
        // overwritten once it has gone round).
        if (!was_on) d.rd_pos.store(d.wr_pos.load());
        was_on = true;
        int wr = d.wr_pos.load(), rd = d.rd_pos.load();
        if (wr == rd) {
            TaskSleepWake("sdrpp ring");
            continue;
        }
        int n = nrx_samps;
        sdrpp_iq_message(msg, seq++, &d.in_samps[rd][0].re, n);
        d.rd_pos.store((rd + 1) % N_DPBUF);
        // A client that has gone ends the writer; its task notices the close.
        if (!send_all(fd, msg, SPYSERVER_HEADER_BYTES + 4 * (size_t) n)) break;
    }
    writer_done = true;
}

// False: refused (the socket is closed, the channel not taken).
bool client_accept(int fd) {
    if (nrx_samps > NRX_SAMPS_MAX) panic("nrx_samps > N_SAMPS");
    {
        lock_guard_t g(&conn_lock);
        if (rx_channels[0].busy) {
            if (log_conn.due()) log_printf("sdrpp_server: receiver channel 0 busy, client refused%s\n", log_conn.more());
            close(fd);
            return false;
        }
        rx_channels[0].busy = 1;
    }
    int rate = audio_rate;
    rx_sound_init();
    streaming = false;
    seq = 0;
    rx_enable(0, RX_CHAN_ENABLE);
    rx_enable(0, RX_DATA_ENABLE);

    u1_t info[68], sync[56];
    sdrpp_device_info(info, rate);
    sdrpp_client_sync(sync, rate);
    // A client gone already is noticed by the receive that follows.
    send_all(fd, info, sizeof info);
    send_all(fd, sync, sizeof sync);
    if (log_conn.due())
        log_printf("sdrpp_accept send SpyServerDeviceInfo=%d SpyServerClientSync=%d%s\n", (int) sizeof info,
                   (int) sizeof sync, log_conn.more());

    writer_stop = false;
    writer_done = false;
    int id = create_task(writer_task, "sdrpp_WR", (void *) (intptr_t) fd, 70, 0, 0);
    writer_id = id;
    rx_dpump_waiter[0] = id;
    return true;
}

void client_close(int fd) {
    if (log_conn.due()) log_printf("Client connection closed%s\n", log_conn.more());
    rx_dpump_waiter[0] = -1;
    writer_stop = true;
    shutdown(fd, SHUT_RDWR);  // a writer inside send returns
    for (int i = 0; i < 200 && !writer_done; i++) {
        wake_writer();
        TaskSleepMsec(10);
    }
    if (!writer_done && writer_id >= 0) TaskRemove(writer_id);
    writer_id = -1;
    streaming = false;
    rx_enable(0, RX_CHAN_FREE);
    close(fd);
}

void client_task(void *param) {
    int fd = (int) (intptr_t) param;
    if (log_conn.due()) log_printf("New client connection accepted%s\n", log_conn.more());
    if (!client_accept(fd)) return;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sdrpp_rx_t rx;
    static sdrpp_log_t all_clients;
    rx.shared_log = &all_clients;
    u1_t buf[1024];
    u32 start = timer_sec(), last = start;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        u32 now = timer_sec();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            u32 hello_s = hello_wait_s, idle_s = idle_wait_s;
            const char *why = !rx.hello && now - start >= hello_s   ? "no hello"
                              : !streaming && now - last >= idle_s ? "nothing"
                                                                   : nullptr;
            if (!why) continue;
            log_printf("sdrpp_server: client closed: %s within %u s\n", why, rx.hello ? idle_s : hello_s);
            break;
        }
        last = now;
        if (n <= 0 || !sdrpp_commands(&rx, buf, (size_t) n, on_streaming)) break;
    }
    client_close(fd);
}

void listen_task(void *) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_printf("sdrpp_server: socket creation failed\n");
        return;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((u16) bind_port);
    if (inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr) != 1 || bind(fd, (sockaddr *) &a, sizeof a) < 0) {
        log_printf("sdrpp_server: bind failed\n");
        close(fd);
        return;
    }
    if (listen(fd, 5) < 0) {
        log_printf("sdrpp_server: listen failed\n");
        close(fd);
        return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *) &a, &len);
    listen_port = ntohs(a.sin_port);
    log_printf("sdrpp_server: listening on port %d\n", listen_port.load());
    for (;;) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int c = accept4(fd, (sockaddr *) &peer, &plen, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR) {
                log_printf("sdrpp_server: accept failed\n");
                TaskSleepMsec(100);  // out of descriptors: not a busy loop
            }
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        // Refused before anything is said: no task, no channel for these.
        if (ip_blacklist_check(ip, false)) {
            close(c);
            continue;
        }
        bool busy;
        {
            lock_guard_t g(&conn_lock);
            busy = rx_channels[0].busy;
        }
        if (busy || !rx_task_slot_free()) {
            if (log_conn.due())
                log_printf("sdrpp_server: %s, client %s refused%s\n", busy ? "receiver channel 0 busy" : "no task free",
                           ip, log_conn.more());
            close(c);
            continue;
        }
        create_task(client_task, "handle_client_connection", (void *) (intptr_t) c, 70, 0, 0);
    }
}

}  // namespace

void sdrpp_server_listen(const char *ip, int port) {
    bind_ip = ip && *ip ? ip : "0.0.0.0";
    bind_port = port;
    create_task(listen_task, "sdrpp_server_listen", nullptr, 70, 0, 0);
}

int sdrpp_server_port() { return listen_port; }

void sdrpp_server_waits(unsigned hello_s, unsigned idle_s) {
    hello_wait_s = hello_s;
    idle_wait_s = idle_s;
}

void sdrpp_server_start() {
    if (cfg_bool(adm, "spyserver_enable") != 1) return;
    bool err = false;
    int port = cfg_int(adm, "spyserver_port", &err);
    if (err || port < 0 || port > 65535) port = 5555;
    char *ip = cfg_string(adm, "spyserver_bind");
    std::string b = ip && *ip ? ip : "0.0.0.0";
    cfg_string_free(adm, ip);
    sdrpp_server_listen(b.c_str(), port);
}
