/*
 * Converts, splits, compares and formats C strings for the rest of the program. The percent codec
 * has one bounded encoder and one decoder with flags, and the in-place, static-buffer and
 * std::string forms of decoding are thin layers over that decoder; the char * encoders share a
 * separate unbounded loop and size its output beforehand by the worst case. Results come back in
 * place, in newly allocated memory or in per-thread static buffers, which later calls in the same
 * thread overwrite. The printf helpers format on the stack first and move to the heap only for
 * long text.
 */
#include "support/str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/log.h"

// This module's static buffers are smaller than the logger's; the check texts name them alike.
#undef N_DST_STATIC_BUF
#define N_DST_STATIC_BUF STR_DST_STATIC_BUF

namespace {
// One set per task: a result handed to a log call is not overwritten by another task.
thread_local char dst_static[STR_DST_STATIC][STR_DST_STATIC_BUF];

// Indexed by byte value and filled once by build_visible(); afterwards it is only read, so threads
// can share it without a lock.
char visible[256][4];
std::once_flag visible_once;

const char hex_lc[] = "0123456789abcdef";

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool pct_keep(u1_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminator, so without the test of c a zero byte would count as a
    // character to keep.
    return c && strchr("._-$,;~()", c);
}

// 0 never, 1 always, 2 only with the flag.
int selective_class(int c) {
    if (c < 0x20 || c >= 0x7f) return 0;
    // Leaving '%' encoded keeps a decoded text from forming new sequences: "%2541" stays as it is
    // instead of becoming "%41", which another decoding would turn into "A".
    if (c == '"' || c == '%' || c == '\\') return 0;
    if (strchr("&'+;<>`", c)) return 2;
    return 1;
}

// Control characters without a C escape use caret form, so 0x01 gives "^A"; bytes from 0x7f up
// become two bare hex digits, so 0xe9 gives "e9".
void build_visible() {
    for (int c = 0; c < 256; c++) {
        char *v = visible[c];
        if (c < 0x20) {
            const char *esc = nullptr;
            switch (c) {
                case 0x08: esc = "\\b"; break;
                case 0x09: esc = "\\t"; break;
                case 0x0a: esc = "\\n"; break;
                case 0x0d: esc = "\\r"; break;
                case 0x1b: esc = "\\e"; break;
            }
            if (esc)
                strcpy(v, esc);
            else
                v[0] = '^', v[1] = (char) (c + 0x40), v[2] = '\0';
        } else if (c < 0x7f) {
            v[0] = (char) c, v[1] = '\0';
        } else {
            v[0] = hex_lc[c >> 4], v[1] = hex_lc[c & 15], v[2] = '\0';
        }
    }
}

// Does no bounds check: dst must hold encode_worst() bytes for the same text and flags. Returns
// the length without the terminator.
size_t encode_into(char *dst, const char *s, int flags) {
    char *d = dst;
    for (const u1_t *p = (const u1_t *) s; *p; p++) {
        u1_t c = *p;
        if (flags & STR_ENC_VISIBLE) {
            if (c >= 0x20 && c <= 0x7e) {
                *d++ = (char) c;
            } else {
                *d++ = '<', *d++ = hex_lc[c >> 4], *d++ = hex_lc[c & 15], *d++ = '>';
            }
        } else if (pct_keep(c)) {
            *d++ = (char) c;
        } else {
            *d++ = '%', *d++ = hex_lc[c >> 4], *d++ = hex_lc[c & 15];
        }
    }
    *d = '\0';
    return d - dst;
}

// Without PCT_SAFE every byte value may be decoded; PCT_SAFE_MARKUP matters only together with it.
bool decodes(int b, int flags) {
    if (!(flags & PCT_SAFE)) return true;
    int cls = selective_class(b);
    return cls == 1 || (cls == 2 && (flags & PCT_SAFE_MARKUP));
}

// Visible form takes up to 4 bytes per input byte.
size_t encode_worst(size_t slen, int flags) {
    // The added byte is for the terminator: 10 input bytes need 31 in percent form and 41 in
    // visible form.
    return slen * ((flags & STR_ENC_VISIBLE) ? 4 : ENCODE_EXPANSION_FACTOR) + 1;
}
}  // namespace

