/*
 * Packs samples into 4-bit codes and back. Encoder and decoder both move prev and index through
 * update, so the two stay in step as long as they start from the same values. The entry points set
 * the limits on each call but not index or prev, which the caller must supply, with index in
 * 0..88.
 */
#include "rx/dsp/ima_adpcm.h"

namespace {

constexpr int16_t step_table[89] = {
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
    107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
    876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
    5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
    27086, 29794, 32767};
// Looked up by the whole code; the sign bit makes no difference. Magnitudes 0..3 shrink the step
// slowly, 4..7 grow it fast.
constexpr int index_adjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

inline void update(ima_adpcm_state_t *st, int code) {
    int step = step_table[st->index];
    int delta = step >> 3;
    if (code & 4) delta += step;
    if (code & 2) delta += step >> 1;
    if (code & 1) delta += step >> 2;
    int p = (code & 8) ? st->prev - delta : st->prev + delta;
    // The sum is held in an int, so it can pass the 16-bit limits before it is clamped.
    st->prev = p > st->max ? st->max : p < st->min ? st->min : p;
    int ix = st->index + index_adjust[code];
    st->index = ix < 0 ? 0 : ix > 88 ? 88 : ix;
}

// From prev 0 and index 0 (step 7), s = 10 gives 10 >= 7, then 3 >= 3, then 0 < 1: code 6. update
// adds 0 + 7 + 3, so prev becomes 10 and index 6.
inline int encode(ima_adpcm_state_t *st, int s) {
    int step = step_table[st->index];
    int d = s - st->prev, code = 0;
    if (d < 0) code = 8, d = -d;
    if (d >= step) code |= 4, d -= step;
    step >>= 1;
    if (d >= step) code |= 2, d -= step;
    step >>= 1;
    if (d >= step) code |= 1;
    update(st, code);
    return code;
}

template <typename T>
void encode_all(const T *in, uint8_t *out, int n, ima_adpcm_state_t *st) {
    for (int i = 0; i + 1 < n; i += 2) {
        int lo = encode(st, in[i]);
        int hi = encode(st, in[i + 1]);
        // Codes 6 then 1 pack to 0x16; the first sample has to be encoded first, as it changes the
        // state.
        out[i / 2] = (uint8_t) (lo | (hi << 4));
    }
}

template <typename T>
void decode_all(const uint8_t *in, T *out, int n_bytes, ima_adpcm_state_t *st) {
    for (int i = 0; i < n_bytes; i++) {
        update(st, in[i] & 0xf);
        out[2 * i] = (T) st->prev;
        update(st, in[i] >> 4);
        out[2 * i + 1] = (T) st->prev;
    }
}

}  // namespace

void ima_encode_audio(const int16_t *in, uint8_t *out, int n, ima_adpcm_state_t *st) {
    st->max = 32767, st->min = -32768;
    encode_all(in, out, n, st);
}

void ima_encode_waterfall(const uint8_t *in, uint8_t *out, int n, ima_adpcm_state_t *st) {
    st->max = 255, st->min = 0;
    encode_all(in, out, n, st);
}

void ima_decode_audio(const uint8_t *in, int16_t *out, int n_bytes, ima_adpcm_state_t *st) {
    st->max = 32767, st->min = -32768;
    decode_all(in, out, n_bytes, st);
}

void ima_decode_waterfall(const uint8_t *in, uint8_t *out, int n_bytes, ima_adpcm_state_t *st) {
    st->max = 255, st->min = 0;
    decode_all(in, out, n_bytes, st);
}
