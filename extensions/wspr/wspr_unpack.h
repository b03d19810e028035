#pragma once
// WSPR message bits: deinterleaving of the soft symbols, unpacking of the 50 message bits
// (types 1, 2 and 3) and the call-sign hash list that type-3 messages need.
#include <cstddef>
#include <cstdint>

constexpr int WSPR_NSYM = 162;

// Undoes the bit-reversal interleaving, in place.
void deinterleave(uint8_t sym[WSPR_NSYM]);

// lookup3's hashlittle masked to 15 bits.
uint32_t nhash(const void *key, size_t length, uint32_t initval);
// The full 32-bit hashlittle (nhash is its low 15 bits).
uint32_t wspr_hashlittle(const void *key, size_t length, uint32_t initval);

// Unpacks the 7 decoded bytes (50 message bits, most significant first). Result: message
// type 1, 2 or 3, or a negative failure code (-1 call, -2 grid, -3 prefix/suffix, -5
// implausible type 3, -6 all-zero type 3, -7 type 63). call_loc_pow holds at least 32 bytes.
int unpk(const uint8_t data[7], char *call_loc_pow, char call[13], char grid[7], int *dbm);

// Call-sign hash list, shared by every channel.
void wspr_hash_add(const char *call);
// Call of the first entry with this 15-bit hash; false (call "") when none.
bool wspr_hash_lookup(uint32_t hash, char call[13]);
// Entries allocated (free ones included) and used; tests.
int wspr_hash_capacity();
int wspr_hash_used();
void wspr_hash_reset();
