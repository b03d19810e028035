/*
 * Measures uptime as monotonic nanoseconds since a start record, and turns wall-clock time into
 * calendar fields and text. The first uptime reading fills the record through timer_init, and the
 * second, millisecond and microsecond counters all derive from since_start_ns. The 32-bit counters
 * wrap, so intervals are taken by unsigned subtraction. The calendar helpers start from utc_time,
 * and local time adds the two global offsets once both are known.
 */
#include "support/timer.h"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <sys/stat.h>

#include "support/process.h"
#include "support/log.h"

int utc_offset = -1, dst_offset = -1;

namespace {
struct timer_start_t {
    bool init;
    u32 start_sec;
    time_t start_utc;
    time_t exe_mtime;
};
timer_start_t tstart;
std::atomic<bool> tstart_done;
std::mutex tstart_mutex;
thread_local bool tstart_busy;
s64 test_offset_ns;
const char *exe_path_test;

// The first caller fills the start record. A failed stat is fatal, and the fatal path's
// log line reads the uptime again: that call finds the record marked done (or, from the
// same thread, in progress) and goes on instead of waiting for itself.
void timer_init() {
    // The acquire load pairs with the release store below, so a caller that sees the flag set also
    // sees the filled record without taking the mutex.
    if (tstart_done.load(std::memory_order_acquire) || tstart_busy) return;
    bool stat_failed = false;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(tstart_mutex);
        // Another thread may have filled the record while this one waited for the mutex.
        if (tstart_done.load(std::memory_order_relaxed)) return;
        tstart_busy = true;
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        tstart.start_sec = (u32) ts.tv_sec;
        tstart.start_utc = time(nullptr);
        struct stat st;
        // argv[0] may be a bare name found through PATH; the kernel's link always resolves.
        const char *exe = "/proc/self/exe";
        // A test path wins, then argv[0] if it can be examined, then the kernel's link.
        if (exe_path_test) exe = exe_path_test;
        else if (main_argv && main_argv[0] && stat(main_argv[0], &st) == 0) exe = main_argv[0];
        if (stat(exe, &st) < 0) {
            stat_failed = true;
            err = errno;
            tstart.exe_mtime = 0;
        } else {
            tstart.exe_mtime = st.st_mtime;
        }
        tstart.init = true;
        tstart_done.store(true, std::memory_order_release);
        tstart_busy = false;
    }
    // The fatal call comes after the mutex is released, with the errno of the failed stat carried
    // across.
    if (stat_failed) {
        errno = err;
        sys_panic("stat norva server");
    }
}
// Nanoseconds since start.
s64 since_start_ns() {
    timer_init();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Only whole seconds of the start are kept: a start at 100.7 s makes the first reading about
    // 0.7 s, not 0.
    return ((s64) ts.tv_sec - (s64) tstart.start_sec) * 1000000000LL + ts.tv_nsec + test_offset_ns;
}
}  // namespace

void timer_test_offset_ms(s64 offset) { test_offset_ns = offset * 1000000LL; }

void timer_test_restart(const char *exe_path) {
    std::lock_guard<std::mutex> g(tstart_mutex);
    exe_path_test = exe_path;
    tstart = {};
    tstart_done.store(false);
}

u32 timer_sec() { return (u32) (since_start_ns() / 1000000000LL); }
u32 timer_ms() {
    // Wraps after 2^32 ms, about 49.7 days. For 1234567890 ns the result is 1000 + 234 = 1234.
    s64 ns = since_start_ns();
    return (u32) ((u64) (ns / 1000000000LL) * 1000 + (u64) (ns % 1000000000LL) / 1000000);
}
// The low 32 bits only, so this wraps about every 71.6 minutes.
u32 timer_us() { return (u32) timer_us64(); }
u64 timer_us64() { return (u64) since_start_ns() / 1000; }
time_t timer_exe_mtime() { timer_init(); return tstart.exe_mtime; }
time_t timer_server_start_utc() { timer_init(); return tstart.start_utc; }
u32 timer_server_start_sec() { timer_init(); return tstart.start_sec; }

