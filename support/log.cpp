/*
 * Builds log lines under the Print lock and sends each finished one to standard output, syslog,
 * the saved lines and the admin console, as its flags ask. The printf-style wrappers take the lock
 * and call ll_printf, which collects fragments until a newline, adds a prefix and hands the line
 * on. Fatal errors use the same path when the thread does not hold the lock, and plain output when
 * it does, then end the process. log_save_init must run before the first line, because it creates
 * the lock and the saved-line slots.
 */
#include "support/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <syslog.h>
#include <unistd.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "support/kstr.h"
#include "support/process.h"
#include "support/task.h"
#include "support/timer.h"

log_save_t *log_save_p;

namespace {
log_save_t log_save_rec;
char *log_save_block;
lock_t print_lock;
// Per thread, so a thread can ask about itself without taking the lock.
thread_local bool print_held;

// The line being built; a text without a newline stays pending until a later call ends it.
char *line_buf;
int line_pos;
bool line_pending;
bool raw_no_nl;  // last raw output did not end in a newline

// Console text that has no newline yet; it goes out in front of the next piece sent.
char admin_held[N_LOG_LINE];

thread_local char dst_static[N_DST_STATIC][N_DST_STATIC_BUF];

// A task cancelled by TaskRemove inside a log call (the write to standard output is a
// cancellation point) would leave the Print lock held for good, so no cancellation
// happens while it is held.
struct print_locked {
    int cancel_state;
    print_locked() {
        // Cancellation goes off before the lock is taken and comes back only after it is released,
        // so no gap is left at either end.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        lock_enter(&print_lock);
        print_held = true;
    }
    ~print_locked() {
        print_held = false;
        lock_leave(&print_lock);
        pthread_setcancelstate(cancel_state, nullptr);
    }
};

// Registered by the connection layer (rx/log_hooks.cpp): the receiver part of each line's
// prefix, where the admin console is, and how text reaches it.
log_hooks_t hooks;
log_admin_sink_t admin_sink;

// At 93784.25 seconds of uptime this writes "1d:02:03:04.250 ". The extra "0" pads seconds below
// 10, which %.3f alone would not.
void build_prefix(char *out, size_t size, conn_t *conn) {
    u32 secs = timer_sec();
    u32 ms = timer_ms();
    int days = (int) (secs / 86400);
    int n = 0;
    if (days > 0) n += snprintf(out + n, size - n, "%dd:", days);
    double s = (double) (ms % 60000) / 1000.0;
    n += snprintf(out + n, size - n, "%02d:%02d:%s%.3f ", (int) ((secs / 3600) % 24), (int) ((secs / 60) % 60),
                  s < 10 ? "0" : "", s);
    if (hooks.line_prefix) hooks.line_prefix(out + n, size - n, conn);
}

void save_line(const char *date, const char *prefix, char marker, const char *line) {
    log_save_t *ls = &log_save_rec;
    char *slot;
    if (ls->idx < N_LOG_SAVE) {
        slot = ls->arr[ls->idx++];
    } else {
        // The first 128 lines are kept and the rest scroll. Once full, the slot at 128 is reused:
        // the 127 pointers after it move down one and it goes last. Only pointers move, not text.
        ls->not_shown++;
        slot = ls->arr[N_LOG_SAVE_HALF];
        memmove(&ls->arr[N_LOG_SAVE_HALF], &ls->arr[N_LOG_SAVE_HALF + 1],
                (N_LOG_SAVE - N_LOG_SAVE_HALF - 1) * sizeof(char *));
        ls->arr[N_LOG_SAVE - 1] = slot;
    }
    snprintf(slot, N_LOG_MSG_LEN, "%s %s %c %s", date, prefix, marker, line);
    if (strlen(slot) > N_LOG_MSG_LEN - 3) {
        // A line cut to fit has lost its newline, so one is put back before the final zero.
        slot[N_LOG_MSG_LEN - 2] = '\n';
        slot[N_LOG_MSG_LEN - 1] = '\0';
    }
}

// Splits the text at each CR or LF and sends every non-empty piece with its own end character. It
// runs under the Print lock, so the hooks and the sink must not log. Without a connection or a
// sink the text is dropped, and pieces after the 32nd are not sent.
void admin_deliver(u4_t flags, const char *line) {
    conn_t *c = hooks.admin_conn ? hooks.admin_conn() : nullptr;
    log_admin_sink_t sink = admin_sink ? admin_sink : hooks.admin_send;
    if (!c || !sink) return;

    struct piece_t { const char *p; int len; char end; };
    piece_t pieces[32];
    int np = 0;
    const char *s = line;
    while (*s && np < 32) {
        const char *e = s;
        while (*e && *e != '\r' && *e != '\n') e++;
        if (e > s) pieces[np++] = {s, (int) (e - s), *e};
        if (!*e) break;
        s = e + 1;
    }
    // A clear discards what was held back; the form feed leads the next text sent.
    if (flags & LL_CLEAR) snprintf(admin_held, sizeof(admin_held), "\f");
    for (int i = 0; i < np; i++) {
        piece_t &pc = pieces[i];
        if (pc.end == '\0') {  // unfinished tail: shown in front of the next console text
            size_t hl = strlen(admin_held);
            snprintf(admin_held + hl, sizeof(admin_held) - hl, "%.*s", pc.len, pc.p);
            break;
        }
        const char *lead = "";
        // A leading newline makes an empty piece, which the split skips; this puts it back, so
        // "\nhi\n" arrives whole.
        if (i == 0 && (line[0] == '\n' || line[0] == '\r')) lead = line[0] == '\n' ? "\n" : "\r";
        char text[N_LOG_LINE * 2 + 4];
        snprintf(text, sizeof(text), "%s%s%.*s%c", admin_held, lead, pc.len, pc.p, pc.end);
        admin_held[0] = '\0';
        sink(c, text);
    }
}

bool forbid_exit;
// Runs from exit() or a return from main. norva_exit ends with _exit, which skips such handlers.
void exit_trap() {
    if (forbid_exit) panic("don't use exit() -- use norva_exit() instead");
}
}  // namespace

