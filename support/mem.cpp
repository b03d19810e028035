/*
 * Treats running out of memory, and arguments that break a helper's rules, as fatal through the
 * panic calls, so a caller gets usable memory rather than a null to test.
 */
#include "support/mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/log.h"

#define STRDUP_MAX 1024

void *norva_calloc(const char *, size_t size) {
    void *p = calloc(1, size ? size : 1);
    if (!p) panic("norva_calloc");
    return p;
}

void norva_strdup_replace(char **dst, const char *, const char *src) {
    size_t n = strlen(src) + 1;
    // n counts the terminator, so the longest text accepted has 1022 characters.
    if (n >= STRDUP_MAX) panic_unlocked("strdup size");
    char *copy = (char *) malloc(n);
    if (!copy) panic_unlocked("strdup");
    memcpy(copy, src, n);
    // Freed only after the copy is made, so src may point into the old *dst.
    free(*dst);
    *dst = copy;
}

void *norva_table_realloc(const char *, void *cur, int cur_n, int add_n, size_t elem_size) {
    if ((cur == nullptr) != (cur_n == 0)) {
        // Callers may hold the Print lock (hence the unlocked panic): then write directly.
        if (log_print_held())
            fprintf(stdout, "INVALID COMBO: cur_size=%d cur_p=%p\n", cur_n, cur);
        else
            log_printf("INVALID COMBO: cur_size=%d cur_p=%p\n", cur_n, cur);
        panic_unlocked("norva_table_realloc");
    }
    check(cur_n >= 0 && add_n >= 0);
    size_t old_bytes = (size_t) cur_n * elem_size;
    // With 4 elements of 8 bytes and 2 more, 32 bytes become 48 and the last 16 are zeroed.
    size_t new_bytes = (size_t) (cur_n + add_n) * elem_size;
    void *t = realloc(cur, new_bytes ? new_bytes : 1);
    if (!t) panic("norva_table_realloc");
    memset((char *) t + old_bytes, 0, new_bytes - old_bytes);
    return t;
}
