#pragma once
// IMA/DVI 4-bit ADPCM for audio frames (16-bit samples, limits -32768..32767, state kept from frame
// to frame) and waterfall lines (8-bit values, limits 0..255, fresh state per line). Two samples per
// byte, the first in the low nibble.
#include <cstdint>

struct ima_adpcm_state_t {
    int index;  // step index 0..88
    int prev;   // predicted value
    int max, min;
};

// n samples (an odd last one is not encoded) into n / 2 bytes.
void ima_encode_audio(const int16_t *in, uint8_t *out, int n, ima_adpcm_state_t *st);
void ima_encode_waterfall(const uint8_t *in, uint8_t *out, int n, ima_adpcm_state_t *st);
// n_bytes into 2 n_bytes samples.
void ima_decode_audio(const uint8_t *in, int16_t *out, int n_bytes, ima_adpcm_state_t *st);
void ima_decode_waterfall(const uint8_t *in, uint8_t *out, int n_bytes, ima_adpcm_state_t *st);
