#pragma once
// The once-a-second statistics task: program detection and its limits, the CAT frequency
// output, and the 10-second per-user tick (time limits, incomplete connections, CPU and
// temperature).
#include <atomic>
#include <string>

#include "init/globals.h"
#include "support/types.h"

struct conn_t;

void stat_task(void *param);
void stats_tick(bool print);
// One pass of the per-second work over the channels.
void stats_second();

// The object of the "SET STATS_UPD ch=%d" reply; "" for a channel outside 0 .. rx_chans.
std::string stats_upd_json(int ch);
int stats_upd_cmd(conn_t *conn, char *cmd);

// Traffic since the last tick, counted by the streams: per receiver channel, and the total
// in slot rx_chans. The tick turns them into rates and starts them again from 0.
extern std::atomic<u32> audio_bytes[N_CHANS_MAX + 1], wf_bytes[N_CHANS_MAX + 1], wf_frames[N_CHANS_MAX + 1];
void stats_count_audio(int ch, u32 bytes);
void stats_count_wf(int ch, u32 bytes);  // one frame of that many payload bytes
// Rates of the last tick (kB/s, frames/s), slot rx_chans the total; http_kbps of the
// bytes the web server served.
extern double audio_kbps[N_CHANS_MAX + 1], wf_kbps[N_CHANS_MAX + 1], wf_fps[N_CHANS_MAX + 1], http_kbps;

// The members text the tick builds ("" before the first).
extern std::string stats_json;
// Busy channels with a valid owner at the last tick.
extern int stats_users;

// Clocks the task reads, so that tests can drive it: seconds for the limits, microseconds
// for the schedule, and the sleep until the next mark.
extern u32 (*stats_clock_sec)();
extern u64 (*stats_clock_us)();
extern void (*stats_sleep_us)(u64 usec);
// The task's loop for n seconds (n < 0: for ever), on a fixed schedule.
void stats_loop(int n);
// Tests start from no earlier tick.
void stats_test_reset();

// CAT: the port (-1 none), the channel followed and the frequencies (Hz).
extern int cat_fd, cat_chan, cat_task_id;
extern int cat_freq, cat_freq_sent;
// Opens the CAT port named by the main settings ("CAT_baud" above 0 enables; "CAT_port"
// names the device, else /dev/ttyUSB0 then /dev/ttyACM0) and starts the CAT task.
bool cat_start();
void cat_task(void *param);
// Writes the pending frequency line when it changed; the CAT task's work.
void cat_send_pending();
