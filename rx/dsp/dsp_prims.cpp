#include "rx/dsp/dsp_prims.h"

#include "rx/dsp/simd.h"

#include <fftw3.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "support/fft_rigor.h"

// Element-wise loops are left to the compiler; the reductions use four-lane vectors (simd.h), which
// GCC at -O2 does not make of a float sum by itself.

void vec_add(const float *a, const float *b, float *dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) dst[i] = a[i] + b[i];
}

void vec_mult(const float *a, const float *b, float *dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) dst[i] = a[i] * b[i];
}

void vec_negate(const float *src, float *dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) dst[i] = -src[i];
}

void vec_scale(const float *src, float scale, float *dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) dst[i] = scale * src[i];
}

void vec_dot(const float *a, const float *b, uint32_t n, float *result) { *result = v4_dot(a, b, n); }

void vec_power(const float *src, uint32_t n, float *result) { vec_dot(src, src, n, result); }

void vec_var(const float *src, uint32_t n, float *result) {
    if (n < 2) {
        *result = 0;
        return;
    }
    float sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += src[i];
    float m = sum / (float) n, acc = 0;
    for (uint32_t i = 0; i < n; i++) {
        float d = src[i] - m;
        acc += d * d;
    }
    *result = acc / (float) (n - 1);
}

void fir_init(fir_inst_t *s, uint16_t num_taps, const float *coeffs, float *state, uint32_t block_size) {
    s->num_taps = num_taps;
    s->coeffs = coeffs;
    s->state = state;
    if (num_taps) memset(state, 0, (num_taps + block_size - 1) * sizeof(float));
}

void fir_process(const fir_inst_t *s, const float *in, float *out, uint32_t n) {
    uint32_t T = s->num_taps;
    if (T == 0) {
        memset(out, 0, n * sizeof(float));
        return;
    }
    float *st = s->state;
    memcpy(st + T - 1, in, n * sizeof(float));  // in may equal out: copied before any output
    for (uint32_t j = 0; j < n; j++) vec_dot(s->coeffs, st + j, T, &out[j]);
    memmove(st, st + n, (T - 1) * sizeof(float));
}

void lms_norm_init(lms_norm_inst_t *s, uint16_t num_taps, float *coeffs, float *state, float mu,
                   uint32_t block_size) {
    s->num_taps = num_taps;
    s->coeffs = coeffs;
    s->state = state;
    s->mu = mu;
    s->energy = 0;
    s->x0 = 0;
    if (num_taps) memset(state, 0, (num_taps + block_size - 1) * sizeof(float));
}

void lms_norm(lms_norm_inst_t *s, const float *in, const float *ref, float *out, float *err, uint32_t n) {
    uint32_t T = s->num_taps;
    if (T == 0) return;
    float *st = s->state;
    memcpy(st + T - 1, in, n * sizeof(float));
    float energy = s->energy, x0 = s->x0;
    for (uint32_t j = 0; j < n; j++) {
        float *x = st + j;  // x[T - 1] is the newest input
        float xn = x[T - 1];
        energy += xn * xn - x0 * x0;
        x0 = x[0];
        float y;
        vec_dot(s->coeffs, x, T, &y);
        float e = ref[j] - y;
        out[j] = y;
        err[j] = e;
        float w = e * s->mu / (energy + 1.1920929e-07f);
        for (uint32_t k = 0; k < T; k++) s->coeffs[k] += w * x[k];
    }
    s->energy = energy;
    s->x0 = x0;
    memmove(st, st + n, (T - 1) * sizeof(float));
}

// ---- FFT ----

