#pragma once
// String encodings used by every protocol text (percent-encoding, selective decoding,
// visible form, HTML escaping), splitting, bounded formatting and small helpers.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/types.h"

#define ENCODE_EXPANSION_FACTOR 3
#define STR_DST_STATIC 4
#define STR_DST_STATIC_BUF 512

// str_encode() flags.
#define STR_ENC_VISIBLE 1

// str_split() flags.
#define SPLIT_KEEP_EMPTY 1
#define SPLIT_HONOR_QUOTES 2

struct str_split_t {
    char *str;
    char delim;  // the delimiter that ended the token; 0 for the last
};

// Built once at start (kstr_init); the entry for a byte is at most 3 characters.
void str_visible_init();
const char *str_visible_char(u1_t c);

// The percent codec every protocol text uses.
// Encoding keeps letters, digits and the characters ._-$,;~() and writes every other
// byte as '%' and two lower-case hexadecimal digits. Into dst (dst_size bytes, the text
// always terminated): stops before a sequence that would not fit; returns the length.
size_t pct_encode(const char *s, size_t len, char *dst, size_t dst_size);
std::string pct_encode(std::string_view s);
// Decoding: '%' and two hexadecimal digits (either case) become that byte; a '%' without
// them stays as it is. PCT_FORM: '+' also becomes a blank (form fields). PCT_SAFE: only
// the bytes that are harmless in a protocol text are decoded (not controls, not 0x7f and
// above, not '"', '%' or '\'); PCT_SAFE_MARKUP also decodes &'+;<>` (only with PCT_SAFE).
// dst may be s (decoding only shortens). Returns the length written, or -1 when dst
// (dst_size bytes, always terminated) was too small for the whole text.
#define PCT_FORM 1
#define PCT_SAFE 2
#define PCT_SAFE_MARKUP 4
int pct_decode(const char *s, size_t len, char *dst, size_t dst_size, int flags = 0);
std::string pct_decode(std::string_view s, int flags = 0);

// The stack-or-heap formatter: printf into a 1 KB buffer on the stack, or onto the heap
// when the text is longer. `p` and `len` stay valid while the object lives; a format
// error gives the empty text.
struct str_fmt_t {
    char stack[1024];
    char *p = stack;
    int len = 0;
    str_fmt_t(const char *fmt, va_list ap);
    str_fmt_t(const str_fmt_t &) = delete;
    str_fmt_t &operator=(const str_fmt_t &) = delete;
    ~str_fmt_t();
};

// printf into a new string, or onto the end of one (a format error adds nothing).
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void strf_append(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Newly allocated; the caller frees it. Null encodes as the text "null".
char *str_encode(const char *s, int flags = 0);
// Into dst when the worst case fits dst_size (its length returned), else (size_t) -1.
size_t str_encode_to(char *dst, size_t dst_size, const char *s, int flags = 0);
// Into a static buffer; a text longer than 170 characters is fatal.
char *str_encode_static(const char *s, int flags = 0);
void str_decode_inplace(char *s);
char *str_decode_static(const char *s, int which = 0);
void str_decode_selective(char *s, bool flag = false);

char *str_html_escape(char *s, int *count = nullptr, int *high = nullptr);
void str_remove_ctrl(char *s, int *count = nullptr, int *high = nullptr);
void str_unescape_quotes(char *s);

int str_split(const char *s, char **copy, const char *delims, str_split_t *out, int n, int flags = 0);
// Replaces every occurrence, left to right; the text put in is never searched again.
// Null when the pattern does not occur. *malloced: 1 when the result is a new string
// (the caller frees it), 0 when s was changed in place.
char *str_replace(char *s, const char *pattern, const char *replacement, int *malloced);

bool str_begins_with(const char *s, const char *prefix);
const char *str_ends_with(const char *s, const char *suffix);
const char *str_skip_prefix(const char *s, const char *prefix);

char *str_copy(char *dst, const char *src);
char *str_ncpy(char *dst, const char *src, size_t n);
int str_nlen(const char *s, int max);

// Copies src into a field of size bytes and fills the rest with zero bytes (no
// terminator when src fills the field); src longer than size is fatal.
void str_fill_field(char *dst, size_t size, const char *src);
// Copies n characters of src and terminates.
char *str_copy_term(char *dst, const char *src, size_t n);
// Appends within a buffer of size bytes, always terminated.
char *str_ncat(char *dst, const char *src, size_t size);
void str_replace_char(char *s, char from, char to);
// Blanks the characters that would open markup: < > & " '.
void str_blank_html(char *s);
// Visible form through the table into static buffer `which`.
char *str_visible_static(const char *s, int which = 0);

int norva_snprintf_int(char *buf, int buflen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int norva_vsnprintf_int(char *buf, int buflen, const char *fmt, va_list ap);
// Formats into buf, then replaces it by its percent-encoded form; returns the length.
int snprintf_encoded(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
