#pragma once
// Single-precision vector operations, FIR and normalised-LMS set-up, and an in-place complex FFT.
// Every operation works on caller-owned arrays and allocates nothing; vector loops run four values
// at a time (the compiler vectorises them) and equal the plain element-wise definitions.
#include <cstdint>

void vec_add(const float *a, const float *b, float *dst, uint32_t n);
void vec_mult(const float *a, const float *b, float *dst, uint32_t n);
void vec_negate(const float *src, float *dst, uint32_t n);  // src == dst allowed
void vec_scale(const float *src, float scale, float *dst, uint32_t n);
void vec_dot(const float *a, const float *b, uint32_t n, float *result);
void vec_power(const float *src, uint32_t n, float *result);
// Sample variance (n - 1 in the denominator); 0 when n < 2.
void vec_var(const float *src, uint32_t n, float *result);

// FIR: y[j] = sum_{k<T} coeffs[k] x[j - T + 1 + k]; coeffs[0] multiplies the oldest input.
struct fir_inst_t {
    uint16_t num_taps;
    float *state;          // num_taps + block size - 1 floats, owned by the caller
    const float *coeffs;   // num_taps coefficients
};
void fir_init(fir_inst_t *s, uint16_t num_taps, const float *coeffs, float *state, uint32_t block_size);
// n must not exceed the block size given to fir_init.
void fir_process(const fir_inst_t *s, const float *in, float *out, uint32_t n);

struct lms_norm_inst_t {
    uint16_t num_taps;
    float *state;   // num_taps + block size - 1 floats
    float *coeffs;  // num_taps weights, oldest-first like fir_inst_t
    float mu;
    float energy;   // running energy of the last num_taps inputs
    float x0;       // oldest input leaving the energy window
};
void lms_norm_init(lms_norm_inst_t *s, uint16_t num_taps, float *coeffs, float *state, float mu,
                   uint32_t block_size);
// Normalised LMS: out = filter output, err = ref - out; weights step by mu err x / (energy + eps).
void lms_norm(lms_norm_inst_t *s, const float *in, const float *ref, float *out, float *err, uint32_t n);

// In-place complex FFT of fft_len interleaved (re, im) floats. Forward: X[k] = sum x[n] e^(-2 pi i k n / N);
// inverse scales by 1/N. Without bit_reverse the result is left in the digit-reversed order of a
// radix-8 transform (radix-2 or radix-4 first stage for lengths that are not powers of 8), which
// bitrev_32 with the instance's table turns into natural order.
struct cfft_inst_t {
    uint16_t fft_len;
    const float *twiddle;          // pairs cos(2 pi k / N), sin(2 pi k / N), k < N
    const uint16_t *bitrev_table;  // pairs of byte offsets of complex elements to swap
    uint16_t bitrev_len;           // number of table entries (twice the number of swaps)
};
extern const cfft_inst_t cfft_inst_256;  // 440 table entries
extern const cfft_inst_t cfft_inst_512;  // 448 table entries
// Lengths 16..4096 (powers of two) with an instance of the same shape; others are refused (returns false).
bool cfft(const cfft_inst_t *s, float *buf, bool inverse, bool bit_reverse);
// Makes cfft's plans for a length ahead of its first call (planning measures for a while, too
// long for a block path); false for a length cfft refuses. Whether they are made already.
bool cfft_prepare(int fft_len);
bool cfft_prepared(int fft_len);
void bitrev_32(float *buf, uint16_t table_len, const uint16_t *table);

// Makes FFTW's planner safe to call from several tasks; every DSP object that plans calls it first.
void fft_planner_thread_safe();
