#pragma once
// Fixed-width names used across the server, and a few tiny helpers.
#include <cstddef>
#include <cstdint>

typedef uint8_t u1_t;
typedef uint16_t u2_t;
typedef uint32_t u4_t;
typedef uint64_t u64_t;
typedef int8_t s1_t;
typedef int16_t s2_t;
typedef int32_t s4_t;
typedef int64_t s64_t;
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int64_t s64;
typedef int32_t s32;
typedef intptr_t word_t;

#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

#define NOT_FOUND (-1)
#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)

// One complex sample as the rings hold it.
struct iq_f32_t {
    float re, im;
};