void log_forbid_exit() {
    forbid_exit = true;
    atexit(exit_trap);
}

bool log_print_held() { return print_held; }

log_admin_sink_t log_set_admin_sink(log_admin_sink_t sink) {
    // Gives the sink in effect, so a caller can put it back later.
    log_admin_sink_t old = admin_sink ? admin_sink : hooks.admin_send;
    admin_sink = sink;
    return old;
}

void log_set_hooks(const log_hooks_t &h) { hooks = h; }

bool background_mode = true, log_to_syslog;

// A forked child is a copy taken at one instant: were another task inside a log call
// then, the child's Print lock would stay locked for good. Holding it across the fork
// gives the child a free copy. (The C library resets its own stream locks in the child.)
static thread_local bool fork_took_print;
static void fork_prepare() {
    // A thread that forks from inside a log call already holds the lock and must not take it
    // twice. The flag tells fork_after, in parent and child, whether there is anything to release.
    fork_took_print = !print_held;
    if (fork_took_print) lock_enter(&print_lock);
}
static void fork_after() {
    if (fork_took_print) lock_leave(&print_lock);
}

// May be called again to empty the saved lines; the lock and the fork handlers are made only once.
void log_save_init() {
    static bool lock_made;
    if (!lock_made) {
        // The pool's fork handler first: handlers that prepare a fork run last-registered
        // first, so the Print lock is always taken before the pool's.
        kstr_init();
        lock_init(&print_lock, "Print");
        pthread_atfork(fork_prepare, fork_after, fork_after);
        lock_made = true;
    }
    if (!log_save_block) log_save_block = (char *) calloc(N_LOG_SAVE, N_LOG_MSG_LEN);
    memset(log_save_block, 0, N_LOG_SAVE * N_LOG_MSG_LEN);
    // Puts the pointers back in order, since save_line rotates them.
    for (int i = 0; i < N_LOG_SAVE; i++) log_save_rec.arr[i] = log_save_block + i * N_LOG_MSG_LEN;
    log_save_rec.idx = 0;
    log_save_rec.not_shown = 0;
    log_save_rec.magic = LOG_SAVE_MAGIC;
    log_save_rec.init = true;
    log_save_p = &log_save_rec;
    admin_held[0] = '\0';
}

void log_save_clear() {
    print_locked g;
    // The old text stays in its slots but is no longer counted, and gets overwritten.
    log_save_rec.idx = 0;
    log_save_rec.not_shown = 0;
}

