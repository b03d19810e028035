/*
 * Takes each sample's magnitude and strips its steady level with a recursion whose memory carries
 * over between calls.
 */
#include "rx/dsp/demod/am.h"

#include <cmath>

void AmDemod::execute(int n, const TYPECPX *in, float *out) {
    float prev = dc_prev;
    for (int i = 0; i < n; i++) {
        float env = sqrtf(in[i].re * in[i].re + in[i].im * in[i].im);
        float v = env + 0.99f * prev;
        out[i] = v - prev;
        prev = v;
    }
    dc_prev = prev;
}
