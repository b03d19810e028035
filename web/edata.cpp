#include "web/edata.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "support/timer.h"

// All look-ups run in the web server task: the caches need no lock. The bytes of a disk
// file may outlive a look-up (a reply still being written holds them), hence the counts.
struct edata_blob_t {
    std::atomic<int> refs;
    size_t size;
    int fd;      // a memory file holding the bytes (-1: none), for sendfile; never written once filled
    u1_t *data;  // size + 1 bytes, zero-terminated: the memory file mapped, or after this record
};

namespace {

embedded_files_t *tables[3] = {edata_embed, edata_always, edata_always2};
const char *const table_names[3] = {"edata_embed", "edata_always", "edata_always2"};
const char *const default_prefixes[] = {"", nullptr};
const char *const suffixes[] = {"", ".html"};

int table_count(embedded_files_t *t) {
    if (t[0].count == 0 && t[0].name) {
        int n = 0;
        while (t[n].name) n++;
        t[0].count = n;
    }
    return t[0].count;
}

bool ends_with(const char *s, size_t n, const char *tail) {
    size_t k = strlen(tail);
    return n >= k && memcmp(s + n - k, tail, k) == 0;
}
bool ends_with(const std::string &s, const char *tail) { return ends_with(s.data(), s.size(), tail); }

// The bytes go into a memory file when one can be made: a reply then sends its pages with
// sendfile instead of copying them into socket buffers. Otherwise they follow the record.
edata_blob_t *blob_new(size_t size) {
    int fd = memfd_create("edata", MFD_CLOEXEC);
    void *map = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, (off_t) size + 1) == 0)
        map = mmap(nullptr, size + 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED && fd >= 0) close(fd), fd = -1;
    edata_blob_t *b = (edata_blob_t *) malloc(sizeof(edata_blob_t) + (fd >= 0 ? 0 : size + 1));
    if (!b) {
        if (fd >= 0) munmap(map, size + 1), close(fd);
        return nullptr;
    }
    new (&b->refs) std::atomic<int>(1);
    b->size = size;
    b->fd = fd;
    b->data = fd >= 0 ? (u1_t *) map : (u1_t *) (b + 1);
    return b;
}


edata_blob_t *blob_ref(edata_blob_t *b) {
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
    return b;
}

void blob_unref(edata_blob_t *b) {
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (b->fd >= 0) munmap(b->data, b->size + 1), close(b->fd);
        free(b);
    }
}

struct result_t {
    const u1_t *data;
    size_t size;
    time_t mtime;
    bool is_min, is_gzip, from_disk;
    edata_blob_t *blob;  // disk hits: the bytes (a reference of whoever holds the result)
};

// Kept between a cache check and the request that follows it.
struct {
    bool valid;
    std::string requested, found;
    result_t r;
} req_cache;

// The last hit's disk bytes stay valid until the next look-up.
edata_blob_t *last_blob;

void last_blob_set(edata_blob_t *b) {
    blob_unref(last_blob);
    last_blob = b;
}

// Disk files already read, each with what identifies its content: a file whose
// identity is unchanged is not read again. One changed within the last few seconds is
// read on every request: a rewrite within the file system's time resolution would
// otherwise leave size and times as they were.
struct disk_entry_t {
    std::string path;  // as looked up (before the board root)
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtim, ctim;
    edata_blob_t *blob;
    u64 used;
};
constexpr int DISK_ENTRIES = 8;
constexpr size_t DISK_FILE_MAX = 4 << 20;   // larger files are read for each request
constexpr size_t DISK_TOTAL_MAX = 8 << 20;  // all kept files together
disk_entry_t disk_cache[DISK_ENTRIES];
u64 disk_use_clock;
size_t disk_total;
u32 disk_reads;
int disk_settle_sec = 2;  // FAT keeps times in 2-second steps

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const disk_entry_t &e, const struct stat &st) {
    return e.blob && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size && same_time(e.mtim, st.st_mtim) &&
           same_time(e.ctim, st.st_ctim);
}

void disk_entry_drop(disk_entry_t &e) {
    if (e.blob) disk_total -= e.blob->size;
    blob_unref(e.blob);
    e.blob = nullptr;
    e.path.clear();
}

// A slot for a new entry: the same path's, else a free one, else the least used.
disk_entry_t &disk_slot(const std::string &cand) {
    disk_entry_t *pick = nullptr;
    for (disk_entry_t &e : disk_cache)
        if (e.blob && e.path == cand) return e;
    for (disk_entry_t &e : disk_cache)
        if (!e.blob && !pick) pick = &e;
    if (!pick) {
        pick = &disk_cache[0];
        for (disk_entry_t &e : disk_cache)
            if (e.used < pick->used) pick = &e;
    }
    return *pick;
}

