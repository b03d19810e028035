/*
 * Builds and uses small tables that turn a keyword of fixed length into its numeric key. The hash
 * is the sum of a keyword's last characters; building tries one character, then two and so on,
 * until all keywords of the set have different sums, and then fills an array indexed directly by
 * that sum. Lookup computes the same sum and reads one entry. A table must be built before its
 * first lookup, since lookup does not test for that.
 */
#include "support/str_hash.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/log.h"
#include "support/task.h"
#include "support/utils.h"

namespace {
// Builds are rare (once per parser); one lock serialises them so that a task never
// sees a half-built table.
std::mutex build_mutex;

// Adds the last len of the first n characters, so "abc" with n 3 and len 2 gives 0x63 + 0x62 =
// 0xc5. Order does not count: keywords made of the same letters collide at full length.
u2_t hash_of(const char *t, int n, int len) {
    u2_t h = 0;
    for (int i = 1; i <= len; i++) h = (u2_t) (h + (u1_t) t[n - i]);
    return h;
}

// Entry 0 is not a keyword; the keywords start at 1 and end at the first null name.
int count_keys(const str_hashes_t *keys) {
    int n = 0;
    for (const str_hashes_t *k = keys + 1; k->name; k++) n++;
    return n;
}

// Collisions of the table for hash length len; with report, each one is logged.
int collisions(const char *name, str_hashes_t *keys, int nkeys, int n, int len, bool report) {
    int c = 0;
    for (int i = 1; i <= nkeys; i++) {
        for (int j = i + 1; j <= nkeys; j++) {
            if (keys[i].hash != keys[j].hash) continue;
            c++;
            if (report)
                log_printf("str_hash_init(%s): HASH COLLISION \"%.*s\"(0x%04x) == \"%.*s\"(0x%04x) [\"%s\", \"%s\"]\n",
                           name, len, keys[i].name + n - len, keys[i].hash, len, keys[j].name + n - len, keys[j].hash,
                           keys[i].name, keys[j].name);
        }
    }
    return c;
}

void set_hashes(str_hashes_t *keys, int nkeys, int n, int len) {
    for (int i = 1; i <= nkeys; i++) keys[i].hash = hash_of(keys[i].name, n, len);
}

u2_t max_hash(const str_hashes_t *keys, int nkeys) {
    u2_t m = 0;
    for (int i = 1; i <= nkeys; i++)
        if (keys[i].hash > m) m = keys[i].hash;
    return m;
}

// Repeats each length with its collisions logged, so that the keyword set can be changed, and then
// panics.
[[noreturn]] void report_failure(const char *name, str_hashes_t *keys, int nkeys, int n) {
    log_printf("str_hash_init(%s): hash %sinformation follows\n", name, "failure ");
    for (int len = 1; len <= n; len++) {
        log_printf("str_hash_init(%s): --- hash_len=%d/%d --------------------------------\n", name, len, n);
        set_hashes(keys, nkeys, n, len);
        int c = collisions(name, keys, nkeys, n, len, true);
        for (int i = 1; i <= nkeys; i++)
            log_printf("str_hash_init(%s): key=%02d hash \"%.*s\"(0x%04x) [\"%s\"]\n", name, keys[i].key, len,
                       keys[i].name + n - len, keys[i].hash, keys[i].name);
        u2_t mx = max_hash(keys, nkeys);
        log_printf("str_hash_init(%s): for hash_len=%d collisions=%d maxval=%d bits_required=%d\n", name, len, c,
                   mx, bits_required(mx));
    }
    log_printf("str_hash_init(%s): no unique hashes within max_hash_len=%d limit\n", name, n);
    panic("str_hash_init");
}
}  // namespace

void str_hash_init(const char *name, str_hash_t *h, str_hashes_t *keys, bool debug) {
    std::lock_guard<std::mutex> g(build_mutex);
    // Tested under the lock, so a task that waited for another's build of the same table returns
    // without building again.
    if (__atomic_load_n(&h->init, __ATOMIC_ACQUIRE)) return;
    check(keys && keys[0].name && keys[1].name);
    int n = (int) strlen(keys[1].name);
    int nkeys = count_keys(keys);
    // The hash counts back from a common end, so all keywords must have the same length.
    for (int i = 1; i <= nkeys; i++) check(strlen(keys[i].name) == (size_t) n);

    int len = 1;
    // "GET" and "SET" share their last one and two characters, so they are told apart only at
    // length 3, by 0xe0 and 0xec.
    for (; len <= n; len++) {
        set_hashes(keys, nkeys, n, len);
        if (collisions(name, keys, nkeys, n, len, false) == 0) break;
    }
    if (len > n) report_failure(name, keys, nkeys, n);

    u2_t mx = max_hash(keys, nkeys);
    int bits = bits_required(mx);
    // The hash itself is the index, so the size has to be above the largest hash.
    int size = 1 << bits;
    // Zeroed entries mean that no keyword has this hash, which is why key 0 cannot stand for a
    // keyword.
    u2_t *lookup = (u2_t *) calloc(size, sizeof(u2_t));
    if (!lookup) panic("str_hash_init");
    for (int i = 1; i <= nkeys; i++) lookup[keys[i].hash] = keys[i].key;

    h->name = name;
    h->keys = keys;
    h->hash_len = len;
    h->max_hash_len = n;
    h->lookup_table_size = size;
    h->cur_hash = 0;
    h->lookup = lookup;
    log_printf("str_hash_init(%s): entries=%d hash_len=%d maxval=0x%04x bits_required=%d mask=0x%04x "
               "lookup_table_size=%d\n",
               name, nkeys, len, mx, bits, size - 1, size);
    if (debug)
        for (int i = 1; i <= nkeys; i++)
            log_printf("str_hash_init(%s): key=%d hash=0x%04x \"%s\"\n", name, keys[i].key, keys[i].hash,
                       keys[i].name);
    // Set last with release order: a task that reads init as true with acquire order also sees the
    // finished table.
    __atomic_store_n(&h->init, true, __ATOMIC_RELEASE);
}

// Returns the key without comparing the text: another string with the same sum gets the same key,
// and only the debug path logs the difference. Characters after the keyword length are ignored.
u2_t str_hash_lookup(str_hash_t *h, const char *s, bool debug, u2_t *hash_out) {
    int n = h->max_hash_len;
    // A string shorter than the keywords gets hash 0 and is not read past its end.
    u2_t hash = (int) strnlen(s, n) < n ? 0 : hash_of(s, n, h->hash_len);
    __atomic_store_n(&h->cur_hash, hash, __ATOMIC_RELAXED);
    if (hash_out) *hash_out = hash;
    u2_t key = hash < h->lookup_table_size ? h->lookup[hash] : 0;
    if (debug) {
        if (key == 0) {
            log_printf("#### str_hash_lookup(%s): hash_len=%d hash=0x%04x key=0 \"%s\"\n", h->name, h->hash_len, hash, s);
        } else {
            // Uses the key as an index into keys, so each key must equal its entry's position
            // there.
            int cmp = strncmp(s, h->keys[key].name, n);
            if (cmp)
                log_printf("#### str_hash_lookup(%s): hash_len=%d hash=0x%04x key=%d strncmp=%d \"%s\" \"%s\"\n",
                           h->name, h->hash_len, hash, key, cmp, h->keys[key].name, s);
        }
    }
    return key;
}
