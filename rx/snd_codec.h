#pragma once
// The stream encoders: IMA-ADPCM of mono audio (state kept across frames) and of a
// waterfall line (fresh state per line).
#include "rx/snd.h"

// n samples (n even) into n / 2 bytes; first sample in the low nibble.
void snd_adpcm_encode(const s2_t *in, u1_t *out, int n, snd_adpcm_t *st);
// A waterfall line of n pixel bytes encoded in place into n / 2 bytes.
void wf_adpcm_encode_line(u1_t *buf, int n);