// The whole file through one descriptor, or null (not a regular file, a short read).
edata_blob_t *disk_read(const std::string &p, struct stat *st, bool *settled) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    edata_blob_t *b = nullptr;
    if (fstat(fd, st) == 0 && S_ISREG(st->st_mode)) b = blob_new(st->st_size);
    ssize_t got = 0;
    while (b && got < st->st_size) {
        ssize_t n = read(fd, b->data + got, st->st_size - got);
        if (n <= 0) break;
        got += n;
    }
    struct stat after;
    bool unchanged = b && fstat(fd, &after) == 0 && after.st_size == st->st_size &&
                     same_time(after.st_mtim, st->st_mtim) && same_time(after.st_ctim, st->st_ctim);
    close(fd);
    disk_reads++;
    if (!b || got != st->st_size) {
        blob_unref(b);
        return nullptr;
    }
    b->data[got] = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto age_ns = [&](const struct timespec &t) {
        return (s64) (now.tv_sec - t.tv_sec) * 1000000000 + (now.tv_nsec - t.tv_nsec);
    };
    s64 settle_ns = (s64) disk_settle_sec * 1000000000;
    *settled = unchanged && age_ns(st->st_mtim) >= settle_ns && age_ns(st->st_ctim) >= settle_ns;
    return b;
}

bool read_disk(const std::string &cand, result_t *r) {
    std::string p = cand[0] == '/' ? board_path(cand) : cand;
    struct stat st;
    if (stat(p.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return false;
    disk_entry_t *hit = nullptr;
    for (disk_entry_t &e : disk_cache)
        if (e.blob && e.path == cand && same_file(e, st)) hit = &e;
    edata_blob_t *b;
    if (hit) {
        b = blob_ref(hit->blob);
        hit->used = ++disk_use_clock;
    } else {
        bool settled = false;
        b = disk_read(p, &st, &settled);
        disk_entry_t &e = disk_slot(cand);
        if (e.path == cand) disk_entry_drop(e);  // its file has changed
        if (!b) return false;
        if (settled && b->size <= DISK_FILE_MAX) {
            // Room among the kept files: the least used go first.
            while (disk_total + b->size > DISK_TOTAL_MAX) {
                disk_entry_t *old = nullptr;
                for (disk_entry_t &o : disk_cache)
                    if (o.blob && (!old || o.used < old->used)) old = &o;
                if (!old) break;
                disk_entry_drop(*old);
            }
            disk_entry_t &slot = disk_slot(cand);
            disk_entry_drop(slot);
            slot.path = cand;
            slot.dev = st.st_dev;
            slot.ino = st.st_ino;
            slot.size = st.st_size;
            slot.mtim = st.st_mtim;
            slot.ctim = st.st_ctim;
            slot.blob = blob_ref(b);
            slot.used = ++disk_use_clock;
            disk_total += b->size;
        }
    }
    r->data = b->data;
    r->size = b->size;
    r->mtime = st.st_mtime;
    // A newer server build changes the version line appended to scripts.
    if (ends_with(cand, ".js") && timer_exe_mtime() > r->mtime) r->mtime = timer_exe_mtime();
    r->from_disk = true;
    r->blob = b;
    return true;
}

// Every name of the three tables in one hash index (the first table holding a name is
// the one the search order finds), and whether any name is a minified or compressed
// variant: candidates of a kind that no table holds are not tried.
struct index_slot_t {
    const embedded_files_t *e;
    u32 hash;
    u8 table;
};
struct {
    bool built;
    bool any_min, any_gz;
    std::vector<index_slot_t> slots;  // a power of two, open addressing
} idx;

u32 name_hash(const char *p, size_t n) {
    u32 h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ (u8) p[i]) * 16777619u;
    return h;
}

void index_build() {
    size_t total = 0;
    for (embedded_files_t *t : tables) total += table_count(t);
    size_t n = 16;
    while (n < total * 2) n <<= 1;
    idx.slots.assign(n, index_slot_t{nullptr, 0, 0});
    idx.any_min = idx.any_gz = false;
    for (int t = 0; t < 3; t++) {
        for (embedded_files_t *e = tables[t]; e->name; e++) {
            size_t len = strlen(e->name);
            idx.any_min |= strstr(e->name, ".min") != nullptr;
            idx.any_gz |= ends_with(e->name, len, ".gz");
            u32 h = name_hash(e->name, len);
            size_t i = h & (n - 1);
            while (idx.slots[i].e && !(idx.slots[i].hash == h && strcmp(idx.slots[i].e->name, e->name) == 0))
                i = (i + 1) & (n - 1);
            if (!idx.slots[i].e) idx.slots[i] = {e, h, (u8) t};
        }
    }
    idx.built = true;
}

const index_slot_t *index_find(const std::string &name) {
    if (!idx.built) index_build();
    u32 h = name_hash(name.data(), name.size());
    size_t mask = idx.slots.size() - 1;
    for (size_t i = h & mask; idx.slots[i].e; i = (i + 1) & mask) {
        const index_slot_t &sl = idx.slots[i];
        if (sl.hash == h && strcmp(sl.e->name, name.c_str()) == 0) return &sl;
    }
    return nullptr;
}

// One candidate: the tables (a ".gz" variant first), then the disk for absolute and
// "htdoc/" paths.
bool try_candidate(std::string &cand, bool minified, result_t *r) {
    for (int gz = idx.any_gz ? 1 : 0; gz >= 0; gz--) {
        if (gz) cand += ".gz";
        const index_slot_t *sl = index_find(cand);
        if (sl) {
            if (ctrace & 4) log_printf("EDATA %s file: %s\n", table_names[sl->table], cand.c_str());
            *r = {sl->e->data, (size_t) sl->e->size, timer_exe_mtime(), minified, gz != 0, false, nullptr};
        }
        if (gz) cand.resize(cand.size() - 3);
        if (sl) return true;
    }
    if (cand[0] == '/' || cand.compare(0, 6, "htdoc/") == 0) {
        r->is_min = minified;
        r->is_gzip = false;
        return read_disk(cand, r);
    }
    return false;
}

}  // namespace

