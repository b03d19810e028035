#pragma once
// Second-order carrier-tracking loop (damping 1/sqrt(2), bilinear transform) shared by the
// I/Q display and the time-code extension, and the n-th power that strips PSK from a signal.
#include <complex>

#include "support/audio_rate.h"

typedef std::complex<float> cf_t;

struct pll_loop_t {
    float fs = AUDIO_RATE_NOMINAL, offset = 0;  // Hz
    float w = 0, phi = 0;          // integrator (rad/s), phase (rad, modulo 16 pi)
    float b0 = 62.914066f, b1 = -62.749573f, e = 0;

    // Coefficients for loop bandwidth bw (Hz) at rate fs.
    void coeffs(float bw, float rate);
    void reset(float rate, float off) {
        fs = rate;
        offset = off;
        w = phi = e = 0;
    }
    // A sample that is no number leaves the loop as it was.
    void step(cf_t z);
};

// What a listener may set, bounded to what the loop can mean: the power (PSK orders up
// to 16), the loop bandwidth (Hz; beyond a fraction of the rate the loop only diverges),
// the loop offset and the dual mode's line spacing (Hz, within the channel).
#define PLL_MAX_POWER 16
#define PLL_MAX_BW 500.0f
#define PLL_MAX_OFFSET 10000.0f
#define PLL_MAX_SEP 10000
int pll_bound_power(int n);
// z^|n| by repeated squaring; for n < 0 its inverse (0 stays 0).
cf_t pll_power(cf_t x, int n);
