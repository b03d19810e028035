#pragma once
// Four-lane float vectors through GCC's vector extensions: SSE on the PC, NEON on the board. Loads
// and stores go through memcpy, so no alignment is assumed.
#include <cstring>

typedef float v4sf __attribute__((vector_size(16)));

static inline v4sf v4_load(const float *p) {
    v4sf v;
    memcpy(&v, p, sizeof(v));
    return v;
}
static inline void v4_store(float *p, v4sf v) { memcpy(p, &v, sizeof(v)); }
static inline v4sf v4_set1(float x) { return (v4sf){x, x, x, x}; }
static inline float v4_sum(v4sf v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// sum a[i] b[i] over n, eight lanes in flight.
static inline float v4_dot(const float *a, const float *b, unsigned n) {
    v4sf s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += v4_load(a + i) * v4_load(b + i);
        s1 += v4_load(a + i + 4) * v4_load(b + i + 4);
    }
    if (i + 4 <= n) {
        s0 += v4_load(a + i) * v4_load(b + i);
        i += 4;
    }
    float s = v4_sum(s0 + s1);
    for (; i < n; i++) s += a[i] * b[i];
    return s;
}

// Both sum w[i] x[i] and sum x[i]^2 in one pass.
static inline void v4_dot_power(const float *w, const float *x, unsigned n, float *dot, float *pw) {
    v4sf d0 = {0, 0, 0, 0}, d1 = d0, p0 = d0, p1 = d0;
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        v4sf x0 = v4_load(x + i), x1 = v4_load(x + i + 4);
        d0 += v4_load(w + i) * x0;
        d1 += v4_load(w + i + 4) * x1;
        p0 += x0 * x0;
        p1 += x1 * x1;
    }
    float d = v4_sum(d0 + d1), p = v4_sum(p0 + p1);
    for (; i < n; i++) d += w[i] * x[i], p += x[i] * x[i];
    *dot = d;
    *pw = p;
}

// w[i] = c0 w[i] + c1 x[i]
static inline void v4_leak_update(float *w, const float *x, unsigned n, float c0, float c1) {
    v4sf a = v4_set1(c0), b = v4_set1(c1);
    unsigned i = 0;
    for (; i + 4 <= n; i += 4) v4_store(w + i, a * v4_load(w + i) + b * v4_load(x + i));
    for (; i < n; i++) w[i] = c0 * w[i] + c1 * x[i];
}