size_t pct_encode(const char *s, size_t len, char *dst, size_t dst_size) {
    if (!dst_size) return 0;
    size_t j = 0;
    for (size_t i = 0; i < len; i++) {
        u1_t c = (u1_t) s[i];
        if (pct_keep(c)) {
            if (j + 1 >= dst_size) break;
            dst[j++] = (char) c;
        } else {
            // Needs three bytes and the terminator, so with dst_size 4 one sequence fits at j = 0;
            // a sequence is never cut in the middle.
            if (j + 3 >= dst_size) break;
            dst[j++] = '%', dst[j++] = hex_lc[c >> 4], dst[j++] = hex_lc[c & 15];
        }
    }
    dst[j] = '\0';
    return j;
}

std::string pct_encode(std::string_view s) {
    std::string out(s.size() * ENCODE_EXPANSION_FACTOR + 1, '\0');
    out.resize(pct_encode(s.data(), s.size(), out.data(), out.size()));
    return out;
}

// Each round writes one byte and consumes one or three, so the write position never passes the
// read position and s can serve as dst. "a%20b" goes from five bytes to three, "a b".
int pct_decode(const char *s, size_t len, char *dst, size_t dst_size, int flags) {
    size_t i = 0, j = 0;
    for (; i < len && j + 1 < dst_size; j++) {
        int b = -1;
        // Both digits must lie within len, so a '%' in the last two positions is copied as it
        // stands.
        if (s[i] == '%' && i + 2 < len) {
            int h = hex_val(s[i + 1]), l = h < 0 ? -1 : hex_val(s[i + 2]);
            if (l >= 0) b = h * 16 + l;
        }
        // A valid sequence that the flags refuse falls through to the plain copy: its '%' is kept
        // now and its digits follow in the next rounds.
        if (b >= 0 && decodes(b, flags)) {
            dst[j] = (char) b;
            i += 3;
        } else if ((flags & PCT_FORM) && s[i] == '+') {
            dst[j] = ' ';
            i++;
        } else {
            dst[j] = s[i++];
        }
    }
    if (dst_size) dst[j] = '\0';
    // Input left over means that dst filled up first; the part that fitted is still terminated.
    return i >= len ? (int) j : -1;
}

// The length comes from the count and not from a terminator, so a decoded zero byte stays inside
// the string.
std::string pct_decode(std::string_view s, int flags) {
    std::string out(s.size() + 1, '\0');
    int n = pct_decode(s.data(), s.size(), out.data(), out.size(), flags);
    out.resize(n < 0 ? 0 : (size_t) n);
    return out;
}

str_fmt_t::str_fmt_t(const char *fmt, va_list ap) {
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
    va_copy(ap2, ap);
    len = vsnprintf(stack, sizeof(stack), fmt, ap);
    if (len < 0) {
        len = 0;
        stack[0] = '\0';
    } else if (len >= (int) sizeof(stack)) {
        char *h = (char *) malloc((size_t) len + 1);
        if (h) {
            vsnprintf(h, (size_t) len + 1, fmt, ap2);
            p = h;
        } else {
            len = (int) sizeof(stack) - 1;  // cut, as snprintf left it
        }
    }
    va_end(ap2);
}

// p differs from stack only after a successful malloc, so this comparison decides who owns the
// text.
str_fmt_t::~str_fmt_t() {
    if (p != stack) free(p);
}

std::string strf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    str_fmt_t f(fmt, ap);
    va_end(ap);
    return std::string(f.p, f.len);
}

void strf_append(std::string &s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    str_fmt_t f(fmt, ap);
    va_end(ap);
    // The text is complete before s changes, so the arguments may point into s itself.
    s.append(f.p, f.len);
}

void str_visible_init() { std::call_once(visible_once, build_visible); }

