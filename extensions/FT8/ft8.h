#pragma once
// FT8/FT4 extension glue: the record, the browser's commands, the task that moves a channel's
// audio into the decode driver, the slot-aligned test recording, the module settings and the
// unattended autorun instances on loop-back connections.
#include <atomic>

#include "support/types.h"

struct conn_t;
struct internal_conn_t;

#define FT8_N_BANDS 22
#define FT8_FIRST_FT4_BAND 13

struct ft8_band_t {
    const char *name;
    double kHz;  // dial frequency
};
// Band of index 0..21, null otherwise.
const ft8_band_t *ft8_band(int index);

// Per channel; zeroed when the extension closes on it.
struct ft8_chan_t {
    int rx_chan;
    int proto;  // 0 FT8, 1 FT4
    u1_t debug;
    std::atomic<int> last_kHz;
    std::atomic<u1_t> task_created;
    std::atomic<u1_t> stop;  // the task is asked to leave
    int task_id;
    int rd_pos;
    std::atomic<u1_t> seq_init;
    u32 seq_expected;
    u1_t autorun;
    int instance;
    conn_t *snd_conn, *ext_conn;
    double dialfreq;
    std::atomic<u1_t> test;
    u1_t test_sync;  // written by the decoder at a slot's start, read by the audio hook
    const u2_t *test_pos;
};

// Module settings as last read (tests look at them).
struct ft8_settings_t {
    int autorun_count;
    char callsign[64];  // URL-encoded, truncated
    char grid[7];
    double lat, lon;  // radians; 999 when the grid is not a locator
    bool GPS_update_grid, syslog, spot_log;
    int autorun_band[16];
    int autorun_preempt[16];
};
const ft8_settings_t &ft8_settings();
ft8_chan_t &ft8_chan(int rx_chan);

void ft8_main();
struct ext_t;
// The extension's row, for the receiver's hooks.
ext_t *ft8_ext_row();
bool ft8_msgs(char *msg, int rx_chan);
void ft8_close(int rx_chan);
void ft8_test_audio(int rx_chan, int instance, int n, s2_t *samps, int freq_hz);
bool ft8_config_update(bool autorun_setup);
void ft8_autorun_start(bool initial);
void ft8_autorun_restart();
void ft8_autorun_restart_preempted(bool initial);
void ft8_autorun_spot_count(int rx_chan, int n);

// Test recording ("FT8.test.au" in the samples folder, or any path); false when it is not there.
bool ft8_test_file_load(const char *path);

// The autorun's connection set-up (tests stand a recorder in; null: the loop-back one).
typedef bool (*ft8_iconn_setup_t)(internal_conn_t *ic, int instance, float freq_kHz, int conn_flags,
                                  const char *ident, const char *geoloc, int *rx_chan);
void ft8_set_iconn_setup(ft8_iconn_setup_t setup);
// The restart's pause between stopping and starting instances (tests shorten it).
void ft8_set_restart_pause_us(u64 usec);
