#pragma once
// The browser client's files, built into the server as three sorted tables, and the
// look-up that serves them (with minified/compressed variants, prefixes, an ".html"
// suffix and a few disk folders).
#include <ctime>

#include "support/types.h"

struct embedded_files_t {
    const char *name;  // path as the browser requests it, no leading slash
    int count;         // first entry only: number of entries, counted on first use
    const u1_t *data;
    int size;
};

// Generated from web/client/ by the build; sorted by strcmp, ended by a null name.
extern embedded_files_t edata_embed[], edata_always[], edata_always2[];

// Looks `*name` up. `prefixes` is a null-terminated list (null: the empty prefix
// alone). On a hit whose path differs from the request (prefix, suffix, ".min", no
// ".gz"), `*name` becomes a new allocation holding it, *name_alloc is set and the
// caller must free() it; with free_name the replaced requested name is freed.
// Disk hits point into bytes that stay valid until the next look-up, or for as long as a
// reference from edata_hold() is kept. A disk file is read again only when it has
// changed (device, inode, size, modification and change times) or changed just now.
const u1_t *edata_lookup(char **name, bool free_name, bool *name_alloc, const char *const *prefixes,
                         bool cache_check, size_t *size, time_t *mtime, bool *is_min, bool *is_gzip,
                         bool *from_disk);

// A reference to the last hit's disk bytes (null for a table hit or a miss), dropped with
// edata_release: a reply keeps them while it is written.
struct edata_blob_t;
edata_blob_t *edata_hold();
void edata_release(void *blob);
// The memory file that holds a blob's bytes from offset 0, when `data` is its first byte (else
// -1, as for a blob without one): a reply sends from it.
int edata_blob_fd(const edata_blob_t *blob, const void *data);

// Tests swap in their own tables (null restores the built-in ones) and empty the caches.
void edata_set_tables(embedded_files_t *embed, embedded_files_t *always, embedded_files_t *always2);
void edata_caches_clear();
// Name held by the one-entry request cache, or null.
const char *edata_request_cache_name();
// Tests: files read from disk so far; the seconds after a change during which a file is
// read on every request (returns the old value).
u32 edata_disk_reads();
int edata_disk_settle(int sec);
