/*
 * Packs samples into 4-bit IMA-ADPCM codes, two to a byte, by coding each sample's difference from
 * a running prediction. Both public encoders drive the same per-sample step, which updates the
 * prediction and step index in the state it is given. Samples must go through in order, since each
 * code depends on that state.
 */
#include "rx/snd_codec.h"

namespace {
constexpr int step_table[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int index_adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Rebuilds the prediction from the code's own truncated shifts, as a decoder does, so rounding
// errors do not pile up. With prev 0, index 0 and s 10, step 7 gives code 6, delta 10, prev 10 and
// index 6.
inline int encode_one(int s, snd_adpcm_t *st) {
    int step = step_table[st->index];
    int d = s - st->prev;
    int code = 0;
    if (d < 0) code = 8, d = -d;
    int delta = step >> 3;
    if (d >= step) code |= 4, d -= step, delta += step;
    if (d >= step >> 1) code |= 2, d -= step >> 1, delta += step >> 1;
    if (d >= step >> 2) code |= 1, delta += step >> 2;
    int p = (code & 8) ? st->prev - delta : st->prev + delta;
    st->prev = p > st->max ? st->max : (p < st->min ? st->min : p);
    int i = st->index + index_adjust[code & 7];
    st->index = i < 0 ? 0 : (i > 88 ? 88 : i);
    return code;
}
}  // namespace

void snd_adpcm_encode(const s2_t *in, u1_t *out, int n, snd_adpcm_t *st) {
    st->max = 32767;
    st->min = -32768;
    for (int i = 0; i + 1 < n; i += 2) {
        int lo = encode_one(in[i], st);
        int hi = encode_one(in[i + 1], st);
        out[i / 2] = (u1_t) (lo | (hi << 4));
    }
}

void wf_adpcm_encode_line(u1_t *buf, int n) {
    snd_adpcm_t st = {0, 0, 255, 0};
    for (int i = 0; i + 1 < n; i += 2) {
        int lo = encode_one(buf[i], &st);
        int hi = encode_one(buf[i + 1], &st);
        // Both pixels are read before this write and i / 2 never passes i, so no unread pixel is
        // overwritten.
        buf[i / 2] = (u1_t) (lo | (hi << 4));
    }
}
