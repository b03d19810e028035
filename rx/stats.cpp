/*
 * Once a second a pass over the receiver channels settles whether a connection is a program and
 * which channel the CAT port follows; each tenth pass applies the time limits and takes CPU,
 * temperature and traffic readings. The stream tasks add to atomic counters, which the tick
 * empties into rates. The tick leaves its JSON members and rates under stats_json_mu, and
 * stats_upd_json combines them with live receiver and GPS values when a client asks. Connections
 * are ended by setting flags such as killed and kick_limit, on which the stream tasks close
 * themselves.
 */
#include "rx/stats.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/mqtt.h"
#include "net/services.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "zynq/clock.h"
#include "zynq/gps.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "rx/wf/snr.h"
#include "support/board.h"
#include "support/child.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/utils.h"
#include "rx/served.h"
#include "web/web.h"

// Members without the enclosing braces, so that stats_upd_json can open the object, put these
// first and carry on with its own.
std::string stats_json;
// Written by the statistics task, read by every stream task: a string is no byte flag.
static std::mutex stats_json_mu;
int stats_users;

u32 (*stats_clock_sec)() = timer_sec;
u64 (*stats_clock_us)() = timer_us64;
void (*stats_sleep_us)(u64 usec) = [](u64 usec) { TaskSleep("stat_task", usec); };

std::atomic<u32> audio_bytes[N_CHANS_MAX + 1], wf_bytes[N_CHANS_MAX + 1], wf_frames[N_CHANS_MAX + 1];
double audio_kbps[N_CHANS_MAX + 1], wf_kbps[N_CHANS_MAX + 1], wf_fps[N_CHANS_MAX + 1], http_kbps;

int cat_fd = -1, cat_chan = -1, cat_task_id = -1;
int cat_freq, cat_freq_sent;

