#include "rx/dsp/demod/fm.h"

#include <algorithm>

void FmDemod::execute(int n, const TYPECPX *in, float *out) {
    float pi = prev_i, pq = prev_q;
    for (int i = 0; i < n; i++) {
        float I = in[i].re, Q = in[i].im, p = I * I + Q * Q;
        float v = p == 0 ? 0 : ((pi - I) * Q + (Q - pq) * I) * GAIN / p;
        out[i] = std::clamp(v, -LIMIT, LIMIT);
        pi = I, pq = Q;
    }
    prev_i = pi, prev_q = pq;
}