// Builds the table on first use, so it works without an earlier str_visible_init(); the result
// points into the shared table and must not be freed.
const char *str_visible_char(u1_t c) {
    str_visible_init();
    return visible[c];
}

char *str_encode(const char *s, int flags) {
    if (!s) s = "null";
    size_t slen = strlen(s);
    char *dst = (char *) malloc(encode_worst(slen, flags));
    if (!dst) panic("str_encode");
    encode_into(dst, s, flags);
    return dst;
}

size_t str_encode_to(char *dst, size_t dst_size, const char *s, int flags) {
    if (!s) s = "null";
    // Judged by the worst case and not by the real length: "abc" is refused below 10 bytes
    // although it would fill only 4. Nothing is written to dst on refusal.
    if (encode_worst(strlen(s), flags) > dst_size) return (size_t) -1;
    return encode_into(dst, s, flags);
}

char *str_encode_static(const char *s, int flags) {
    if (!s) s = "null";
    size_t slen = strlen(s);
    // 170 characters give 510 and pass, 171 give 513 and fail.
    check((slen * ENCODE_EXPANSION_FACTOR) < N_DST_STATIC_BUF);
    // In visible form 127 characters need 509 bytes and fit, while 128 need 513; lengths from 128
    // to 170 therefore take the heap path.
    if (encode_worst(slen, flags) > N_DST_STATIC_BUF) {
        // Visible form of a text near the limit: encode on the heap and cut to fit.
        char *t = str_encode(s, flags);
        str_ncpy(dst_static[0], t, N_DST_STATIC_BUF);
        free(t);
        return dst_static[0];
    }
    encode_into(dst_static[0], s, flags);
    return dst_static[0];
}

void str_decode_inplace(char *s) {
    if (!s) return;
    size_t n = strlen(s);
    pct_decode(s, n, s, n + 1);
}

// Each value of which selects a separate buffer, so up to four results can be held at once in a
// thread; buffer 0 is also the one str_encode_static() writes. Null gives the empty text, and a
// longer result is cut at 511 bytes.
char *str_decode_static(const char *s, int which) {
    check(which < N_DST_STATIC);
    char *dst = dst_static[which];
    dst[0] = '\0';
    if (s) pct_decode(s, strlen(s), dst, N_DST_STATIC_BUF);
    return dst;
}

void str_decode_selective(char *s, bool flag) {
    if (!s) return;
    size_t n = strlen(s);
    pct_decode(s, n, s, n + 1, PCT_SAFE | (flag ? PCT_SAFE_MARKUP : 0));
}

// Compacts the text in place. The counts are of bytes kept, and high is the part of them from 0x80
// up, so a two-byte UTF-8 letter adds 2 to both; null text gives 0 for both.
void str_remove_ctrl(char *s, int *count, int *high) {
    int n = 0, hi = 0;
    if (s) {
        char *w = s;
        for (u1_t *r = (u1_t *) s; *r; r++) {
            if (*r < 0x20 || *r == 0x7f) continue;
            if (*r >= 0x80) hi++;
            n++;
            *w++ = (char) *r;
        }
        *w = '\0';
    }
    if (count) *count = n;
    if (high) *high = hi;
}

