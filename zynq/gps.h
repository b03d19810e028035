#pragma once
// GPS through a local gpsd (libgps): the GPS record, its report handler and the two
// tasks (gpsd session, pulse-per-second measurement).
#include <string>

#include "support/task.h"
#include "support/types.h"

#define GPS_MAX_CHANS 32
#define MAX_SATS 156
#define GPS_POS_SAMPS 64

struct gps_chan_t {
    int sat;  // index into sat_table, -1 unused
    int snr;
    int rssi, gain;
    int age, hold, wdog, unlock, parity, alert, sub, sub_renew, soln, ACF, novfl;
    int az, el;
    bool used;
};

struct gps_sat_t {
    int prn;  // -1 free
    int gnssid;
    char name[12];
};

struct gps_pos_t {
    int x, y;  // metres, earth-centred
    float lat, lon;
};

struct gps_t {
    u1_t acq;
    u1_t have_time;
    u32 start_ms;
    int ttff;
    int tracking, good, sats;
    int hour;
    int fixes, fixes_min, fixes_min_cur, fixes_hour, fixes_hour_cur, hours;
    double fix_time;
    double tow;
    int weekday;
    double lat, lon, alt;
    double abs_lat, abs_lon;
    char NS, EW;
    gps_chan_t ch[GPS_MAX_CHANS];
    gps_sat_t sat_table[MAX_SATS];
    int az_hist[60][MAX_SATS], el_hist[60][MAX_SATS];
    int minute;
    u32 sky[360];
    gps_pos_t pos[GPS_POS_SAMPS];
    int pos_count, pos_idx;
    float qzs_azel[2];
};

extern gps_t gps;
extern lock_t gps_lock;

void gps_start(int argc, char *argv[]);
// The record's start state and the lock (gps_start's first half; tests call it alone).
void gps_init();
void gps_task(void *param);
void pps_task(void *param);

struct gps_data_t;
void gps_report(gps_data_t *gpsdata);

// Where the gpsd session goes: "localhost" and "2947", or the admin settings "gpsd_host"
// and "gpsd_port", or SONDREL_GPSD_HOST and SONDREL_GPSD_PORT from the environment (read
// in that order by gps_start); tests may set them directly. A gpsd that cannot be reached
// is logged once, and again only after it has been reached in between.
void gps_set_server(const std::string &host, const std::string &port);
void gps_read_server();  // the settings and the environment, as gps_start reads them
const std::string &gps_server_port();
// Wait before a gpsd restart after a failed session (5 s; tests shorten it).
void gps_set_retry_us(u64 us);

// Converters nothing calls.
double gps_ymdhms_to_unix(int year, int month, int mday, int hour, int min, double sec);
double gps_week_to_unix(int week, double seconds, double *fraction);
