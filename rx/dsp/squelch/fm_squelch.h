#pragma once
// FM noise squelch: measures the discriminator noise above the speech band (high-pass at about
// 2.2 kHz, 20 ms smoothing) and mutes the channel while it is above the listener's threshold, with a
// hysteresis of 50. Also turns the float discriminator output into 16-bit audio.
#include <cstdint>

#include "rx/dsp/filter/fir.h"

struct fm_squelch {
    uint8_t squelched = 0;  // muting
    uint8_t changed = 1;    // settings changed since the last block
    float rate = 0;
    float squelch = 0;      // listener's value, 0 = off, 1..99
    float threshold = 0;
    float noise = 0;        // smoothed |high-passed discriminator|
    float alpha = 0;
    CFir hpf;
    CFir hpf2;  // constructed, unused
};

#define FM_SQUELCH_MAX_N 1024

// Returns false (nothing changed) for a rate that is not finite or <= 0.
bool fm_squelch_init(fm_squelch *sq, int rx_chan, float rate);
void fm_squelch_reset(fm_squelch *sq);
// value 0..99; param: noise scale, 0 = 8192. Returns false, keeping the settings, for a value
// outside 0..99 or a param that is not finite, negative or above 1e6.
bool fm_squelch_set(fm_squelch *sq, int value, float param);
// n (<= 1024) samples; returns 1 closed or just closed, -1 just opened, 0 no change; a first block
// after a change reports 1 when muted, -1 when passed. Muted output is all 1.
int fm_squelch_process(fm_squelch *sq, int n, const float *in, TYPEMONO16 *out);