// Null means that nothing needed escaping and s itself, now without control characters, is the
// result. Otherwise the result is a new string that the caller frees, and s is unchanged.
char *str_html_escape(char *s, int *count, int *high) {
    if (!s || !strpbrk(s, "<>&\"'")) {
        str_remove_ctrl(s, count, high);
        return nullptr;
    }
    // The longest replacements, "&quot;" and "&apos;", have six characters, so six bytes per input
    // byte are enough.
    char *dst = (char *) malloc(strlen(s) * 6 + 1);
    if (!dst) panic("str_html_escape");
    char *w = dst;
    for (const char *r = s; *r; r++) {
        const char *rep = nullptr;
        switch (*r) {
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '&': rep = "&amp;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&apos;"; break;
        }
        if (rep) {
            size_t l = strlen(rep);
            memcpy(w, rep, l);
            w += l;
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
    // Counts are taken after escaping, so one '&' counts as the five characters of "&amp;".
    str_remove_ctrl(dst, count, high);
    return dst;
}

void str_unescape_quotes(char *s) {
    if (!s) return;
    char *w = s;
    for (char *r = s; *r; r++) {
        // Only a backslash directly before a quote is dropped; of two backslashes and a quote, the
        // first backslash and the quote remain.
        if (r[0] == '\\' && (r[1] == '"' || r[1] == '\'')) r++;
        *w++ = *r;
    }
    *w = '\0';
}

// The tokens point into *copy, so the caller must keep it while using them and then free it. At
// most n tokens are stored and text after the n-th is dropped. "a,,b" split at a comma gives two
// tokens, or three with SPLIT_KEEP_EMPTY.
int str_split(const char *s, char **copy, const char *delims, str_split_t *out, int n, int flags) {
    *copy = strdup(s ? s : "");
    if (!*copy) panic("str_split");
    // Quotes are honoured only with a single delimiter character. They stay in the token, and an
    // unclosed quote runs to the end of the text.
    bool quotes = (flags & SPLIT_HONOR_QUOTES) && strlen(delims) == 1;
    int count = 0;
    char *p = *copy;
    while (count < n) {
        char *tok = p, *q = p;
        bool in_q = false;
        for (; *q; q++) {
            if (quotes && *q == '"') {
                // A doubled quote inside a quoted part does not close it; both characters remain
                // in the token.
                if (in_q && q[1] == '"') {
                    q++;
                    continue;
                }
                in_q = !in_q;
                continue;
            }
            if (!in_q && strchr(delims, *q)) break;
        }
        // The delimiter is saved before the terminator overwrites it, because it is stored with
        // the token and also decides whether text follows.
        char d = *q;
        *q = '\0';
        if (*tok)
            out[count++] = {tok, d};
        else if (flags & SPLIT_KEEP_EMPTY)
            out[count++] = {tok, 0};
        if (!d) break;
        p = q + 1;
    }
    // The list ends with a null entry only when there is room; with n tokens the caller must rely
    // on the count.
    if (count < n) out[count].str = nullptr;
    return count;
}

char *str_replace(char *s, const char *pattern, const char *replacement, int *malloced) {
    if (malloced) *malloced = 0;
    if (!s || !pattern || !*pattern || !replacement || !strstr(s, pattern)) return nullptr;
    size_t pl = strlen(pattern), rl = strlen(replacement);
    // A replacement no longer than the pattern lets the write position trail the read position, so
    // the text can be rewritten in place.
    if (rl <= pl) {
        char *w = s, *r = s, *m;
        while ((m = strstr(r, pattern))) {
            size_t k = m - r;
            memmove(w, r, k);
            w += k;
            memcpy(w, replacement, rl);
            w += rl;
            r = m + pl;
        }
        memmove(w, r, strlen(r) + 1);
        return s;
    }
    size_t hits = 0;
    // Steps over whole matches just as the copying loop does, so the size is exact: "a.b.c" with
    // "." replaced by "--" needs 5 + 2 * 1 + 1 = 8 bytes.
    for (const char *m = s; (m = strstr(m, pattern)); m += pl) hits++;
    char *dst = (char *) malloc(strlen(s) + hits * (rl - pl) + 1);
    if (!dst) panic("str_replace");
    char *w = dst;
    const char *r = s, *m;
    while ((m = strstr(r, pattern))) {
        memcpy(w, r, m - r);
        w += m - r;
        memcpy(w, replacement, rl);
        w += rl;
        r = m + pl;
    }
    strcpy(w, r);
    if (malloced) *malloced = 1;
    return dst;
}

bool str_begins_with(const char *s, const char *prefix) {
    return s && prefix && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Returns where the suffix starts within s; an empty suffix gives the address of the terminator
// and not null.
const char *str_ends_with(const char *s, const char *suffix) {
    if (!s || !suffix) return nullptr;
    size_t sl = strlen(s), xl = strlen(suffix);
    if (xl > sl) return nullptr;
    const char *t = s + sl - xl;
    return strcmp(t, suffix) == 0 ? t : nullptr;
}

const char *str_skip_prefix(const char *s, const char *prefix) {
    return str_begins_with(s, prefix) ? s + strlen(prefix) : s;
}

char *str_copy(char *dst, const char *src) { return strcpy(dst, src); }

// Unlike strncpy it terminates for every n above 0 and does not pad; it reads at most n - 1 bytes
// of src.
char *str_ncpy(char *dst, const char *src, size_t n) {
    if (n == 0) return dst;
    size_t l = strnlen(src, n - 1);
    memcpy(dst, src, l);
    dst[l] = '\0';
    return dst;
}

// Looks one character beyond max, so a text that is too long shows as max + 1: with max 5,
// "abcdefgh" gives 6.
int str_nlen(const char *s, int max) {
    if (!s || !*s || max < 0) return 0;
    return (int) strnlen(s, (size_t) max + 1);
}

void str_fill_field(char *dst, size_t size, const char *src) {
    size_t slen = strlen(src);
    check(slen <= size);
    memset(dst, 0, size);
    memcpy(dst, src, slen);
}

char *str_copy_term(char *dst, const char *src, size_t n) {
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// With size 8, "hello" and "world" become "hellowo". A dst that is full, or has no terminator
// within size, is left as it is.
char *str_ncat(char *dst, const char *src, size_t size) {
    size_t dl = strnlen(dst, size);
    if (dl + 1 >= size) return dst;
    str_ncpy(dst + dl, src, size - dl);
    return dst;
}

void str_replace_char(char *s, char from, char to) {
    if (!s) return;
    for (; *s; s++)
        if (*s == from) *s = to;
}

void str_blank_html(char *s) {
    if (!s) return;
    for (; *s; s++)
        if (strchr("<>&\"'", *s)) *s = ' ';
}

char *str_visible_static(const char *s, int which) {
    check(which < N_DST_STATIC);
    str_visible_init();
    char *dst = dst_static[which];
    size_t n = 0;
    for (const u1_t *p = (const u1_t *) (s ? s : ""); *p; p++) {
        const char *v = visible[*p];
        size_t l = strlen(v);
        // Stops before an entry that would not fit whole, so a form such as "^A" is never split.
        if (n + l >= N_DST_STATIC_BUF) break;
        memcpy(dst + n, v, l);
        n += l;
    }
    dst[n] = '\0';
    return dst;
}

// Returns the length really stored, at most buflen - 1, where vsnprintf would return the length
// wanted; an error gives 0.
int norva_vsnprintf_int(char *buf, int buflen, const char *fmt, va_list ap) {
    // Reached from the logger too: it must not log while the Print lock is held.
    bool may_log = !log_print_held();
    if (buflen < 1) {
        if (may_log) log_printf("WARNING norva_vsnprintf_int: buflen=%d which is < 1\n", buflen);
        return 0;
    }
    int n = vsnprintf(buf, buflen, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    if (n >= buflen) {
        if (may_log) log_printf("WARNING norva_vsnprintf_int: n=%d buflen=%d RESULT TRUNCATED\n", n, buflen);
        return buflen - 1;
    }
    return n;
}

int norva_snprintf_int(char *buf, int buflen, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = norva_vsnprintf_int(buf, buflen, fmt, ap);
    va_end(ap);
    return n;
}

int snprintf_encoded(char *buf, int size, const char *fmt, ...) {
    check(size >= 1);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    char *enc = str_encode(buf);
    int slen = size - 1;
    int slen2 = (int) strlen(enc);
    // The encoded text must fit the same buffer, or the check is fatal: "a b" grows from 3 to 5
    // characters, so size must be at least 6.
    check(slen2 <= slen);
    memcpy(buf, enc, slen2 + 1);
    free(enc);
    return slen2;
}
