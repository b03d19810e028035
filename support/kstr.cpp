/*
 * Hands out string handles from a static array whose unused entries form a linked list of indices
 * under one lock. Building and joining strings goes through kstr_malloc, which takes an entry or
 * resizes its buffer, and ends in kstr_free or kstr_detach, which return the entry. The lock
 * guards the list and the counts, not the text, so a handle belongs to one task at a time. The
 * pool sets itself up on first use.
 */
#include "support/kstr.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "support/log.h"
#include "support/str.h"
#include "support/task.h"

// Index 0 is a real entry, so the end mark lies above the valid indices.
#define KSTR_FREE_END (KSTRINGS + 1)

namespace {
kstr_t kstrings[KSTRINGS];
lock_t kstr_lock;
int free_head;
int in_use, hi_water;
std::once_flag init_once;

void init_pool() {
    for (int i = 0; i < KSTRINGS; i++) {
        kstrings[i].next_free = (s2_t) (i + 1 < KSTRINGS ? i + 1 : KSTR_FREE_END);
        kstrings[i].flags = 0;
        kstrings[i].sp = nullptr;
        kstrings[i].size = 0;
    }
    free_head = 0;
    in_use = hi_water = 0;
    lock_init(&kstr_lock, "kstr");
    str_visible_init();
    // A child forked while another task is inside the pool would find its copy of the
    // lock held for good: the pool is held across every fork, so the copy is free.
    pthread_atfork([] { lock_enter(&kstr_lock); }, [] { lock_leave(&kstr_lock); }, [] { lock_leave(&kstr_lock); });
}

kstr_t *entry(const char *s) { return (kstr_t *) s; }

// Stops the program on a handle whose entry is free, such as one freed twice in a row.
kstr_t *entry_checked(const char *s) {
    kstr_t *ks = entry(s);
    check(ks->flags & 1);
    return ks;
}

kstr_t *take_entry() {
    std::call_once(init_once, init_pool);
    lock_enter(&kstr_lock);
    if (free_head == KSTR_FREE_END) {
        // Released before logging: the Print lock is taken before this one, never after it.
        lock_leave(&kstr_lock);
        log_printf("out of kstrs: KSTRINGS=%d(0x%x) increase?\n", KSTRINGS, KSTRINGS);
        panic("kstr_malloc");
    }
    kstr_t *ks = &kstrings[free_head];
    free_head = ks->next_free;
    ks->flags = KSTR_IN_USE;
    in_use++;
    if (in_use > hi_water) hi_water = in_use;
    lock_leave(&kstr_lock);
    return ks;
}

void give_back(kstr_t *ks) {
    lock_enter(&kstr_lock);
    ks->flags = 0;
    ks->sp = nullptr;
    ks->size = 0;
    ks->next_free = (s2_t) free_head;
    // The entry goes to the head of the list, so the next take_entry reuses it and an old handle
    // would then name another string.
    free_head = (int) (ks - kstrings);
    in_use--;
    lock_leave(&kstr_lock);
}

void *xrealloc(void *p, size_t size) {
    void *r = realloc(p, size);
    if (!r) panic("kstr realloc");
    return r;
}
}  // namespace

// Tests the address alone; a freed entry still counts as a handle.
bool kstr_obj(const char *p) {
    return p && (const kstr_t *) p >= &kstrings[0] && (const kstr_t *) p < &kstrings[KSTRINGS];
}

void kstr_init() { std::call_once(init_once, init_pool); }

void kstr_stats(int *n, int *hi) {
    std::call_once(init_once, init_pool);
    lock_guard_t g(&kstr_lock);
    if (n) *n = in_use;
    if (hi) *hi = hi_water;
}

kstr kstr_malloc(int type, const char *s, int size) {
    kstr_t *ks;
    switch (type) {
        case KSTR_ALLOC:
            check(s == nullptr && size >= 1);
            ks = take_entry();
            ks->sp = (char *) xrealloc(nullptr, size);
            ks->sp[0] = '\0';
            ks->size = size;
            return (kstr) ks;
        case KSTR_REALLOC:
            // The handle stays the same but the buffer may move, so pointers from an earlier
            // kstr_sp are stale afterwards.
            check(kstr_obj(s) && size >= 1);
            ks = entry_checked(s);
            ks->sp = (char *) xrealloc(ks->sp, size);
            // Ends the text when the buffer shrinks: "hello" resized to 4 bytes becomes "hel".
            ks->sp[size - 1] = '\0';
            ks->size = size;
            return (kstr) ks;
        case KSTR_COPY:
            check(s != nullptr && !kstr_obj(s) && size == 0);
            ks = take_entry();
            ks->flags |= KSTR_WRAPPED;
            // Takes over the pointer without copying, so it must come from malloc: kstr_free
            // passes it to free().
            ks->sp = (char *) s;
            ks->size = (int) strlen(s) + 1;
            return (kstr) ks;
        default:
            panic("kstr_malloc type");
    }
}