void log_test_reset() {
    // Drops an unfinished line, so it cannot run into the next test's first one.
    free(line_buf);
    line_buf = nullptr;
    line_pending = false;
    line_pos = 0;
    raw_no_nl = false;
    log_save_init();
}

// A line is one line: control characters within it (a client's "%0a" among them) are
// shown escaped, so that no text can forge lines of its own. The final newline stays.
// Returns line itself when it holds none, else a new buffer.
static char *escape_controls(char *line, bool ends_nl) {
    size_t len = strlen(line), body = ends_nl ? len - 1 : len, extra = 0;
    for (size_t i = 0; i < body; i++) {
        u1_t ch = (u1_t) line[i];
        // One byte becomes four, as in "\x0a", hence 3 extra. Tabs pass unchanged.
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) extra += 3;
    }
    if (!extra) return line;
    char *out = (char *) malloc(len + extra + 1);
    if (!out) {
        // Without memory for a copy, the characters are replaced in place, which needs no extra
        // room.
        for (size_t i = 0; i < body; i++)
            if (((u1_t) line[i] < 0x20 && line[i] != '\t') || line[i] == 0x7f) line[i] = '?';
        return line;
    }
    char *o = out;
    for (size_t i = 0; i < body; i++) {
        u1_t ch = (u1_t) line[i];
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
            o += sprintf(o, "\\x%02x", ch);
        else
            *o++ = (char) ch;
    }
    if (ends_nl) *o++ = '\n';
    *o = '\0';
    return out;
}

