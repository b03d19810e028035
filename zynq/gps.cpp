/*
 * Keeps the shared `gps` state up to date from gpsd and feeds the clock correction. gps_task holds
 * the gpsd session, and libgps calls gps_report for incoming reports, which stores time, position
 * and satellites. Separately, pps_task reads the FPGA's pulse count about once a second and pairs
 * it with the latest fix time for clock_gps_measure. gps_start reads the settings and resets the
 * state before it creates either task.
 */
#include "zynq/gps.h"

#include <gps.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "init/cfg.h"
#include "support/log.h"
#include "support/runner.h"
#include "support/timer.h"
#include "zynq/fpga.h"
#include "zynq/clock.h"

gps_t gps;
lock_t gps_lock;

namespace {
std::string gpsd_host = "localhost", gpsd_port = "2947";
u64 retry_us = 5000000;
bool ttff_done;
bool open_failed;  // the last attempt failed: said once, again only after a success

void gpsd_restart() { run_argv({"/etc/init.d/gpsd", "restart"}); }

// Closes the session when the task ends (also when it is cancelled).
struct session_t {
    gps_data_t data{};
    bool open = false;
    bool connect() {
        if (gps_open(gpsd_host.c_str(), gpsd_port.c_str(), &data) != 0) {
            if (!open_failed) log_printf("open gpsd failed\n");
            open_failed = true;
            return false;
        }
        open_failed = false;
        open = true;
        // Opening only connects; this request makes gpsd start sending JSON reports.
        gps_stream(&data, WATCH_ENABLE | WATCH_JSON, nullptr);
        return true;
    }
    // The flag lets the destructor call this again after gps_task has already closed the session.
    void close() {
        if (open) gps_close(&data);
        open = false;
    }
    ~session_t() { close(); }
};

// Returns the table index of a satellite, adding it on first sight, or -1 when the table is full.
// Number and system must both match, since systems reuse numbers. Entries stay until gps_init, so
// an index keeps its meaning in the history tables.
int sat_entry(int prn, int gnssid) {
    int free_idx = -1;
    for (int i = 0; i < MAX_SATS; i++) {
        gps_sat_t &s = gps.sat_table[i];
        if (s.prn == prn && s.gnssid == gnssid) return i;
        if (s.prn == -1 && free_idx < 0) free_idx = i;
    }
    if (free_idx < 0) return -1;
    gps_sat_t &s = gps.sat_table[free_idx];
    s.prn = prn;
    s.gnssid = gnssid;
    static const char letters[] = "NSEBIQG";
    // System 2 with number 11 is named "E11"; a system outside the letters gets the bare number.
    if (gnssid >= 0 && gnssid < 7) snprintf(s.name, 11, "%c%d", letters[gnssid], prn);
    else snprintf(s.name, 11, "%d", prn);
    return free_idx;
}

// Converting NaN or infinity to int is undefined, so such values are replaced first.
int int_or(double v, int dflt) { return std::isfinite(v) ? (int) v : dflt; }

// Stores the position both as Earth-centred x and y and as degrees. At latitude, longitude and
// altitude 0, x is 6378137 and y is 0. The buffer is a ring: the index wraps and overwrites the
// oldest sample, while the count stops at GPS_POS_SAMPS.
void add_position() {
    const double d2r = M_PI / 180.0;
    double la = gps.lat * d2r, lo = gps.lon * d2r;
    double sl = sin(la);
    double n = 6378137.0 / sqrt(1.0 - 0.006694321938072956 * sl * sl);
    gps_pos_t &p = gps.pos[gps.pos_idx];
    p.x = (int) ((n + gps.alt) * cos(la) * cos(lo));
    p.y = (int) ((n + gps.alt) * cos(la) * sin(lo));
    p.lat = (float) gps.lat;
    p.lon = (float) gps.lon;
    gps.pos_idx = (gps.pos_idx + 1) % GPS_POS_SAMPS;
    if (gps.pos_count < GPS_POS_SAMPS) gps.pos_count++;
}

void report_time(const timespec_t &ts) {
    time_t s = ts.tv_sec;
    gps.fix_time = (double) s + ts.tv_nsec * 1e-9;
    s64 days = s / 86400;
    gps.weekday = (int) ((days + 4) % 7);  // 1970-01-01 was a Thursday; 0 = Sunday
    // This holds the seconds since midnight UTC: a time of 90061 gives 3661.
    gps.tow = gps.fix_time - (double) days * 86400.0;

    int hour = (int) ((s / 3600) % 24);
    // The hour starts at -1, so the first time report also counts as a change and brings `hours`
    // to 1.
    if (hour != gps.hour) {
        gps.fixes_hour = gps.fixes_hour_cur;
        gps.fixes_hour_cur = 0;
        gps.hours++;
        gps.hour = hour;
    }
    int minute = (int) ((s / 60) % 60);
    if (minute != gps.minute) {
        gps.fixes_min = gps.fixes_min_cur;
        gps.fixes_min_cur = 0;
        // The slots of the new minute still hold the data of an hour ago.
        memset(gps.az_hist[minute], 0, sizeof(gps.az_hist[minute]));
        memset(gps.el_hist[minute], 0, sizeof(gps.el_hist[minute]));
        gps.minute = minute;
    }
    gps.have_time = 1;
}

void report_sky(const gps_data_t *g) {
    int n = g->satellites_visible;
    gps.tracking = gps.good = gps.sats = n;
    memset(gps.sky, 0, sizeof(gps.sky));
    memset(gps.ch, 0, sizeof(gps.ch));
    int i;
    // `n` is gpsd's own count and may exceed either array; the totals above keep the full number.
    for (i = 0; i < n && i < GPS_MAX_CHANS && i < MAXCHANNELS; i++) {
        const satellite_t &sv = g->skyview[i];
        int idx = sat_entry(sv.PRN, sv.gnssid);
        gps_chan_t &c = gps.ch[i];
        // With the satellite table full this is -1: the channel still shows its signal, but no
        // history is kept.
        c.sat = idx;
        c.snr = int_or(sv.ss, 0);
        c.az = int_or(sv.azimuth, -1);
        c.el = int_or(sv.elevation, -1);
        c.used = sv.used;
        // History only once the report time has given a minute to file it under.
        if (idx < 0 || gps.minute < 0) continue;
        // Zero elevation marks an empty slot, so the first usable reading of a minute is kept.
        // That is also why elevations below 1 are refused next.
        if (gps.el_hist[gps.minute][idx] != 0) continue;
        if (c.el < 1 || c.el > 90 || c.az < 0 || c.az > 359) continue;
        // Scales elevations 1 to 90 onto bits 0 to 31 of the word for that azimuth: 30 degrees
        // gives bit 10, 90 gives bit 31.
        gps.sky[c.az] |= 1u << (int) lround(c.el * 0.34444445);
        if (sv.gnssid == 5 && sv.PRN == 199) {
            gps.qzs_azel[0] = (float) c.az;
            gps.qzs_azel[1] = (float) c.el;
        }
        gps.az_hist[gps.minute][idx] = c.az;
        gps.el_hist[gps.minute][idx] = c.el;
    }
    // After the memset an unused channel would otherwise point at table entry 0.
    for (; i < GPS_MAX_CHANS; i++) gps.ch[i].sat = -1;
}
}  // namespace

