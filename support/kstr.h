#pragma once
// Pooled strings: a handle from a fixed pool of 1024 entries that owns a heap buffer.
// A plain C string (or null) can be passed wherever a kstr is read; the functions tell
// the two apart by address, so handles are validated on every use.
#include "support/types.h"

#define KSTRINGS 1024
#define KSTR_IN_USE 1
#define KSTR_WRAPPED 2

// Kinds of kstr_malloc().
#define KSTR_ALLOC 0
#define KSTR_REALLOC 1
#define KSTR_COPY 2

struct kstr_t {
    s2_t next_free;  // while free: index of the next free entry
    u2_t flags;
    char *sp;  // owned buffer
    int size;  // buffer bytes including the terminating zero
};

// A handle; points into the pool (or, where accepted, at a plain C string).
typedef char *kstr;

bool kstr_obj(const char *p);

void kstr_init();
kstr kstr_malloc(int type, const char *s, int size);
kstr kstr_wrap(char *s_malloced);
// The text of a kstr, or s itself for a C string.
char *kstr_sp(const char *s);
char *kstr_sp_strip_nl(char *s);
int kstr_len(const char *s);
// Appends s2 to s1. A kstr s1 grows in place and is returned; a C string (or null) s1
// is copied into a new kstr. A kstr s2 is consumed (freed).
kstr kstr_cat(const char *s1, const char *s2, int *len = nullptr);
kstr kstr_asprintf(const char *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
kstr kstr_list_int(const char *head, const char *fmt, const char *tail, const int *values, int n,
                   const int *enabled = nullptr, int bias = 0);
void kstr_free(const char *s);
char *kstr_detach(const char *s);

// Entries in use now and at most so far.
void kstr_stats(int *in_use, int *hi_water);