void ll_printf(u4_t flags, conn_t *conn, const char *fmt, va_list ap) {
    // Raw text gets no prefix, is not saved and leaves a pending line untouched.
    if (flags & LL_RAW) {
        char *s = nullptr;
        if (vasprintf(&s, fmt, ap) < 0) return;
        fprintf(stdout, "%s%s", raw_no_nl ? "\n" : "", s);
        raw_no_nl = false;
        free(s);
        return;
    }
    if (!line_pending) {
        line_buf = (char *) malloc(N_LOG_LINE);
        // panic does not return, so the guard's destructor would never run. Releasing by hand lets
        // panic log normally and print a backtrace.
        if (!line_buf) { print_held = false; lock_leave(&print_lock); panic("log malloc"); }
        line_pos = 0;
        line_buf[0] = '\0';
    }
    int left = N_LOG_LINE - line_pos;
    int n = vsnprintf(line_buf + line_pos, left, fmt, ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length it wanted. With 24 bytes left and 30 wanted, the text is cut
    // and the position stops at 1023, on the final zero.
    line_pos = (n >= left) ? N_LOG_LINE - 1 : line_pos + n;
    bool full = line_pos >= N_LOG_LINE - 1;
    bool ends_nl = line_pos > 0 && line_buf[line_pos - 1] == '\n';
    // The pending line is shared by all tasks, and the call that ends it decides the flags and
    // connection for the whole. A full line goes out without a newline. Admin text never waits
    // here, because admin_deliver keeps its own unfinished tail.
    if (!ends_nl && !full && !(flags & LL_ADMIN)) {
        line_pending = true;
        return;
    }
    line_pending = false;
    char *line = line_buf;

    if ((flags & (LL_STDOUT | LL_SYSLOG)) && !(background_mode && strcmp(line, "\n") == 0)) {
        for (char *p = line; *p; p++)
            if ((u1_t) *p >= 0x80) *p = '?';
        line = escape_controls(line, ends_nl);
        char prefix[128];
        build_prefix(prefix, sizeof(prefix), conn);
        char marker = ' ';
        if (flags & LL_SYSLOG) {
            if (background_mode || log_to_syslog) syslog(LOG_INFO, "%s %s", prefix, line);
            marker = 'L';
        }
        char date[32];
        utc_time_str(date);
        date[19] = '\0';
        // Starts a new line first if plain_printf left the last one open.
        fprintf(stdout, "%s%s %s %c %s", raw_no_nl ? "\n" : "", date, prefix, marker, line);
        if (!ends_nl) fputc('\n', stdout);
        raw_no_nl = false;
        // Checked before save_line writes through the slot pointers. The lock is held here, so the
        // message goes out through plain_printf.
        if (log_save_rec.magic != LOG_SAVE_MAGIC || !log_save_rec.init) {
            plain_printf("ll_printf log_save CORRUPTION\n");
            norva_exit(-1);
        }
        save_line(date, prefix, marker, line);
    }
    // Text that was also printed arrives escaped and so as one line; text for the console alone
    // keeps its inner newlines and is split there.
    if (flags & LL_ADMIN) admin_deliver(flags, line);
    // escape_controls may have returned a second buffer; both are freed.
    if (line != line_buf) free(line);
    free(line_buf);
    line_buf = nullptr;
}

// The inner braces release the lock before pthread_testcancel, where the task may end.
#define LOG_WRAP(flags, conn) \
    do { \
        va_list ap; \
        va_start(ap, fmt); \
        { print_locked pl; ll_printf((flags), (conn), fmt, ap); } \
        va_end(ap); \
        pthread_testcancel(); /* a removal asked for while the lock was held */ \
    } while (0)

void log_printf(const char *fmt, ...) { LOG_WRAP(LL_STDOUT, nullptr); }
void log_printf_flags(u4_t flags, const char *fmt, ...) { LOG_WRAP(flags, nullptr); }
void conn_printf(conn_t *conn, const char *fmt, ...) { LOG_WRAP(LL_STDOUT, conn); }
void conn_printf_flags(conn_t *conn, u4_t flags, const char *fmt, ...) { LOG_WRAP(flags, conn); }
// LOG_WRAP evaluates this with the Print lock held, so the hook must not log.
static conn_t *chan_conn(int rx_chan) { return hooks.chan_conn ? hooks.chan_conn(rx_chan) : nullptr; }
void chan_printf(int rx_chan, const char *fmt, ...) { LOG_WRAP(LL_STDOUT, chan_conn(rx_chan)); }
void chan_printf_flags(int rx_chan, u4_t flags, const char *fmt, ...) { LOG_WRAP(flags, chan_conn(rx_chan)); }
void admin_printf(const char *fmt, ...) { LOG_WRAP(LL_ADMIN, nullptr); }
void admin_printf_clear(const char *fmt, ...) { LOG_WRAP(LL_ADMIN | LL_CLEAR, nullptr); }
void log_admin_printf(const char *fmt, ...) { LOG_WRAP(LL_SYSLOG | LL_ADMIN, nullptr); }
void log_admin_printf_clear(const char *fmt, ...) { LOG_WRAP(LL_SYSLOG | LL_ADMIN | LL_CLEAR, nullptr); }

// Takes no lock and adds no prefix, so it works inside the logger, but the text is not saved. It
// notes whether the output ended in a newline, for the next line to start cleanly.
void plain_printf(const char *fmt, ...) {
    char buf[N_LOG_LINE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    size_t n = strlen(buf);
    fputs(buf, stdout);
    if (n) raw_no_nl = buf[n - 1] != '\n';
}

static void log_or_plain(const char *text) {
    if (print_held)
        plain_printf("%s\n", text);
    else
        log_printf("%s\n", text);
}

void _panic(const char *msg, bool dump, const char *file, int line) {
    char text[N_LOG_LINE];
    snprintf(text, sizeof(text), "%s: \"%s\" (%s, line %d)", dump ? "DUMP" : "PANIC", msg, file, line);
    if (background_mode || log_to_syslog) syslog(LOG_ERR, "%s\n", text);
    // A panic can come before start-up has made the lock and the slots, and logging needs both.
    if (!log_save_rec.init) log_save_init();
    log_or_plain(text);
    // The backtrace logs each frame, so it is skipped when this thread holds the lock.
    if (!print_held) print_backtrace("panic");
    // abort() need not flush standard output, so this comes first.
    fflush(stdout);
    if (dump) abort();
    norva_exit(-1);
}

// Never touches the Print lock, the saved lines or the backtrace, for places where taking a lock
// could hang.
void _panic_unlocked(const char *msg, bool dump, const char *file, int line) {
    char text[N_LOG_LINE];
    snprintf(text, sizeof(text), "%s: \"%s\" (%s, line %d)", dump ? "DUMP" : "PANIC", msg, file, line);
    if (background_mode || log_to_syslog) syslog(LOG_ERR, "%s\n", text);
    plain_printf("%s\n", text);
    fflush(stdout);
    if (dump) abort();
    norva_exit(-1);
}

void _sys_panic(const char *msg, const char *file, int line) {
    // Saved first, because later calls may change errno.
    int err = errno;
    const char *etext = strerror(err);
    char text[N_LOG_LINE];
    snprintf(text, sizeof(text), "SYS_PANIC: \"%s\" %s (%s, line %d)", msg, etext, file, line);
    if (background_mode || log_to_syslog) {
        // %m prints the current errno, so the saved value is put back just before.
        errno = err;
        syslog(LOG_ERR, "%s %m\n", text);
    }
    if (!log_save_rec.init) log_save_init();
    if (print_held)
        plain_printf("%s %s\n", text, etext);
    else
        log_printf("%s %s\n", text, etext);
    if (!print_held) print_backtrace("sys_panic");
    norva_exit(-1);
}

void _check_failed(const char *expr, const char *file, int line) {
    char text[N_LOG_LINE];
    snprintf(text, sizeof(text), "check failed: \"%s\" %s line %d", expr, file, line);
    if (!log_save_rec.init) log_save_init();
    log_or_plain(text);
    // Ends the process, so code after a check can rely on its condition.
    _panic("check", false, file, line);
}

int norva_exit_pause_ms = 1000;

void norva_exit(int status) {
    // _exit does not flush stdio buffers, and the flush must precede the pause for a reader to get
    // the text in time.
    fflush(stdout);
    fflush(stderr);
    if (norva_exit_pause_ms > 0) spin_ms((u32) norva_exit_pause_ms);
    closelog();
    _exit(status);
}

void print_backtrace(const char *title) {
    log_printf("%s:\n", title);
    unw_context_t ctx;
    unw_cursor_t cur;
    if (unw_getcontext(&ctx) != 0 || unw_init_local(&cur, &ctx) != 0) return;
    unw_word_t prev_pc = 0;
    for (int frame = 1; frame < 64; frame++) {
        unw_word_t pc = 0, sp = 0, off = 0;
        unw_get_reg(&cur, UNW_REG_IP, &pc);
        unw_get_reg(&cur, UNW_REG_SP, &sp);
        // An unchanged address means the unwinder is stuck; direct recursion from one call site
        // ends the trace too.
        if (frame > 1 && pc == prev_pc) break;
        prev_pc = pc;
        char name[256];
        const char *shown = "<unknown>";
        char *demangled = nullptr;
        if (unw_get_proc_name(&cur, name, sizeof(name), &off) == 0) {
            int st = 0;
            // Fails for plain C names, which are then shown as they are.
            demangled = abi::__cxa_demangle(name, nullptr, nullptr, &st);
            shown = (st == 0 && demangled) ? demangled : name;
        }
        log_printf("#%-2d 0x%016lx sp=0x%016lx %.256s + 0x%lx\n", frame, (unsigned long) pc, (unsigned long) sp, shown,
                   (unsigned long) off);
        free(demangled);
        if (unw_step(&cur) <= 0) break;
    }
}

// Separate slots let one expression hold several results. Each lasts until the same thread reuses
// the slot; slot 0 is shared with static_sprintf.
char *static_sprintf_n(int which, const char *fmt, ...) {
    check(which < N_DST_STATIC);
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dst_static[which], N_DST_STATIC_BUF, fmt, ap);
    va_end(ap);
    return dst_static[which];
}

char *static_sprintf(const char *fmt, ...) {
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dst_static[0], N_DST_STATIC_BUF, fmt, ap);
    va_end(ap);
    return dst_static[0];
}

char *asprintf_str(const char *fmt, ...) {
    char *s = nullptr;
    va_list ap;
    va_start(ap, fmt);
    // After a failure the pointer is undefined, so it is made null. Otherwise the caller frees the
    // result.
    if (vasprintf(&s, fmt, ap) < 0) s = nullptr;
    va_end(ap);
    return s;
}

bool log_rate_t::due() {
    std::lock_guard<std::mutex> g(mu_);
    u32 t = timer_ms();
    if (tokens_ < 0) tokens_ = burst_;
    else tokens_ = MIN((double) burst_, tokens_ + (double) (u32) (t - at_ms_) * per_s_ / 1000.0);
    at_ms_ = t;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    held_++;
    return false;
}

// Call it once for a line that due() let through: reading clears the count. The text sits in the
// object and is overwritten by the next non-zero count.
const char *log_rate_t::more() {
    std::lock_guard<std::mutex> g(mu_);
    u32 n = held_;
    held_ = 0;
    if (!n) return "";
    snprintf(buf_, sizeof buf_, " (%u more)", n);
    return buf_;
}