// Takes effect at the next connect; an open session is left as it is.
void gps_set_server(const std::string &host, const std::string &port) {
    gpsd_host = host;
    gpsd_port = port;
}

void gps_set_retry_us(u64 us) { retry_us = us; }
const std::string &gps_server_port() { return gpsd_port; }

void gps_init() {
    // The lock lives outside `gps`, so the memset below leaves it intact, and a repeated call does
    // not initialise it twice.
    if (!gps_lock.init) lock_init(&gps_lock, "&gps_lock");
    lock_guard_t lk(&gps_lock);
    memset(&gps, 0, sizeof(gps));
    gps.start_ms = timer_ms();
    gps.minute = gps.hour = -1;
    gps.weekday = -1;
    // All bits set make every number in the table -1, the mark sat_entry takes for a free entry.
    memset(gps.sat_table, 0xff, sizeof(gps.sat_table));
    for (gps_chan_t &c : gps.ch) c.sat = -1;
    ttff_done = false;
    open_failed = false;
}

void gps_report(gps_data_t *g) {
    if (!(g->set & MODE_SET)) {
        gps.acq = 0;
        return;
    }
    gps.acq = 1;
    lock_guard_t lk(&gps_lock);

    if (!ttff_done && g->fix.mode >= MODE_2D) {
        gps.ttff = (int) ((timer_ms() - gps.start_ms) / 1000);
        ttff_done = true;
    }
    // Time is handled before the satellites because report_sky files its history under
    // `gps.minute`.
    if ((g->set & TIME_SET) && g->fix.time.tv_sec != 0) report_time(g->fix.time);

    if ((g->set & LATLON_SET) && std::isfinite(g->fix.latitude) && std::isfinite(g->fix.longitude)) {
        gps.lat = g->fix.latitude;
        gps.lon = g->fix.longitude;
        gps.abs_lat = fabs(gps.lat);
        gps.abs_lon = fabs(gps.lon);
        gps.NS = gps.lat < 0 ? 'S' : 'N';
        gps.EW = gps.lon < 0 ? 'W' : 'E';
    }
    if (g->set & ALTITUDE_SET) {
        // Height above mean sea level is preferred, with the height above the ellipsoid as
        // fallback.
        double a = std::isfinite(g->fix.altMSL) ? g->fix.altMSL : g->fix.altHAE;
        if (std::isfinite(a)) gps.alt = a;
    }
    // A longitude of exactly 0 is taken as no position yet.
    if (gps.lon != 0) add_position();

    if (g->set & SATELLITE_SET) report_sky(g);

    gps.fixes++;
    gps.fixes_min_cur++;
    gps.fixes_hour_cur++;
    // These two lines give usable rates before a full period has passed: the minute figure shows
    // at least 1, and the hour figure counts along until the second hour change.
    if (gps.fixes_min == 0) gps.fixes_min = 1;
    if (gps.hours < 2) gps.fixes_hour++;
}

