// The benchmark binary's own malloc family: it counts each call of the thread and forwards it
// to the C library's allocator, so that a hot path that allocates shows up in its figures.
#include "bench/alloc_count.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
thread_local long allocs;
}

long bench_thread_allocs() { return allocs; }

extern "C" {
void *malloc(size_t n) {
    allocs++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t s) {
    allocs++;
    return __libc_calloc(n, s);
}
void *realloc(void *p, size_t n) {
    allocs++;
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    allocs++;
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    allocs++;
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    allocs++;
    void *r = __libc_memalign(a, n);
    if (!r) return ENOMEM;
    *p = r;
    return 0;
}
void free(void *p) { __libc_free(p); }
}
