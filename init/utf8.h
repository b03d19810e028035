#pragma once
// UTF-8 validity check and in-place repair.

// nullptr when s is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF),
// else the first byte of the first invalid sequence.
const char *utf8_check(const char *s);
// In place: every byte that does not begin a lead byte with its full run of continuation
// bytes becomes `replacement` (must be below 128, else -1 and no change). Returns the
// number of bytes replaced.
int utf8_repair(char *s, int replacement);
