#include "tests/fuzz/fuzz_env.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "init/cfg.h"
#include "net/ndesc.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/dx/dx.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/mg/mg_fixture.h"
#include "zynq/fpga.h"
#include "zynq/fpga_dev.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

extern "C" [[noreturn]] void __real__exit(int status);

namespace fuzz {

std::atomic<int> in_input{0};

namespace {

std::string g_root;

void remove_root() {
    if (!g_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}

void at_exit() {
    if (in_input.load()) return;
    remove_root();
    // Leaks are looked for once, at the end of the run: a check after each input stops
    // every thread of the server and costs most of the run's time.
    int leaked = 0;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    leaked = __lsan_do_recoverable_leak_check();
#endif
#endif
    if (leaked) fprintf(stderr, "fuzz: memory leaked during the run (see the report above)\n");
    fflush(stderr);
    __real__exit(leaked ? 1 : 0);
}

class QuietFpga : public FpgaDevice {
  public:
    int open() override { return 7; }
    void close() override {}
    int command(unsigned long, uintptr_t, void *) override { return 0; }
};

// The WebSocket side: one loopback server polled by its own thread.
std::atomic<web_conn *> last_mc{nullptr};
int ws_handler(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev == MG_WS_CONNECT) last_mc = mc;
    return ev == MG_REQUEST ? MG_TRUE : MG_FALSE;
}

mgtest::Server *ws_server() {
    static mgtest::Server *s = [] {
        auto *srv = new mgtest::Server(ws_handler);
        if (srv->listen_local() <= 0) abort();
        srv->start();
        return srv;
    }();
    return s;
}

}  // namespace

void env_init(const char *main_json, const char *admin_json) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Measured plans cost each channel and decoder start tens of milliseconds and compute
        // the same transforms.
        setenv("SONDREL_FFTW_ESTIMATE", "1", 0);
        // In memory where there is a tmpfs: saves end in fsync, which costs a disk nothing there.
        // SONDREL_FUZZ_TMP (scripts/fuzz.sh gives each run its own) comes first.
        const char *tmp = getenv("TMPDIR"), *own = getenv("SONDREL_FUZZ_TMP");
        std::string dir = own && *own                      ? own
                          : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                          : tmp && *tmp                    ? tmp
                                                           : "/tmp";
        std::string tmpl = dir + "/sondrel-fuzz-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) abort();
        g_root = buf.data();
        atexit(at_exit);
        for (const char *d : {"/root/config", "/media/mmcblk0p1/config/samples", "/tmp/norva.data", "/sim", "/etc"})
            std::filesystem::create_directories(g_root + d);
        write_file("/etc/alpine-release", "3.18.0\n");
        write_file("/root/config/sondrel.json", main_json);
        write_file("/root/config/admin.json", admin_json);
        board_set_root(g_root.c_str(), true);
        const char *log = getenv("SONDREL_FUZZ_LOG");
        if (!log || strcmp(log, "1") != 0) {
            int fd = open("/dev/null", O_WRONLY);
            if (fd >= 0) {
                dup2(fd, 1);
                close(fd);
            }
        }
        tasks_init();
        log_save_init();
        norva_exit_pause_ms = 0;
        if (cfg_init(cfg, 0) != 1 || cfg_init(adm, 0) != 1) abort();
    });
}

const std::string &root() { return g_root; }

InputScope::InputScope() { in_input++; }

}  // namespace fuzz

// The server's fatal errors end the process with _exit (norva_exit); the targets link with
// --wrap=_exit, so that one (or any that fails) becomes an abort that libFuzzer reports.
// The fuzzer's own process: a child it forks (a program started, a file written) ends as
// it would, and only the fuzzer's own end is a finding.
static const pid_t fuzzer_pid = getpid();
extern "C" [[noreturn]] void __wrap__exit(int status) {
    if (getpid() == fuzzer_pid && (status != 0 || fuzz::in_input.load())) {
        // The log goes nowhere here: its panic line (else its last lines) goes with the report.
        if (const log_save_t *ls = log_save_p) {
            int end = ls->idx;
            for (int i = ls->idx - 1; i >= 0; i--)
                if (strstr(ls->arr[i], "PANIC: ") || strstr(ls->arr[i], "DUMP: ") || strstr(ls->arr[i], "check failed: ")) {
                    end = i + 1;
                    break;
                }
            for (int i = std::max(0, end - 3); i < end; i++) {
                const char *l = ls->arr[i];
                fprintf(stderr, "log: %s%s", l, *l && l[strlen(l) - 1] == '\n' ? "" : "\n");
            }
        }
        fprintf(stderr, "fuzz: the server ended the process with status %d\n", status);
        abort();
    }
    __real__exit(status);
}

namespace fuzz {
InputScope::~InputScope() { in_input--; }

void write_file(const std::string &abs, const std::string &content) {
    FILE *f = fopen((g_root + abs).c_str(), "w");
    if (!f) abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

void fpga_quiet_install() {
    static QuietFpga dev;
    fpga_dev_install(&dev);
}

conn_t *ws_conn(int type, int ch) {
    static conn_t rec[8];
    static int used = 0;
    if (used == 8) abort();
    last_mc = nullptr;
    int fd = mgtest::ws_connect(ws_server()->ports()[0], "/1/SND");
    if (fd < 0) abort();
    while (!last_mc.load()) std::this_thread::yield();
    conn_t *c = &rec[used++];
    memset((void *) c, 0, sizeof(*c));
    c->mc = last_mc.load();
    std::thread([fd] {
        char b[65536];
        while (read(fd, b, sizeof b) > 0) {
        }
    }).detach();
    conn_reset(c, type, ch);
    return c;
}

void conn_reset(conn_t *c, int type, int ch) {
    conn_queues_purge(c);
    free(c->ident_user);
    free(c->geo);
    free(c->pref_id);
    free(c->pref);
    free(c->browser);
    free(c->console_keys);
    dx_filter_free(c);
    web_conn *mc = c->mc;
    memset((void *) c, 0, sizeof(*c));
    c->magic = CONN_MAGIC;
    c->valid = 1;
    c->type = type;
    c->rx_channel = ch;
    c->mc = mc;
    c->adc_clock = 66.665e6;
    c->remote_port = 40000 + ch;
    strcpy(c->remote_ip, "192.0.2.7");
    ndesc_init(&c->s2c, mc);
    ndesc_init(&c->c2s, mc);
}

std::vector<std::string> lines(const uint8_t *data, size_t size, size_t max) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size) {
        const void *nl = memchr(data + i, '\n', size - i);
        size_t end = nl ? (size_t) ((const uint8_t *) nl - data) : size;
        size_t n = std::min(end - i, max);
        out.emplace_back((const char *) data + i, n);
        i = end + 1;
    }
    return out;
}

}  // namespace fuzz
