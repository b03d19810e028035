#pragma once
// The receiver's own signal-to-noise measurement: a background task averages waterfall
// lines of the whole band from a loop-back W/F connection and keeps, per band, the noise
// floor (median), the signal level (95th percentile) and their difference. Results are
// written by that task alone and read by the status and "/snr" replies without a lock:
// a record counts only once its `valid` byte is set.
#include "support/types.h"

#define SNR_NRECS 168
#define SNR_NBANDS 6
#define SNR_NPIX 1024

struct snr_band_t {
    int lo, hi;  // kHz
    int min, max, p50, p95, snr;  // dB
};

struct snr_rec_t {
    u1_t valid;
    u32 seq;
    char ts[26];  // 24-character time text
    u1_t is_local;
    snr_band_t band[SNR_NBANDS];
};

extern int snr_all, snr_HF;  // dB of bands 0 and 1 of the latest measurement, 0 until then
extern int ant_connected;    // 1 until a measurement judges otherwise
extern u32 snr_seq;
extern snr_rec_t snr_recs[SNR_NRECS];
extern int snr_idx;  // slot of the next measurement

// The k-th newest record slot (k = 0 the latest measurement), null for k outside the ring.
// Readers skip slots whose `valid` is 0.
const snr_rec_t *snr_rec_newest(int k);

// The measurement task ("SNR_meas_task") and the wake-up that asks it to measure now.
void snr_meas_task(void *);
void snr_meas_wakeup();
// Whether the network services create the task (the test binary runs without it: it would
// open its loop-back connection in the middle of other cases).
extern bool snr_meas_at_start;

// Parts of a measurement, apart from the task so that fixture lines can drive them.
// Adds the pixel dB values of the W/F frames waiting on the loop-back connection's output
// queue into avg, until the queue is empty or `want` lines are counted; returns the lines
// counted (other frames are dropped). *gone is set when the queue has no owner any more.
struct conn_t;
int snr_accumulate(conn_t *wf, int avg[SNR_NPIX], int want, bool *gone);
// Per-band statistics of one averaged line into rec; updates snr_all, snr_HF and the
// antenna judgement (a change wakes the public registration through snr_wakeup_fn).
void snr_compute(const int avg[SNR_NPIX], double freq_offset_kHz, double bw_kHz, snr_rec_t *rec);
extern int (*snr_wakeup_fn)(int mode);
