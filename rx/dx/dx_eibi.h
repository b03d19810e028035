#pragma once
// The built-in EiBi schedule: rows in frequency order and the identity text table.
#include "support/types.h"

struct dx_eibi_row_t {
    float freq;  // kHz
    u2_t begin, end;
    u4_t flags;  // type 16-27, day mask (as the label entry)
    u2_t str;    // identity in dx_eibi_texts
    char country[4], language[4], target[4];
};
extern const dx_eibi_row_t dx_eibi_rows[];
extern const int dx_eibi_n;
extern const char *const dx_eibi_texts[];
// The encoded form of text i (made once, kept for the process's life).
const char *dx_eibi_texts_enc(int i);
