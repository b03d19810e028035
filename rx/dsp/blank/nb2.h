#pragma once
// Predictive noise blanker on demodulated audio: a linear-prediction error filter finds impulses,
// and each is replaced by a cross-fade of forward and backward predictions. Output is delayed by
// order + (len | 1) / 2 samples.
#include <cstdint>

#include "support/chans.h"
#include "rx/dsp/dsp_types.h"

#define NB2_HIST 632
#define NB2_BLOCK 512
#define NB2_MAX_IMPULSES 20

struct nb2_t {
    float thresh;     // threshold factor
    uint8_t order;    // prediction order, >= 1
    uint8_t len;      // impulse length, used odd, >= 3
    float hist[NB2_HIST];

    // params: threshold factor (times the prediction error's mean magnitude), prediction order
    // 1..60, impulse length in samples 0..119 (used odd). Returns false, keeping the old settings,
    // for a non-finite value, order < 1, len | 1 < 3 or 2 order + (len | 1) > 121; true clears the state.
    bool configure(const float *params);
    // n (<= 512) 16-bit samples, in may equal out; passed unchanged before a valid set-up.
    void execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out);
};
extern nb2_t nb2_state[N_CHANS_MAX];

// params: threshold factor, prediction order, impulse length. Returns false, keeping the old
// settings, for a non-finite value, order < 1, len | 1 < 3 or 2 order + (len | 1) > 121.
bool nb2_init(int rx_chan, const float *params);
// n (<= 512) 16-bit samples; passed unchanged before a valid set-up.
void nb2_process(int rx_chan, int n, const TYPEMONO16 *in, TYPEMONO16 *out);
// The core on floats, in place; returns the number of impulses repaired.
int nb2_core(nb2_t *nb, int n, float *buf);
