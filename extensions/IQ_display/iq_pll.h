#pragma once
// Second-order carrier-tracking loop (damping 1/sqrt(2), bilinear transform) shared by the
// I/Q display and the time-code extension, and the n-th power that strips PSK from a signal.
#include <complex>

typedef std::complex<float> cf_t;

struct pll_loop_t {
    float fs = 12000, offset = 0;  // Hz
    float w = 0, phi = 0;          // integrator (rad/s), phase (rad, modulo 16 pi)
    float b0 = 62.914066f, b1 = -62.749573f, e = 0;

    // Coefficients for loop bandwidth bw (Hz) at rate fs.
    void coeffs(float bw, float rate);
    void reset(float rate, float off) {
        fs = rate;
        offset = off;
        w = phi = e = 0;
    }
    void step(cf_t z);
};

// z^|n| by repeated squaring; for n < 0 its inverse (0 stays 0).
cf_t pll_power(cf_t x, int n);
