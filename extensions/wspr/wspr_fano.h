#pragma once
// WSPR sequential decoders (Fano and Jelinek stack-bucket) and their metric table, for the
// rate-1/2 constraint-length-32 convolutional code of the protocol.
#include <cstdint>

// Generator polynomials as the protocol publishes them. Both are odd, so the branch with the
// new bit set has the complementary symbol pair of the branch without it; the decoders only
// ever encode states whose low bit is 0.
// Longest message the decoders take, in bits (WSPR uses 81).
constexpr unsigned WSPR_MAX_BITS = 128;

constexpr uint32_t WSPR_POLY1 = 0xf2d05351, WSPR_POLY2 = 0xe4613c47;

// Symbol pair (bit 1: first polynomial) of the encoder state word.
int wspr_encode_sym(uint32_t state);

// mettab[0][s]: metric of soft symbol s (0..255, 128 = no information) when a 0 was sent;
// mettab[1][s] when a 1 was sent. Built on first use.
using wspr_mettab_t = int[2][256];
const wspr_mettab_t &wspr_mettab();

// Fano decoder. symbols: 2 * nbits soft symbols (deinterleaved); data: nbits / 8 bytes,
// most significant bit first. Result 1 when decoded within maxcycles * nbits cycles.
int fano(int *metric, unsigned *cycles, unsigned *maxnp, uint8_t *data, const uint8_t *symbols, unsigned nbits,
         const wspr_mettab_t &mettab, int delta, unsigned maxcycles);

// One node of the stack decoder; the caller owns the array (stacksize nodes).
struct wspr_snode_t {
    uint64_t encstate;
    int gamma;
    int depth;
    int jpointer;  // next older node in the same bucket, 0 = none
};

// Bucket of a path metric in the stack decoder (1000 buckets of 32 metric units): very poor
// or very good paths share the end buckets instead of indexing outside them.
int wspr_stack_bucket(int metric);

// Jelinek stack-bucket decoder: data gets 7 bytes (the first 56 path bits) and zeros after
// them up to nbits / 8 bytes. Result 1 when decoded within maxcycles * nbits cycles.
int jelinek(int *metric, unsigned *cycles, uint8_t *data, const uint8_t *symbols, unsigned nbits, unsigned stacksize,
            wspr_snode_t *stack, const wspr_mettab_t &mettab, unsigned maxcycles);
