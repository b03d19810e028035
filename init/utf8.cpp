#include "init/utf8.h"

static inline bool cont(unsigned char c) { return (c & 0xc0) == 0x80; }

// Number of continuation bytes a lead byte announces, -1 when it is not a lead byte.
static inline int lead_len(unsigned char c) {
    if (c < 0x80) return 0;
    if (c >= 0xc0 && c <= 0xdf) return 1;
    if (c >= 0xe0 && c <= 0xef) return 2;
    if (c >= 0xf0 && c <= 0xf7) return 3;
    return -1;
}

// Length of the well-formed sequence at s, 0 when there is none: a lead byte, its
// continuation bytes, no overlong form, no surrogate, nothing above U+10FFFF.
static int valid_len(const unsigned char *s) {
    unsigned char c = s[0];
    int n = lead_len(c);
    if (n == 0) return 1;
    if (n < 0) return 0;
    for (int i = 1; i <= n; i++)
        if (!cont(s[i])) return 0;
    unsigned cp;
    if (n == 1) {
        cp = ((c & 0x1fu) << 6) | (s[1] & 0x3fu);
        if (cp < 0x80) return 0;
    } else if (n == 2) {
        cp = ((c & 0x0fu) << 12) | ((s[1] & 0x3fu) << 6) | (s[2] & 0x3fu);
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    } else {
        cp = ((c & 0x07u) << 18) | ((s[1] & 0x3fu) << 12) | ((s[2] & 0x3fu) << 6) | (s[3] & 0x3fu);
        if (cp < 0x10000 || cp > 0x10ffff) return 0;
    }
    return n + 1;
}

const char *utf8_check(const char *str) {
    const unsigned char *s = (const unsigned char *) str;
    while (*s) {
        int n = valid_len(s);
        if (n == 0) return (const char *) s;
        s += n;
    }
    return nullptr;
}

// Whatever the check refuses is mended here, so one repair always leaves a text that
// passes the check: the first byte of a refused sequence is replaced and the scan goes
// on at the next byte, where stray continuation bytes are replaced in turn.
int utf8_repair(char *str, int replacement) {
    if (replacement < 0 || replacement >= 128) return -1;
    unsigned char *s = (unsigned char *) str;
    int fixed = 0;
    while (*s) {
        int n = valid_len(s);
        if (n > 0) {
            s += n;
        } else {
            *s++ = (unsigned char) replacement;
            fixed++;
        }
    }
    return fixed;
}