const u1_t *edata_lookup(char **name, bool free_name, bool *name_alloc, const char *const *prefixes,
                         bool cache_check, size_t *size, time_t *mtime, bool *is_min, bool *is_gzip,
                         bool *from_disk) {
    const char *req = *name;
    size_t req_len = strlen(req);
    if (!prefixes) prefixes = default_prefixes;
    if (name_alloc) *name_alloc = false;
    if (ctrace & 4) log_printf("%-16s basename: %s\n", cache_check ? "MG_CACHE_INFO" : "MG_REQUEST", req);
    if (!idx.built) index_build();

    result_t r{};
    // One buffer for every candidate: look-ups are many, and each reuses its room.
    static std::string cand;
    bool hit = false;

    if (req_cache.valid && req_cache.requested == req) {
        if (ctrace & 4) log_printf(" ### REQUEST_CACHE_HIT ### %p\n", (const void *) req_cache.r.data);
        r = req_cache.r;
        req_cache.r.blob = nullptr;  // its reference passes to this result
        cand = req_cache.found;
        hit = true;
    } else {
        const char *dot = strrchr(req, '.');
        size_t stem_len = dot ? (size_t) (dot - req) : req_len;
        const char *ext = req + stem_len;  // "" without a dot
        bool min_pass = idx.any_min && (!*ext || !strcmp(ext, ".js") || !strcmp(ext, ".css") || !strcmp(ext, ".html"));
        for (int pass = min_pass ? 0 : 1; pass < 2 && !hit; pass++) {
            for (const char *const *p = prefixes; *p && !hit; p++) {
                for (const char *suffix : suffixes) {
                    cand.assign(*p);
                    if (pass == 0) {
                        cand.append(req, stem_len);
                        cand += ".min";
                        cand += ext;
                    } else {
                        cand.append(req, req_len);
                    }
                    cand += suffix;
                    if (try_candidate(cand, pass == 0, &r)) {
                        hit = true;
                        break;
                    }
                }
            }
        }
    }

    blob_unref(req_cache.r.blob);
    req_cache.r.blob = nullptr;
    req_cache.valid = false;
    if (cache_check && hit) {
        req_cache.valid = true;
        req_cache.requested = req;
        req_cache.found = cand;
        req_cache.r = r;
        blob_ref(r.blob);
    }
    last_blob_set(r.blob);
    if (ctrace & 4) log_printf("EDATA %s %s\n", hit ? "RTN-FOUND" : "RTN-NIL", hit ? cand.c_str() : req);
    if (!hit) return nullptr;

    if (cand != req) {
        char *found = strdup(cand.c_str());
        if (free_name) free(*name);
        *name = found;
        if (name_alloc) *name_alloc = true;
    }
    if (size) *size = r.size;
    if (mtime) *mtime = r.mtime;
    if (is_min) *is_min = r.is_min;
    if (is_gzip) *is_gzip = r.is_gzip;
    if (from_disk) *from_disk = r.from_disk;
    return r.data;
}

edata_blob_t *edata_hold() { return blob_ref(last_blob); }

int edata_blob_fd(const edata_blob_t *b, const void *data) { return b && data == b->data ? b->fd : -1; }

void edata_release(void *blob) { blob_unref((edata_blob_t *) blob); }

void edata_set_tables(embedded_files_t *embed, embedded_files_t *always, embedded_files_t *always2) {
    tables[0] = embed ? embed : edata_embed;
    tables[1] = always ? always : edata_always;
    tables[2] = always2 ? always2 : edata_always2;
    idx.built = false;
    edata_caches_clear();
}

void edata_caches_clear() {
    blob_unref(req_cache.r.blob);
    req_cache.r.blob = nullptr;
    req_cache.valid = false;
    last_blob_set(nullptr);
    for (disk_entry_t &e : disk_cache) disk_entry_drop(e);
}

const char *edata_request_cache_name() { return req_cache.valid ? req_cache.requested.c_str() : nullptr; }

u32 edata_disk_reads() { return disk_reads; }

int edata_disk_settle(int sec) {
    int old = disk_settle_sec;
    disk_settle_sec = sec;
    return old;
}
