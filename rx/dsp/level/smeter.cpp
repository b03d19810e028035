/*
 * Converts each I/Q sample to dB and smooths the dB values, carrying level between blocks.
 */
#include "rx/dsp/level/smeter.h"

#include <cmath>

#include "support/utils.h"

void SMeter::configure(double rate) {
    a = (float) exp(-100.0 / rate);
    level = 0;
}

float SMeter::execute(int n, const TYPECPX *in, float taps[2]) {
    float sm = level;
    for (int i = 0; i < n; i++) {
        float p = in[i].re * in[i].re + in[i].im * in[i].im;
        // The tiny offset makes a zero sample about -300 dB instead of minus infinity.
        sm = a * sm + (1 - a) * 10.0f * fast_log10(p * SCALE + 1e-30f);
        if (i == 0) taps[0] = sm;
        if (i == n / 2) taps[1] = sm;
    }
    level = sm;
    return sm;
}
