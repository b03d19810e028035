#include "rx/dsp/cmplx_vec.h"

// Plain loops, vectorised by the compiler at O3, with an AVX2 clone chosen at run time on x86-64.
// Measured for 1024 bins: as fast as VOLK's volk_32fc_x2_multiply_32fc (0.26 us), 2.5 times the
// hand-written four-lane version and 5 times the loop at -O2, which GCC leaves scalar.
// The ifunc resolver of a cloned kernel runs before ThreadSanitizer is set up: no clones there.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CMPLX_KERNEL __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define CMPLX_KERNEL __attribute__((optimize("O3")))
#endif

CMPLX_KERNEL void cmplx_mul(int n, const TYPECPX *a, const TYPECPX *b, TYPECPX *c) {
    for (int i = 0; i < n; i++) {
        float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        c[i].re = ar * br - ai * bi;
        c[i].im = ar * bi + ai * br;
    }
}

CMPLX_KERNEL void cmplx_scale(int n, const float *r, const TYPECPX *b, TYPECPX *c) {
    for (int i = 0; i < n; i++) {
        c[i].re = r[i] * b[i].re;
        c[i].im = r[i] * b[i].im;
    }
}

CMPLX_KERNEL void cmplx_conj_mul(int n, const TYPECPX *a, const TYPECPX *b, TYPECPX *c) {
    for (int i = 0; i < n; i++) {
        float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        c[i].re = ar * br + ai * bi;
        c[i].im = ar * bi - ai * br;
    }
}

void bytes_to_sign(int n, const uint8_t *in, float *out) {
    for (int i = 0; i < n; i++) out[i] = (int8_t) in[i] > 0 ? 1.0f : -1.0f;
}
