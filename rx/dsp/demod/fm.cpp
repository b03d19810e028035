#include "rx/dsp/demod/fm.h"

#include <algorithm>
#include <cmath>

void FmDemod::configure(double rate) { gain = rate > 0 ? (float) (LIMIT * rate / (2 * M_PI * FULL_DEV_HZ)) : GAIN_12K; }

void FmDemod::execute(int n, const TYPECPX *in, float *out) {
    float pi = prev_i, pq = prev_q;
    for (int i = 0; i < n; i++) {
        float I = in[i].re, Q = in[i].im;
        // The phase step itself (not its sine over the power), so a large deviation stays linear.
        float cr = pi * Q - pq * I, dt = pi * I + pq * Q;
        float v = cr == 0 && dt == 0 ? 0 : atan2f(cr, dt) * gain;
        out[i] = std::clamp(v, -LIMIT, LIMIT);
        pi = I, pq = Q;
    }
    prev_i = pi, prev_q = pq;
}