void gps_task(void *) {
    session_t session;
    gpsd_restart();
    session.connect();
    for (;;) {
        // Returns when reading fails or nothing arrives for 5 seconds. The session is then closed,
        // gpsd restarted after the retry delay, and a new connection tried, without a limit on
        // attempts.
        if (session.open) gps_mainloop(&session.data, 5000000, gps_report);
        session.close();
        TaskSleep("gpsd retry", retry_us);
        gpsd_restart();
        session.connect();
    }
}

void pps_task(void *) {
    fpga_pps_start();
    // Loads the PID gains before the first measurement can use them.
    clock_corr_reset();
    for (;;) {
        TaskSleepSec(1);
        u64 m = fpga_pps_read();
        double t = gps.fix_time;
        // Zero means no new pulse, or no time report so far; either one leaves nothing to pair.
        if (m != 0 && t != 0) clock_gps_measure(m, t);
    }
}

void gps_read_server() {
    // Admin settings "gpsd_host" and "gpsd_port"; the environment has the last word.
    bool err = false;
    char *hs = cfg_string(adm, "gpsd_host", &err);
    // Missing or empty settings leave the current value in place, as does a port outside 1 to
    // 65535.
    if (!err && hs && *hs) gpsd_host = hs;
    cfg_string_free(adm, hs);
    err = false;
    int port = cfg_int(adm, "gpsd_port", &err);
    if (!err && port > 0 && port < 65536) gpsd_port = std::to_string(port);
    const char *h = getenv("SONDREL_GPSD_HOST"), *p = getenv("SONDREL_GPSD_PORT");
    if (h && *h) gpsd_host = h;
    if (p && *p) gpsd_port = p;
}

void gps_start(int, char *[]) {
    gps_read_server();
    // Must come before the tasks, as gps_report takes the lock that is initialised here.
    gps_init();
    create_task(gps_task, "gps_task", 0, 30, TASK_NO_USER_LOG, 0);
    create_task(pps_task, "pps_task", 0, 30, TASK_NO_USER_LOG, 0);
}

double gps_ymdhms_to_unix(int year, int month, int mday, int hour, int min, double sec) {
    static const int doy[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (year < 1970 || year > 2099 || month < 1 || month > 12) return 0;
    // (year - 1969) / 4 counts the leap days of finished years; the next line adds the current
    // year's from March on. 1 March 2024 gives 19710 + 13 + 59 + 0, plus 1, which is day 19783.
    // Every fourth year is a leap year within the accepted range, 2000 included.
    s64 days = (s64) (year - 1970) * 365 + (year - 1969) / 4 + doy[month - 1] + mday - 1;
    if (month > 2 && year % 4 == 0) days++;
    return (double) (days * 86400 + hour * 3600 + min * 60) + sec;
}

double gps_week_to_unix(int week, double seconds, double *fraction) {
    if (seconds < -1e9 || seconds > 1e9) seconds = 0;
    // Rounding down keeps the fraction from going negative: -0.25 splits into -1 and 0.75.
    double whole = floor(seconds);
    if (fraction) *fraction = seconds - whole;
    // The last constant is the UNIX time of the GPS epoch, 6 January 1980. Leap seconds are not
    // taken off, so the result stays on GPS time.
    return (double) week * 604800.0 + whole + 315964800.0;
}
