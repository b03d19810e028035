#pragma once
// WSPR extension glue: the record, the browser's commands, the two-minute capture from the
// channel's I/Q, the spectrum and decode tasks, spot output (browser, log, MQTT, uploads)
// and the unattended autorun instances. The decoding itself is wspr_decode.h.
#include <cstdint>

#include "rx/dsp/dsp_types.h"
#include "support/types.h"

struct conn_t;
struct internal_conn_t;

void wspr_main();
struct ext_t;
// The extension's row, for the receiver's hooks.
ext_t *wspr_ext_row();
bool wspr_msgs(char *msg, int rx_chan);
void wspr_close(int rx_chan);
// Bytes of capture and decoder areas the channel holds (0 once its user has left).
size_t wspr_memory(int rx_chan);
// The channel's passband-filtered I/Q hook.
void wspr_receive_iq(int rx_chan, int instance, int n, TYPECPX *samps, double t);
// Reporter locator; false when it is not a locator (the position becomes unknown).
bool wspr_set_grid(const char *grid);
bool wspr_config_update(bool autorun_setup);
void wspr_autorun_start(int instance, bool initial);
void wspr_autorun_restart_preempted(bool initial);
void wspr_autorun_restart();

struct wspr_band_t {
    const char *name;
    double kHz;  // band centre; 9999 marks the beacon-project rotation
};
// Band of an autorun setting 1..23, null otherwise.
const wspr_band_t *wspr_band(int value);
// Beacon-project rotation centre (kHz) for a UTC minute.
double wspr_iwbp_kHz(int minute);

// UTC in milliseconds; tests drive the cycle with their own clock (null: the real one).
typedef int64_t (*wspr_clock_t)();
void wspr_set_clock(wspr_clock_t clock);
// The autorun's connection set-up (tests stand a recorder in; null: the loop-back one).
typedef bool (*wspr_iconn_setup_t)(internal_conn_t *ic, int instance, float freq_kHz, int conn_flags,
                                   const char *ident, const char *geoloc, int *rx_chan);
void wspr_set_iconn_setup(wspr_iconn_setup_t setup);
// The restart's pause between stopping and starting instances (tests shorten it).
void wspr_set_restart_pause_us(u64 usec);
// Where each published spot's members go besides MQTT (tests; null = nowhere).
void wspr_set_publish_sink(void (*sink)(int rx_chan, const char *members));
// The spectrum task has made the lines of every block completed so far.
bool wspr_spectrum_caught_up(int rx_chan);
// Status of a channel's record as last sent (0 none .. 4 decoding).
int wspr_status(int rx_chan);
