#include "rx/dsp/cmplx_vec.h"

// Plain loops over split components: GCC vectorises them at -O2 (-ftree-vectorize is on from GCC 12),
// which measured faster than VOLK's 32fc_x2_multiply for 1024 bins in the passband benchmark.

void cmplx_mul(int n, const TYPECPX *a, const TYPECPX *b, TYPECPX *c) {
    for (int i = 0; i < n; i++) {
        float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        c[i].re = ar * br - ai * bi;
        c[i].im = ar * bi + ai * br;
    }
}

void cmplx_scale(int n, const float *r, const TYPECPX *b, TYPECPX *c) {
    for (int i = 0; i < n; i++) {
        c[i].re = r[i] * b[i].re;
        c[i].im = r[i] * b[i].im;
    }
}

void cmplx_conj_mul(int n, const TYPECPX *a, const TYPECPX *b, TYPECPX *c) {
    for (int i = 0; i < n; i++) {
        float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        c[i].re = ar * br + ai * bi;
        c[i].im = ar * bi - ai * br;
    }
}

void bytes_to_sign(int n, const uint8_t *in, float *out) {
    for (int i = 0; i < n; i++) out[i] = (int8_t) in[i] > 0 ? 1.0f : -1.0f;
}
