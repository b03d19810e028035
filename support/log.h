#pragma once
// Logging through one "Print" lock, the ring of saved lines, and the fatal-error path.
#include <mutex>
#include <cstdarg>
#include <cstddef>

#include "support/types.h"

#define LL_STDOUT 0x01
#define LL_SYSLOG 0x02
#define LL_ADMIN 0x04
#define LL_CLEAR 0x08
#define LL_RAW 0x10

#define N_LOG_SAVE 256
#define N_LOG_SAVE_HALF 128
#define N_LOG_MSG_LEN 256
#define LOG_SAVE_MAGIC 0xf00dcafe
#define N_LOG_LINE 1024
#define N_DST_STATIC 4
#define N_DST_STATIC_BUF 1025

struct conn_t;

struct log_save_t {
    u32 magic;
    bool init;
    int idx;
    int not_shown;
    char *arr[N_LOG_SAVE];
};
extern log_save_t *log_save_p;

void log_save_init();
// Forgets the saved lines (the fuzz targets: each input sees only its own).
void log_save_clear();
// Caller holds the Print lock.
void ll_printf(u4_t flags, conn_t *conn, const char *fmt, va_list ap);

void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_printf_flags(u4_t flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void conn_printf(conn_t *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void conn_printf_flags(conn_t *conn, u4_t flags, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void chan_printf(int rx_chan, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void chan_printf_flags(int rx_chan, u4_t flags, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void admin_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void admin_printf_clear(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_admin_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_admin_printf_clear(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void plain_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// True while the calling thread holds the Print lock: code reached from the logger
// (delivery to the admin console, the frame writer) must not log then.
bool log_print_held();

[[noreturn]] void _panic(const char *msg, bool dump, const char *file, int line);
[[noreturn]] void _panic_unlocked(const char *msg, bool dump, const char *file, int line);
[[noreturn]] void _sys_panic(const char *msg, const char *file, int line);
// Flushes, pauses norva_exit_pause_ms (1000 by default: a supervisor reading the log
// through a pipe gets the last lines), then ends the process. Tests set the pause to 0;
// the server takes it from SONDREL_EXIT_PAUSE_MS when that is set.
[[noreturn]] void norva_exit(int status);
extern int norva_exit_pause_ms;
void print_backtrace(const char *title);
void _check_failed(const char *expr, const char *file, int line);

#define panic(msg) _panic((msg), false, __FILE__, __LINE__)
#define dump_panic(msg) _panic((msg), true, __FILE__, __LINE__)
#define panic_unlocked(msg) _panic_unlocked((msg), false, __FILE__, __LINE__)
#define sys_panic(msg) _sys_panic((msg), __FILE__, __LINE__)
#define check(e) \
    do { \
        if (!(e)) _check_failed(#e, __FILE__, __LINE__); \
    } while (0)

// A log line that a client can cause again and again: at most burst lines at once and
// per_s a second after that; the ones held back are counted and the next line that goes
// says how many (" (N more)").
struct log_rate_t {
    explicit log_rate_t(int per_s = 1, int burst = 0) : per_s_(per_s), burst_(burst > 0 ? burst : per_s) {}
    bool due();
    // " (N more)" for the line that is due, or "" when none was held back.
    const char *more();

  private:
    int per_s_, burst_;
    std::mutex mu_;
    double tokens_ = -1;  // below 0: not used yet
    u32 at_ms_ = 0;
    u32 held_ = 0;
    char buf_[32] = "";
};

char *static_sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *static_sprintf_n(int which, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *asprintf_str(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests: where standard output goes, and a hook to see each prefixed line.
void log_test_reset();
// Where console text for the admin connection goes (default: its "status_msg_text"
// message); tests put their own sink in. Returns the previous one; null restores it.
typedef void (*log_admin_sink_t)(conn_t *conn, const char *text);
log_admin_sink_t log_set_admin_sink(log_admin_sink_t sink);

// What the logger needs of the connection layer, which registers it (rx/log_hooks.cpp);
// without it lines carry only the date and uptime and nothing reaches a console.
struct log_hooks_t {
    // Appends the channel map and the connection's field to a line's prefix.
    void (*line_prefix)(char *out, size_t size, conn_t *conn);
    // The connection whose console shows LL_ADMIN text, or null.
    conn_t *(*admin_conn)();
    // Sends one console text to it.
    log_admin_sink_t admin_send;
    // The connection that owns a receiver channel (chan_printf), or null.
    conn_t *(*chan_conn)(int rx_chan);
};
void log_set_hooks(const log_hooks_t &hooks);

// Start-up options the logger follows: syslog copies of lines ("-bg", "-log").
extern bool background_mode, log_to_syslog;
// The server process refuses a plain exit() from here on (tests do not call it).
void log_forbid_exit();
