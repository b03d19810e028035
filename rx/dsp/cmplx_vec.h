#pragma once
// Complex vector kernels of the passband filter: n complex floats stored as (re, im) pairs, four
// elements per step and the remainder one by one. c may alias a or b.
#include <cstdint>

#include "rx/dsp/dsp_types.h"

void cmplx_mul(int n, const TYPECPX *a, const TYPECPX *b, TYPECPX *c);       // c = a b
void cmplx_scale(int n, const float *r, const TYPECPX *b, TYPECPX *c);       // c = r b, r real per element
void cmplx_conj_mul(int n, const TYPECPX *a, const TYPECPX *b, TYPECPX *c);  // c = conj(a) b
// Each byte b gives +1.0 when (int8) b > 0, else -1.0.
void bytes_to_sign(int n, const uint8_t *in, float *out);
