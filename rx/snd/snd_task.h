#pragma once
// The audio task's per-block and per-frame steps, apart from the task loop so that they
// can be driven directly.
#include "rx/dsp/demod/am.h"
#include "rx/dsp/dsp_types.h"
#include "rx/dsp/level/smeter.h"
#include "rx/dsp/squelch/overload_mute.h"
#include "rx/dsp/squelch/signal_squelch.h"
#include "rx/snd/snd.h"
#include "rx/stream_env.h"

#define N_CAMP_SLOTS 4

// Task-local state, reset at task start.
struct snd_local_t {
    int ch;
    double sample_rate;
    SMeter smeter;
    float level;  // last level, dBm
    AmDemod am;
    bool masked;
    u32 last_masked_version;
    SignalSquelch squelch;
    OverloadMute ovld;
    u32 test_sec;
    bool gps_tstamp;
    // time stamps
    bool first_done;
    double t_in, t_out, gps_week_sec;
};

// Extension hook points of a channel (null = none).
struct snd_hooks_t {
    void (*raw_iq)(int ch, int instance, int n, TYPECPX *iq, double t);
    void (*filtered_iq)(int ch, int instance, int n, TYPECPX *iq, double t);
    void (*s_meter)(int ch, float dBm);
    void (*post_agc_iq)(int ch, int instance, int n, TYPECPX *iq, double t);
    void (*audio)(int ch, int instance, int n, s2_t *audio, int freq_hz);
};
extern snd_hooks_t snd_hooks[N_CHANS_MAX];
// Set once a data pump runs that wakes the audio tasks after every block.
extern bool snd_pump_wakes;

void snd_local_init(snd_local_t *L, int ch, double sample_rate);
// Clears the channel's audio state and sets up its DSP objects for a new listener.
void snd_chan_start(int ch, double sample_rate);
// The channel's passband I/Q ring (the shared region's, or a local one in tests).
struct rx_shmem_t;
rx_shmem_t *snd_iq_ring(int ch);
// Whether the tuned passband touches a masked range.
bool snd_masked(int ch, const stream_masked_t &m);
// One block of n input samples (changed in place); appends payload bytes at out and
// returns how many (0 while the passband filter collects input).
int snd_block(int ch, conn_t *conn, snd_local_t *L, TYPECPX *in, int n, u1_t *out);
// Payload area of the channel's mono or two-channel frame.
u1_t *snd_frame_buf(int ch, bool two_channel);
// Header, flags and sequence of the frame holding payload bytes; returns its length.
int snd_frame_finish(int ch, snd_local_t *L, int payload);
// Copies a frame to the listeners camping on the channel; returns bytes queued.
int snd_camp_send(int ch, conn_t *snd_conn, const u1_t *frame, int len, u1_t flags, bool masked);
