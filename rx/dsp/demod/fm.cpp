#include "rx/dsp/demod/fm.h"

#include <algorithm>
#include <cmath>

void FmDemod::configure(double rate) { gain = rate > 0 ? (float) (LIMIT * rate / (2 * M_PI * FULL_DEV_HZ)) : GAIN_12K; }

namespace {
// atan2 by a minimax polynomial on [0, 1] and the octant folds: error below 1e-5 rad (-100 dB
// of a full-scale phase step), without the library call per sample.
inline float fast_atan2(float y, float x) {
    float ax = fabsf(x), ay = fabsf(y);
    float mx = fmaxf(ax, ay), mn = fminf(ax, ay);
    float a = mx > 0 ? mn / mx : 0, s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    r = ay > ax ? 1.57079637f - r : r;
    r = x < 0 ? 3.14159274f - r : r;
    return y < 0 ? -r : r;
}
}  // namespace

void FmDemod::execute(int n, const TYPECPX *in, float *out) {
    float pi = prev_i, pq = prev_q;
    for (int i = 0; i < n; i++) {
        float I = in[i].re, Q = in[i].im;
        // The phase step itself (not its sine over the power), so a large deviation stays linear.
        float cr = pi * Q - pq * I, dt = pi * I + pq * Q;
        float v = cr == 0 && dt == 0 ? 0 : fast_atan2(cr, dt) * gain;
        out[i] = std::clamp(v, -LIMIT, LIMIT);
        pi = I, pq = Q;
    }
    prev_i = pi, prev_q = pq;
}