namespace {

// One core's counters at the previous tick. While valid is false there is nothing to subtract
// from, so the first reading is stored without giving a load.
struct cpu_prev_t {
    bool valid;
    long user, sys, idle;
};
cpu_prev_t cpu_prev[4];
u32 cpu_prev_ms;
int cpu_user[4], cpu_sys[4], cpu_idle[4], cpu_n;
double temp_scale = 0, temp_offset = 0, temp_c = 0, cpu_mhz = 0;
bool temp_read_once;
// -1 means no tick yet: the first tick then logs no user count for the hour but does run the
// minute's work.
int last_hour = -1, last_min = -1;
u64 http_bytes_prev;

// Under conn_lock: the owner's record may be torn down and given to a new client at any
// moment by another task.
bool owner_of(int ch, conn_t **out) {
    rx_chan_t &rc = rx_channels[ch];
    conn_t *c = rc.conn;
    if (!rc.busy || !c || !c->valid) return false;
    *out = c;
    return true;
}

// A missing setting or -1 means as many as there are receiver channels.
int limit_of(const char *id) {
    bool err = false;
    int n = cfg_int(cfg, id, &err);
    if (err || n == -1) n = rx_chans;
    return n;
}

// On failure *v keeps what it held, so a reading that fails for one tick leaves the caller's last
// value standing.
bool read_number(const char *path, double *v) {
    FILE *f = fopen(board_path(path).c_str(), "r");
    if (!f) return false;
    bool ok = fscanf(f, "%lf", v) == 1;
    fclose(f);
    return ok;
}

bool has_delimiter(const char *s) { return s && strpbrk(s, "-_.`,/+~"); }

// Runs once per connection, from decide_program. The comparison is n > limit, so a limit of 2 lets
// a count of 2 pass and refuses at 3. A refusal sends the reason first and then sets killed, which
// makes the stream task close.
void program_limits(conn_t *c) {
    int limit = limit_of("ext_api_nchans");
    int n = rx_conn_count(CONN_COUNT_API, 0, nullptr);
    if (n > limit) {
        log_printf("API: ext_api_users=%d >? ext_api_ch=%d %s\n", n, limit, "T(DENY)");
        log_printf("API: non-Norva app was denied connection: %d/%d %s \"%s\"\n", n, limit, c->remote_ip,
                   c->ident_user ? c->ident_user : "");
        send_msg(c, false, "MSG too_busy=%d", limit);
        c->killed = 1;
        return;
    }
    log_printf("API: ext_api_users=%d >? ext_api_ch=%d %s\n", n, limit, "F(OKAY)");
    double f_kHz = c->freq_hz / 1000.0 + freq_offset;
    // Rounding down makes the test cover a whole kHz: 175.000 to 175.999 all give 175.
    int fk = (int) floor(f_kHz);
    bool freq_trig = fk == 175 || fk == 58;
    bool delim = has_delimiter(c->ident_user);
    bool trig = c->type == STREAM_WATERFALL && freq_trig && c->zoom == 8;
    log_printf("API: TRIG=%d %s(%d) f_kHz=%.3f freq_trig=%d hasDelimiter=%d z=%d\n", trig, rx_conn_type_name(c),
               c->type, f_kHz, freq_trig, delim, c->zoom);
    if (trig) {
        log_printf("API: non-Norva app fingerprint was denied connection\n");
        send_msg(c, false, "MSG too_busy=%d", limit);
        c->killed = 1;
        return;
    }
    // Compares the first 12 characters, so an identity that continues after the prefix falls under
    // this second limit too.
    if (c->ident_user && strncmp(c->ident_user, "TDoA_service", 12) == 0) {
        int tl = limit_of("tdoa_nchans");
        int tn = rx_conn_count(CONN_COUNT_TDOA, 0, nullptr);
        if (tn > tl) {
            log_printf("TDoA_service tdoa_users=%d >? tdoa_ch=%d %s\n", tn, tl, "T(DENY)");
            send_msg(c, false, "MSG too_busy=%d", tl);
            c->killed = 1;
        } else {
            log_printf("TDoA_service tdoa_users=%d >? tdoa_ch=%d %s\n", tn, tl, "F(OKAY)");
        }
    }
}

// Gives its verdict once: api_decided is set before program_limits runs, so neither the log lines
// nor a refusal repeat every second.
void decide_program(conn_t *c, u32 now) {
    if (c->api_decided) return;
    bool stream = c->type == STREAM_SOUND || c->type == STREAM_WATERFALL;
    if (c->is_local || c->internal_conn || !c->auth || !stream) {
        c->api_decided = 1;
        return;
    }
    // The web requests are counted at an age of 10 s at the earliest, which gives a browser time
    // to fetch the page's files; more than 2 served marks it as one.
    if (now - c->arrival <= 9) return;
    int served = web_served_total(c);
    web_served_clear(c);
    c->api_decided = 1;
    if (served > 2) {
        log_printf("API: decided connection is OKAY (%d) %s\n", served, c->browser ? c->browser : "");
    } else {
        c->api_client = 1;
        log_printf("API: decided connection is non-Norva app (%d) %s\n", served, c->browser ? c->browser : "");
    }
    if (c->api_client && !c->killed) program_limits(c);
}

// Called under conn_lock for each owned channel at every tick. An unchanged frequency, mode and
// zoom count as inactivity; a change of one of them restarts that clock.
void user_tick(conn_t *c, u32 now, bool print) {
    bool same = c->freq_hz == c->last_freq && c->mode == c->last_mode && c->zoom == c->last_zoom;
    if (same) {
        if (inactivity_timeout_mins && !c->tlimit_exempt) {
            // 0 stands for a clock not yet started. With a limit of 5 minutes the test is age >
            // 300 s, so at 10 s ticks it trips at 310 s.
            if (c->inactivity_start == 0) {
                c->inactivity_start = now;
            } else if (now - c->inactivity_start > (u32) inactivity_timeout_mins * 60) {
                log_printf("TLIMIT-INACTIVE for %s\n", c->remote_ip);
                send_msg(c, false, "MSG inactivity_timeout=%d", inactivity_timeout_mins);
                c->kick_limit = 1;
            }
        }
    } else {
        if (print || c->last_change) rx_conn_user_log(c, USER_LOG_PERIODIC);
        c->inactivity_start = c->last_change = now;
        c->last_freq = c->freq_hz;
        c->last_mode = c->mode;
        c->last_zoom = c->zoom;
    }

    if (ip_limit_mins && !c->tlimit_exempt && !c->ip_limit_hit) {
        // The 10 is the tick's period in seconds and has to follow it if stats_loop's divisor
        // changes. A limit of 60 minutes is reached at 3600 s; ip_limit_hit then stops both the
        // counting and the message.
        int secs = cfg_ipl_add(c->remote_ip, 10);
        if (secs >= ip_limit_mins * 60) {
            log_printf("TLIMIT-IP connected 24hr LIMIT REACHED cur:%d >= lim:%d for %s\n", secs / 60, ip_limit_mins,
                       c->remote_ip);
            send_msg_encoded(c, "MSG", "ip_limit", "%d,%s", ip_limit_mins, c->remote_ip);
            c->kick_limit = c->ip_limit_hit = 1;
        }
    }

    u32 age = now - c->arrival;
    // Tried again at the next tick while the task table has no slot to spare.
    if (!c->geo && !c->geoloc_started && age > 10 && !c->internal_conn && rx_task_slot_free()) {
        // Set before the task exists, so that the next tick does not start a second lookup for the
        // same connection.
        c->geoloc_started = 1;
        create_task(rx_geoloc_task, "geoloc_task", c, 30, 0, 0);
    }

    // Authenticated, yet neither stream has begun. As ticks are 10 s apart, this falls about 20 to
    // 29 s after arrival.
    if (c->auth && !c->snd_started && !c->wf_started && age > 19 && !c->killed) {
        bool show_ip = !c->isUserIP;
        log_printf("\"%s\"%s%s%s%s incomplete connection kicked\n", c->ident_user ? c->ident_user : "(no identity)",
                   show_ip ? " " : "", show_ip ? c->remote_ip : "", c->geo ? " " : "", c->geo ? c->geo : "");
        c->killed = 1;
    }
}

// Turns the growth of the kernel's per-core counters into percent. They advance 100 times a
// second, so counts per second are percent: 500 counts in 10000 ms give 50.
void cpu_tick() {
    FILE *f = fopen(board_path("/proc/stat").c_str(), "r");
    u32 now_ms = (u32) (stats_clock_us() / 1000);
    // The millisecond clock wraps after about 49.7 days; the unsigned subtraction still gives the
    // right interval across the wrap.
    u32 dt = now_ms - cpu_prev_ms;
    if (f) {
        char line[256];
        int n = 0;
        while (fgets(line, sizeof(line), f) && n < 4) {
            int cpu;
            long user, sys, idle;
            // The summary line "cpu  4705 ..." scans as well, with 4705 taken for the core number;
            // cpu != n is what drops it. The skipped column is the nice time.
            if (sscanf(line, "cpu%d %ld %*d %ld %ld", &cpu, &user, &sys, &idle) != 4 || cpu != n) continue;
            cpu_prev_t &p = cpu_prev[n];
            if (p.valid && dt > 0) {
                cpu_user[n] = (int) lround((user - p.user) * 999.99994 / dt);
                cpu_sys[n] = (int) lround((sys - p.sys) * 999.99994 / dt);
                cpu_idle[n] = (int) lround((idle - p.idle) * 999.99994 / dt);
            }
            p = {true, user, sys, idle};
            n++;
        }
        fclose(f);
        if (n) cpu_n = n;
    }
    cpu_prev_ms = now_ms;

    if (!temp_read_once) {
        temp_read_once = true;
        read_number("/sys/bus/iio/devices/iio:device0/in_temp0_scale", &temp_scale);
        read_number("/sys/bus/iio/devices/iio:device0/in_temp0_offset", &temp_offset);
    }
    double raw;
    // Offset and scale give thousandths of a degree, and 10 degrees are then taken off. With
    // offset -2000 and scale 100, a raw 2500 gives 500 * 100 / 1000 - 10 = 40.
    if (read_number("/sys/bus/iio/devices/iio:device0/in_temp0_raw", &raw))
        temp_c = (raw + temp_offset) * temp_scale / 1000 - 10;
    double khz;
    if (read_number("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", &khz)) cpu_mhz = khz / 1000;
}

// The counts of the last 10 seconds as rates.
void traffic_tick() {
    int n = std::min(rx_chans, N_CHANS_MAX);
    // The loop includes slot n, which holds the total over the channels.
    for (int i = 0; i <= n; i++) {
        // Reading and clearing are one atomic step, so bytes added meanwhile fall into the next
        // tick instead of being lost. 250000 bytes in 10 s give 25 kB/s.
        audio_kbps[i] = audio_bytes[i].exchange(0, std::memory_order_relaxed) * 0.0001;
        wf_kbps[i] = wf_bytes[i].exchange(0, std::memory_order_relaxed) * 0.0001;
        wf_fps[i] = wf_frames[i].exchange(0, std::memory_order_relaxed) * 0.1;
    }
    // The web server's counter runs on and is not cleared here, hence the difference from the last
    // tick.
    u64 served = web_bytes_served.load(std::memory_order_relaxed);
    http_kbps = (served - http_bytes_prev) * 0.0001;
    http_bytes_prev = served;
}

// The 6-character locator of the GPS position (the last fix's; none before a fix).
std::string gps_locator() {
    char g[8] = {};
    latLon_t ll = {gps.lat, gps.lon};
    if (gps.fixes <= 0 || latLon_to_grid(&ll, g) != 0) return "";
    return std::string(g, 6);  // letters and digits: nothing to encode
}

// No values give an empty string, which leaves a valid "[]" in the JSON.
std::string join(const int *v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

}  // namespace

void stats_test_reset() {
    memset(cpu_prev, 0, sizeof(cpu_prev));
    memset(cpu_user, 0, sizeof(cpu_user));
    memset(cpu_sys, 0, sizeof(cpu_sys));
    memset(cpu_idle, 0, sizeof(cpu_idle));
    cpu_n = 0;
    cpu_prev_ms = 0;
    temp_scale = temp_offset = temp_c = cpu_mhz = 0;
    temp_read_once = false;
    last_hour = last_min = -1;
    for (int i = 0; i <= N_CHANS_MAX; i++) {
        audio_bytes[i] = wf_bytes[i] = wf_frames[i] = 0;
        audio_kbps[i] = wf_kbps[i] = wf_fps[i] = 0;
    }
    http_kbps = 0;
    // Starts from the present count, so the next tick does not report earlier traffic as one
    // burst.
    http_bytes_prev = web_bytes_served;
    {
        std::lock_guard<std::mutex> g(stats_json_mu);
        stats_json.clear();
    }
}

// Adds to the channel and to the total slot. An index equal to the total is refused, since
// counting there would mix a channel with the sum. Relaxed order is enough because no other data
// is published through the counters.
void stats_count_audio(int ch, u32 bytes) {
    int total = std::min(rx_chans, N_CHANS_MAX);
    if (ch < 0 || ch >= total) return;
    audio_bytes[ch].fetch_add(bytes, std::memory_order_relaxed);
    audio_bytes[total].fetch_add(bytes, std::memory_order_relaxed);
}

void stats_count_wf(int ch, u32 bytes) {
    int total = std::min(rx_chans, N_CHANS_MAX);
    if (ch < 0 || ch >= total) return;
    wf_bytes[ch].fetch_add(bytes, std::memory_order_relaxed);
    wf_bytes[total].fetch_add(bytes, std::memory_order_relaxed);
    wf_frames[ch].fetch_add(1, std::memory_order_relaxed);
    wf_frames[total].fetch_add(1, std::memory_order_relaxed);
}

// Takes conn_lock anew for each channel, so other tasks can get in between channels.
void stats_second() {
    u32 now = stats_clock_sec();
    for (int ch = 0; ch < rx_chans; ch++) {
        lock_guard_t g(&conn_lock);
        conn_t *c;
        if (!owner_of(ch, &c)) continue;
        if (cat_fd >= 0 && !c->internal_conn) {
            // The first owned channel with an external client is followed, and kept until it is no
            // longer busy.
            if (cat_chan == -1) cat_chan = ch;
            if (cat_chan == ch && c->freq_hz != cat_freq) {
                cat_freq = c->freq_hz;
                if (cat_task_id >= 0) TaskWakeup(cat_task_id);
            }
        }
        decide_program(c, now);
    }
    // Done after the loop, so a successor is picked on the next pass.
    if (cat_chan >= 0 && !rx_channels[cat_chan].busy) cat_chan = -1;
}

void stats_tick(bool print) {
    u32 now = stats_clock_sec();
    int users = 0;
    for (int ch = 0; ch < rx_chans; ch++) {
        lock_guard_t g(&conn_lock);
        conn_t *c;
        if (!owner_of(ch, &c)) continue;
        users++;
        user_tick(c, now, print);
    }
    stats_users = users;

    cpu_tick();
    char head[128];
    snprintf(head, sizeof(head), "\"ct\":%d,\"cf\":%f,\"cc\":%.0f,", (int) timer_sec(), cpu_mhz, temp_c);
    std::string members = std::string(head) + "\"cu\":[" + join(cpu_user, cpu_n) + "],\"cs\":[" +
                          join(cpu_sys, cpu_n) + "],\"ci\":[" + join(cpu_idle, cpu_n) + "]";
    {
        // The text is built before the lock is taken and merely swapped in, so readers wait
        // briefly; the old text is freed after the lock is released.
        std::lock_guard<std::mutex> g(stats_json_mu);
        stats_json.swap(members);
    }
    // The mean covers the first two cores, even when up to four are reported.
    double mean_user = cpu_n >= 2 ? (cpu_user[0] + cpu_user[1]) / 2.0 : cpu_n ? cpu_user[0] : 0;
    mqtt_publish_event("stat", "\"temp\":%.0f, \"cpu\": %.0f", temp_c, mean_user);
    {
        // The rates are read by the stream tasks' replies as well.
        std::lock_guard<std::mutex> g(stats_json_mu);
        traffic_tick();
    }

    int h = 0, m = 0, s = 0;
    local_hms(&h, &m, &s);
    if (h != last_hour) {
        if (print && last_hour != -1) log_printf("(%d %s)\n", users, users == 1 ? "user" : "users");
        last_hour = h;
    }
    if (m != last_min) {
        last_min = m;
        update_window_tick(m);
    }
    rx_autorun_restart_check();
}

// The mark moves on by exactly one second, so the time spent working does not add up to drift.
// After a pass of 2.5 s the next two start without a sleep, until the schedule is caught up.
void stats_loop(int n) {
    u64 next = stats_clock_us();
    for (int i = 0; n < 0 || i < n; i++) {
        stats_second();
        if (i % 10 == 9) {
            stats_tick(print_stats & 4);
            child_pid_reap();
        }
        next += 1000000;
        u64 now = stats_clock_us();
        if (next > now) stats_sleep_us(next - now);
    }
}

// The port is opened before the loop, so the first pass can already pick a channel. The tick ahead
// of the loop fills stats_json at once and stores the first CPU counters.
void stat_task(void *) {
    cat_start();
    stats_tick(print_stats & 4);
    stats_loop(-1);
}

bool cat_start() {
    bool err = false;
    int baud = cfg_int(cfg, "CAT_baud", &err);
    if (err || baud <= 0) return false;
    char *port = cfg_string(cfg, "CAT_port");
    std::string setting = port ? port : "";
    if (port) cfg_string_free(cfg, port);
    const char *tries[2] = {"/dev/ttyUSB0", "/dev/ttyACM0"};
    int fd = -1;
    std::string used;
    for (int i = 0; i < (setting.empty() ? 2 : 1) && fd < 0; i++) {
        used = setting.empty() ? tries[i] : setting;
        // O_NOCTTY keeps the port from becoming the server's controlling terminal, O_NONBLOCK
        // keeps open from waiting for a carrier, and O_CLOEXEC keeps child programs from
        // inheriting it.
        fd = open(board_path(used.c_str()).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return false;
    // The one rate of the table; set on the descriptor, no shell involved.
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        // Raw mode also turns off output processing, so the newline is sent as it is.
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(fd, TCSANOW, &t);
    }
    // Set before the task is created, because cat_send_pending does nothing while the descriptor
    // is -1.
    cat_fd = fd;
    cat_chan = -1;
    log_printf("CAT %s %d baud\n", used.c_str(), 115200);
    cat_task_id = create_task(cat_task, "CAT_task", nullptr, 20, 0, 0);
    return true;
}

void cat_send_pending() {
    if (cat_fd < 0 || cat_freq == cat_freq_sent) return;
    char line[32];
    // Eleven digits padded with zeros: 7100000 Hz becomes "FA00007100000;".
    int n = snprintf(line, sizeof(line), "FA%011d;\n", cat_freq);
    // A failed or short write leaves cat_freq_sent alone, so the frequency stays pending for the
    // next wake-up.
    if (write(cat_fd, line, n) == n) cat_freq_sent = cat_freq;
}

// Sleeps until stats_second wakes it; several changes before it runs result in one line with the
// latest frequency.
void cat_task(void *) {
    for (;;) {
        TaskSleepReason("CAT wait");
        cat_send_pending();
    }
}

std::string stats_upd_json(int ch) {
    if (ch < 0 || ch > rx_chans) return "";
    std::string s;
    int total = std::min(rx_chans, N_CHANS_MAX);
    double ac, wc, fc, ah, as;
    {
        std::lock_guard<std::mutex> g(stats_json_mu);
        s = stats_json.empty() ? "{" : "{" + stats_json + ",";
        // Copied under one lock, so that the rates belong to the same tick; ch may be the total's
        // slot.
        ac = audio_kbps[ch], wc = wf_kbps[ch], fc = wf_fps[ch], ah = http_kbps;
        as = audio_kbps[total] + wf_kbps[total] + http_kbps;
    }
    char b[512];
    double sr = rx_decim ? adc_clock_system() / rx_decim : 0;
    snprintf(b, sizeof(b), "\"ac\":%.0f,\"wc\":%.0f,\"fc\":%.0f,\"ah\":%.0f,\"as\":%.0f,\"sr\":%.6f,\"nsr\":%d",
             ac, wc, fc, ah, as, sr, audio_rate);
    s += b;
    snprintf(b, sizeof(b), ",\"ga\":%d,\"gt\":%d,\"gg\":%d,\"gf\":%d,\"gc\":%.6f,\"go\":%d", gps.acq ? 1 : 0,
             gps.tracking, gps.good, gps.fixes, adc_clock_system() / 1e6, clk.adc_gps_clk_corrections);
    s += b;
    s += ",\"gr\":\"" + gps_locator() + "\"";
    int underruns = 0;
    for (conn_t &c : conns)
        if (c.valid && c.type == STREAM_SOUND && c.ident_user && c.arrived) underruns += c.underruns;
    // 16 and N_DPBUF are the lengths of the "ap" and "ai" arrays written below and must match
    // those loops. The text ends in a comma because "ap" follows directly.
    snprintf(b, sizeof(b), ",\"ad\":%d,\"au\":%d,\"ae\":%d,\"ar\":%d,\"an\":%d,\"an2\":%d,", (int) dpump.audio_dropped,
             underruns, 0, (int) dpump.resets, 16, N_DPBUF);
    s += b;
    s += "\"ap\":[";
    for (int i = 0; i < 16; i++) s += (i ? "," : "") + std::to_string(dpump.hist[i]);
    s += "],\"ai\":[";
    for (int i = 0; i < N_DPBUF; i++) s += (i ? "," : "") + std::to_string(dpump.in_hist[i]);
    s += "]";
    snprintf(b, sizeof(b), ",\"sa\":%d,\"sh\":%d,\"sl\":%d", snr_all, freq_offset != 0 ? -1 : snr_HF,
             (int) server_flags.spectral_inversion_lockout);
    s += b;
    int h, m, sec;
    utc_hms(&h, &m, &sec);
    // The local time stays empty unless both offsets are known and local_hms succeeds.
    char tu[8], tl[8] = "";
    snprintf(tu, sizeof(tu), "%02d:%02d", h, m);
    if (utc_offset != -1 && dst_offset != -1 && local_hms(&h, &m, &sec)) snprintf(tl, sizeof(tl), "%02d:%02d", h, m);
    snprintf(b, sizeof(b), ",\"tu\":\"%s\",\"tl\":\"%s\",\"ti\":\"%s\",\"tn\":\"%s\"}", tu, tl, "", "");
    s += b;
    return s;
}

// Returns 0 when the text is not this command. A channel out of range counts as handled but gets
// no reply.
int stats_upd_cmd(conn_t *conn, char *cmd) {
    int ch;
    if (sscanf(cmd, "SET STATS_UPD ch=%d", &ch) != 1) return 0;
    std::string j = stats_upd_json(ch);
    if (!j.empty()) send_msg(conn, false, "MSG stats_cb=%s", j.c_str());
    return 1;
}
