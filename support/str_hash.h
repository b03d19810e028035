#pragma once
// Keyword hash for command parsers: a table of fixed-length command prefixes and a
// perfect hash over them (the sum of the prefix's last hash_len characters), built once
// and checked collision-free.
#include "support/types.h"

struct str_hashes_t {
    const char *name;  // keyword prefix; all of one table have the same length
    u2_t key;          // case number; entry i has key i, 0 means no keyword
    u2_t hash;         // filled in by str_hash_init
};

struct str_hash_t {
    bool init;
    const char *name;
    str_hashes_t *keys;
    int hash_len;
    int max_hash_len;
    int lookup_table_size;
    u2_t cur_hash;
    u2_t *lookup;
};

// Entry 0 of keys is a marker that is never hashed; a null name ends the table.
// Builds h unless already built; a table without a collision-free hash is fatal.
// Safe to call from several tasks at once.
void str_hash_init(const char *name, str_hash_t *h, str_hashes_t *keys, bool debug = false);
// The look-up's own hash goes to *hash when asked for: cur_hash is shared by every task
// that uses the table.
u2_t str_hash_lookup(str_hash_t *h, const char *s, bool debug = false, u2_t *hash = nullptr);