namespace {

// Buffer position p of a radix-8 transform's output holds bin k(p). 512 = 8 x 8 x 8: base-8 digit
// reversal. 256 = 4 x 64: the first radix-4 stage leaves bin q + 4 m in quarter q, and each quarter's
// 64-point radix-8 transform is in base-8 digit-reversed order.
constexpr int bin_at(int N, int p) {
    if (N == 512) return (p % 8) * 64 + ((p / 8) % 8) * 8 + p / 64;
    int q = p / 64, a = (p / 8) % 8, b = p % 8;
    return q + 4 * (b * 8 + a);
}

template <int N, int LEN>
constexpr std::array<uint16_t, LEN> make_bitrev() {
    std::array<uint16_t, LEN> t{};
    int cur[N] = {}, where[N] = {};
    for (int p = 0; p < N; p++) {
        cur[p] = bin_at(N, p);
        where[cur[p]] = p;
    }
    int e = 0;
    // Swap bin i into place i; each swap settles one element, each cycle's last one comes free.
    for (int i = 0; i < N; i++) {
        int j = where[i];
        if (j == i) continue;
        t[e++] = (uint16_t) (i * 8);
        t[e++] = (uint16_t) (j * 8);
        int ki = cur[i];
        cur[j] = ki;
        where[ki] = j;
        cur[i] = i;
        where[i] = i;
    }
    return t;
}

constexpr auto bitrev256 = make_bitrev<256, 440>();
constexpr auto bitrev512 = make_bitrev<512, 448>();

struct twiddles_t {
    float t256[512], t512[1024];
    twiddles_t() {
        for (int k = 0; k < 256; k++) t256[2 * k] = cosf(2 * M_PI * k / 256), t256[2 * k + 1] = sinf(2 * M_PI * k / 256);
        for (int k = 0; k < 512; k++) t512[2 * k] = cosf(2 * M_PI * k / 512), t512[2 * k + 1] = sinf(2 * M_PI * k / 512);
    }
} const twiddles;

// Plans per power-of-two length 16..4096 and direction, made on first use (FFTW's planner is made
// thread-safe first); one plan for buffers aligned as FFTW's SIMD code wants and one for any alignment.
struct fft_plans_t {
    std::once_flag once;
    fftwf_plan aligned[2], any[2];
    std::atomic<bool> made{false};
};
fft_plans_t plans[13];

int log2_len(unsigned n) {
    if (n < 16 || n > 4096 || (n & (n - 1))) return -1;
    return __builtin_ctz(n);
}

// The transforms run out of place into this thread's scratch and are copied back: FFTW's in-place
// plans allocate a buffer on every execute (and are slower than an out-of-place one and a copy).
struct fft_scratch_t {
    fftwf_complex *p = nullptr;
    ~fft_scratch_t() { fftwf_free(p); }
};
thread_local fft_scratch_t fft_scratch;

void make_plans(fft_plans_t &p, int n) {
    fft_planner_thread_safe();
    fftwf_complex *buf = fftwf_alloc_complex(n + 1), *out = fftwf_alloc_complex(n);
    fftwf_complex *odd = (fftwf_complex *) ((float *) buf + 1);  // 4-byte aligned only
    for (int d = 0; d < 2; d++) {
        int sign = d ? FFTW_BACKWARD : FFTW_FORWARD;
        p.aligned[d] = fftwf_plan_dft_1d(n, buf, out, sign, fft_plan_rigor() | FFTW_DESTROY_INPUT);
        p.any[d] = fftwf_plan_dft_1d(n, odd, out, sign, fft_plan_rigor() | FFTW_DESTROY_INPUT | FFTW_UNALIGNED);
    }
    fftwf_free(buf);
    fftwf_free(out);
    p.made.store(true);
}

}  // namespace

void fft_planner_thread_safe() {
    static std::once_flag safe;
    std::call_once(safe, [] { fftwf_make_planner_thread_safe(); });
}

const cfft_inst_t cfft_inst_256 = {256, twiddles.t256, bitrev256.data(), 440};
const cfft_inst_t cfft_inst_512 = {512, twiddles.t512, bitrev512.data(), 448};

void bitrev_32(float *buf, uint16_t table_len, const uint16_t *table) {
    char *b = (char *) buf;
    for (unsigned i = 0; i + 1 < table_len; i += 2) {
        uint64_t x, y;
        memcpy(&x, b + table[i], 8);
        memcpy(&y, b + table[i + 1], 8);
        memcpy(b + table[i], &y, 8);
        memcpy(b + table[i + 1], &x, 8);
    }
}

bool cfft_prepare(int n) {
    int l2 = log2_len((unsigned) n);
    if (l2 < 0) return false;
    std::call_once(plans[l2].once, make_plans, std::ref(plans[l2]), n);
    return true;
}

bool cfft_prepared(int n) {
    int l2 = log2_len((unsigned) n);
    return l2 >= 0 && plans[l2].made.load();
}

bool cfft(const cfft_inst_t *s, float *buf, bool inverse, bool bit_reverse) {
    int n = s->fft_len, l2 = log2_len(n);
    if (l2 < 0) return false;
    fft_plans_t &p = plans[l2];
    std::call_once(p.once, make_plans, std::ref(p), n);
    fftwf_complex *c = (fftwf_complex *) buf;
    fftwf_plan plan = fftwf_alignment_of(buf) == 0 ? p.aligned[inverse] : p.any[inverse];
    if (!fft_scratch.p) fft_scratch.p = fftwf_alloc_complex(4096);  // once per thread
    fftwf_execute_dft(plan, c, fft_scratch.p);
    memcpy(buf, fft_scratch.p, (size_t) n * sizeof(fftwf_complex));
    if (inverse) vec_scale(buf, 1.0f / (float) n, buf, 2 * n);
    if (!bit_reverse && s->bitrev_table) {
        // Natural order back to the transform's digit-reversed order: the swaps in reverse.
        char *b = (char *) buf;
        for (int i = (int) s->bitrev_len - 2; i >= 0; i -= 2) {
            uint64_t x, y;
            memcpy(&x, b + s->bitrev_table[i], 8);
            memcpy(&y, b + s->bitrev_table[i + 1], 8);
            memcpy(b + s->bitrev_table[i], &y, 8);
            memcpy(b + s->bitrev_table[i + 1], &x, 8);
        }
    }
    return true;
}