u64 timer_epoch_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (u64) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

u32 timer_epoch2018_sec() {
    static time_t epoch2018 = [] {
        struct tm tm = {};
        // tm_year counts from 1900 and tm_mon from 0, so this is 1 January 2018, UTC.
        tm.tm_year = 118; tm.tm_mon = 0; tm.tm_mday = 1;
        return timegm(&tm);
    }();
    return (u32) (utc_time() - epoch2018);
}

u32 time_diff(u32 a, u32 b) { return a - b; }
u64 time_diff_u64(u32 a, u32 b) { return (u64) (u32) (a - b); }
u64 time_diff48(u64 a, u64 b) {
    // For 48-bit counters that wrapped at most once: a = 5 and b = 2^48 - 3 give 8.
    return (a >= b) ? a - b : a - b + (1ULL << 48);
}

time_t utc_time() { return time(nullptr); }

struct tm *utc_hms(int *h, int *m, int *s) {
    // The result stays valid until the same thread calls again.
    static thread_local struct tm tm;
    time_t t = utc_time();
    gmtime_r(&t, &tm);
    if (h) *h = tm.tm_hour;
    if (m) *m = tm.tm_min;
    if (s) *s = tm.tm_sec;
    return &tm;
}

void utc_ymd(int *year, int *month, int *mday, int *wday, int *yday) {
    struct tm tm;
    time_t t = utc_time();
    gmtime_r(&t, &tm);
    // The year stays as years since 1900, while the month becomes 1 to 12.
    if (year) *year = tm.tm_year;
    if (month) *month = tm.tm_mon + 1;
    if (mday) *mday = tm.tm_mday;
    if (wday) *wday = tm.tm_wday;
    if (yday) *yday = tm.tm_yday;
}

time_t local_time(bool *is_local) {
    time_t t = utc_time();
    // Either offset still at -1 leaves the time in UTC, and is_local tells the caller so.
    bool known = utc_offset != -1 && dst_offset != -1;
    if (known) t += utc_offset + dst_offset;
    if (is_local) *is_local = known;
    return t;
}

bool local_hms(int *h, int *m, int *s) {
    bool is_local;
    time_t t = local_time(&is_local);
    time_hms(t, h, m, s);
    return is_local;
}

void time_hms(time_t t, int *h, int *m, int *s) {
    struct tm tm;
    gmtime_r(&t, &tm);
    if (h) *h = tm.tm_hour;
    if (m) *m = tm.tm_min;
    if (s) *s = tm.tm_sec;
}

char *time_str(const time_t *t, char *buf) {
    struct tm tm;
    gmtime_r(t, &tm);
    char tmp[32];
    asctime_r(&tm, tmp);
    tmp[24] = '\0';  // asctime ends in "\n"
    memcpy(buf, tmp, 25);
    return buf;
}

char *utc_time_str(char *buf) {
    time_t t = utc_time();
    return time_str(&t, buf);
}

void spin_ms(u32 n) {
    u32 t0 = timer_ms();
    // Unsigned subtraction survives the wrap: from 4294967290 to 4 is 10 ms. The loop keeps the
    // CPU busy throughout.
    while ((u32) (timer_ms() - t0) < n) {}
}

void spin_us(u32 n) {
    u32 t0 = timer_us();
    while ((u32) (timer_us() - t0) < n) {}
}

void sleep_us(u64 n) {
    struct timespec ts;
    ts.tv_sec = (time_t) (n / 1000000);
    // nanosleep needs the nanoseconds below one second: 2500000 us becomes 2 s and 500000000 ns. A
    // signal may end the sleep early, which is accepted.
    ts.tv_nsec = (long) ((n % 1000000) * 1000);
    if (nanosleep(&ts, nullptr) < 0 && errno != EINTR) sys_panic("nanosleep");
}