kstr kstr_wrap(char *s_malloced) {
    if (!s_malloced) return nullptr;
    check(!kstr_obj(s_malloced));
    return kstr_malloc(KSTR_COPY, s_malloced, 0);
}

char *kstr_sp(const char *s) {
    if (!s) return nullptr;
    if (kstr_obj(s)) return entry_checked(s)->sp;
    return (char *) s;
}

char *kstr_sp_strip_nl(char *s) {
    char *sp = kstr_sp(s);
    if (!sp) return sp;
    size_t n = strlen(sp);
    size_t n0 = n;
    // Removes two characters at most: "a\r\n" becomes "a", but "a\n\n\n" keeps one newline. It
    // writes in place, so a plain C string must be writable.
    for (int i = 0; i < 2 && n > 0 && (sp[n - 1] == '\n' || sp[n - 1] == '\r'); i++) sp[--n] = '\0';
    // Keep kstr_len() true to the text.
    if (n != n0 && kstr_obj(s)) entry(s)->size = (int) n + 1;
    return sp;
}

int kstr_len(const char *s) {
    if (!s) return 0;
    // Counts the buffer, not the text: a fresh 100-byte kstr gives 99 until kstr_cat or
    // kstr_sp_strip_nl sets its size.
    if (kstr_obj(s)) return entry_checked(s)->size - 1;
    return (int) strlen(s);
}

kstr kstr_cat(const char *s1, const char *s2, int *len) {
    if (!s1 && !s2) {
        if (len) *len = 0;
        return kstr_malloc(KSTR_ALLOC, nullptr, 1);
    }
    const char *sp2 = kstr_sp(s2);
    // Measured from the text: a buffer made larger than its text by kstr_malloc keeps working.
    size_t l1 = s1 ? strlen(kstr_sp(s1)) : 0;
    size_t l2 = sp2 ? strlen(sp2) : 0;
    int size = (int) (l1 + l2 + 1);
    kstr k;
    if (kstr_obj(s1)) {
        // Growing s1 may move its buffer, so s2 must be neither the same handle nor a pointer into
        // that text.
        check(s1 != s2);
        k = kstr_malloc(KSTR_REALLOC, s1, size);
    } else {
        k = kstr_malloc(KSTR_ALLOC, nullptr, size);
        if (l1) memcpy(entry(k)->sp, s1, l1);
    }
    // Read again because the resize may have moved it. "ab" and "cde" give 6 bytes, with the zero
    // at index 5.
    char *sp = entry(k)->sp;
    if (l2) memcpy(sp + l1, sp2, l2);
    sp[l1 + l2] = '\0';
    if (kstr_obj(s2)) kstr_free(s2);
    if (len) *len = (int) (l1 + l2);
    return k;
}

kstr kstr_asprintf(const char *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *buf = nullptr;
    int n = vasprintf(&buf, fmt, ap);
    va_end(ap);
    if (n < 0) panic("kstr_asprintf");
    // The formatted buffer becomes a kstr that kstr_cat consumes. Formatting is over before s
    // grows, so an argument may point into the text of s.
    return kstr_cat(s, kstr_wrap(buf));
}

kstr kstr_list_int(const char *head, const char *fmt, const char *tail, const int *values, int n,
                   const int *enabled, int bias) {
    // Head "[", tail "]", values 1, 2, 3 with the second disabled and bias 1 give "[2,4]". The
    // first flag, not i, places the commas, since leading values may be skipped.
    kstr k = kstr_cat(head, nullptr);
    bool first = true;
    for (int i = 0; i < n; i++) {
        if (enabled && !enabled[i]) continue;
        if (!first) k = kstr_cat(k, ",");
        first = false;
        char num[64];
        snprintf(num, sizeof(num), fmt, values[i] + bias);
        k = kstr_cat(k, num);
    }
    return kstr_cat(k, tail);
}

void kstr_free(const char *s) {
    // Null and plain C strings are ignored, so callers need not know which kind they hold.
    if (!kstr_obj(s)) return;
    kstr_t *ks = entry_checked(s);
    free(ks->sp);
    give_back(ks);
}

char *kstr_detach(const char *s) {
    if (!kstr_obj(s)) return nullptr;
    kstr_t *ks = entry_checked(s);
    // Read before give_back clears it. The caller now owns the buffer and must free() it.
    char *sp = ks->sp;
    give_back(ks);
    return sp;
}
