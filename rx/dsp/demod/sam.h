#pragma once
// Synchronous AM demodulator: a second-order carrier PLL on the AGC'd complex baseband, with
// sideband separation by a 90-degree phase-difference network (two chains of seven first-order
// all-pass sections in z^-2), an optional fade leveller and DC blocker.
#include <cstdint>

#include "support/chans.h"
#include "rx/dsp/dsp_types.h"

// Mode indices of the synchronous-AM family (positions in the mode table).
enum sam_mode_e { SAM_MODE_SAM = 11, SAM_MODE_SAU = 12, SAM_MODE_SAL = 13, SAM_MODE_SAS = 14, SAM_MODE_QAM = 15 };

// sam_param bits
#define SAM_PARAM_DIFF 0x3  // difference selector ("sam" only)
#define SAM_PARAM_FADE 0x4  // fade leveller
#define SAM_PARAM_DC 0x8    // DC blocker

struct sam_t {
    int pll_type;
    float phase;
    float loop_out, loop_int;
    float carrier, carrier2;
    float damping, nat_freq;
    float loop_g1, loop_g2;
    float fade_level, fade_carrier, fade_level2, fade_carrier2;
    double dc1, dc2, dcd;
    float ap[4][24];  // all-pass memories: prev_p1, p2, prev_p4, p3 chains
    float prev_p1, prev_p4;

    // Loop preset 0 (narrow: damping 0.2, 70 rad/s) .. 2 (wide: 1.0, 500 rad/s) at the audio rate; other
    // values keep damping and natural frequency and only re-derive the gains.
    void configure(int type);
    // Clears the loop and filters and re-applies the last preset (1 when none was chosen).
    void reset();
    // n AGC'd samples of the SAM-family mode (sam_mode_e) with its sam_param bits. Mono use writes n
    // 16-bit samples to audio (may be null); "sas"/"qam" and the difference use write their two outputs
    // back into iq (first as I, second as Q). Returns 1 in the difference use, else 0.
    int execute(int mode, int sam_param, int n, TYPECPX *iq, TYPEMONO16 *audio);
};
extern sam_t sam_state[N_CHANS_MAX];

struct sam_globals_t {
    float rate;                // Hz, the audio rate the constants are for
    float freq_min, freq_max;  // loop frequency limits, radians per sample (+-22 kHz)
    float fade_a, fade_b, carrier_a, carrier_b;
};
extern sam_globals_t sam_globals;

// Shared constants for the audio rate (Hz, > 0), which the loops work at.
void sam_init_globals(int audio_rate_hz);
// Loop preset 0 (narrow) .. 2 (wide); -1 clears the channel's state and re-applies the previous
// preset (1 when none); other values keep damping and natural frequency.
void sam_pll_set(int rx_chan, int type);
float sam_get_carrier(int rx_chan);
// n AGC'd samples. Mono use writes n 16-bit samples to audio; "sas"/"qam" write the two outputs back
// into iq (first as I, second as Q). Returns 1 in the difference use ("sam" with a selector), else 0.
int sam_demod(int rx_chan, int mode, int sam_param, int n, TYPECPX *iq, TYPEMONO16 *audio);
