#include "web/edata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "support/timer.h"

// All look-ups run in the web server task: the caches need no lock.
namespace {

embedded_files_t *tables[3] = {edata_embed, edata_always, edata_always2};
const char *const table_names[3] = {"edata_embed", "edata_always", "edata_always2"};

struct result_t {
    const u1_t *data;
    size_t size;
    time_t mtime;
    bool is_min, is_gzip, from_disk;
};

// Kept between a cache check and the request that follows it.
struct {
    bool valid;
    std::string requested, found;
    result_t r;
} req_cache;

struct {
    std::string path;
    u1_t *buf;
    size_t size;
    time_t mtime;
    bool fresh;  // read by a cache check and not yet handed to the request
} disk_cache;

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

embedded_files_t *table_find(embedded_files_t *t, const char *name) {
    int lo = 0, hi = table_count(t) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, t[mid].name);
        if (c == 0) return &t[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool read_disk(const std::string &cand, bool cache_check, result_t *r) {
    if (!cache_check && disk_cache.fresh && disk_cache.path == cand) {
        disk_cache.fresh = false;  // the buffer the cache check read serves one request
    } else {
        std::string p = cand[0] == '/' ? board_path(cand) : cand;
        struct stat st;
        if (stat(p.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return false;
        disk_cache.path.clear();
        disk_cache.mtime = 0;
        disk_cache.fresh = false;
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        u1_t *buf = (u1_t *) malloc(st.st_size + 1);
        ssize_t got = 0;
        while (buf && got < st.st_size) {
            ssize_t n = read(fd, buf + got, st.st_size - got);
            if (n <= 0) break;
            got += n;
        }
        close(fd);
        if (!buf || got != st.st_size) {
            free(buf);
            return false;
        }
        buf[got] = 0;
        free(disk_cache.buf);
        disk_cache.buf = buf;
        disk_cache.size = got;
        disk_cache.path = cand;
        disk_cache.mtime = st.st_mtime;
        // A newer server build changes the version line appended to scripts.
        if (ends_with(cand, ".js") && timer_exe_mtime() > disk_cache.mtime) disk_cache.mtime = timer_exe_mtime();
        disk_cache.fresh = cache_check;
    }
    r->data = disk_cache.buf;
    r->size = disk_cache.size;
    r->mtime = disk_cache.mtime;
    r->from_disk = true;
    return true;
}

// One candidate: the tables (a ".gz" variant first), then the disk for absolute and
// "htdoc/" paths.
bool try_candidate(std::string &cand, bool minified, bool cache_check, result_t *r) {
    for (int gz = 1; gz >= 0; gz--) {
        std::string n = gz ? cand + ".gz" : cand;
        for (int t = 0; t < 3; t++) {
            embedded_files_t *e = table_find(tables[t], n.c_str());
            if (!e) continue;
            if (ctrace & 4) log_printf("EDATA %s file: %s\n", table_names[t], n.c_str());
            *r = {e->data, (size_t) e->size, timer_exe_mtime(), minified, gz != 0, false};
            return true;
        }
    }
    if (cand[0] == '/' || cand.compare(0, 6, "htdoc/") == 0) {
        r->is_min = minified;
        r->is_gzip = false;
        return read_disk(cand, cache_check, r);
    }
    return false;
}

}  // namespace

const u1_t *edata_lookup(char **name, bool free_name, bool *name_alloc, const char *const *prefixes,
                         bool cache_check, size_t *size, time_t *mtime, bool *is_min, bool *is_gzip,
                         bool *from_disk) {
    std::string req = *name;
    if (!prefixes) prefixes = default_prefixes;
    if (name_alloc) *name_alloc = false;
    if (ctrace & 4) log_printf("%-16s basename: %s\n", cache_check ? "MG_CACHE_INFO" : "MG_REQUEST", req.c_str());

    result_t r{};
    std::string found;
    bool hit = false;

    if (req_cache.valid && req_cache.requested == req) {
        if (ctrace & 4) log_printf(" ### REQUEST_CACHE_HIT ### %p\n", (const void *) req_cache.r.data);
        r = req_cache.r;
        found = req_cache.found;
        hit = true;
        if (!cache_check && r.from_disk) disk_cache.fresh = false;  // its one use
    } else {
        size_t dot = req.rfind('.');
        std::string ext = dot == std::string::npos ? "" : req.substr(dot);
        std::string stem = req.substr(0, dot);
        bool min_pass = ext.empty() || ext == ".js" || ext == ".css" || ext == ".html";
        for (int pass = min_pass ? 0 : 1; pass < 2 && !hit; pass++) {
            for (const char *const *p = prefixes; *p && !hit; p++) {
                for (const char *suffix : suffixes) {
                    std::string cand = *p + (pass == 0 ? stem + ".min" + ext : req) + suffix;
                    if (try_candidate(cand, pass == 0, cache_check, &r)) {
                        found = cand;
                        hit = true;
                        break;
                    }
                }
            }
        }
    }

    if (cache_check) {
        req_cache.valid = hit;
        if (hit) {
            req_cache.requested = req;
            req_cache.found = found;
            req_cache.r = r;
        }
    } else {
        req_cache.valid = false;
    }
    if (ctrace & 4) log_printf("EDATA %s %s\n", hit ? "RTN-FOUND" : "RTN-NIL", hit ? found.c_str() : req.c_str());
    if (!hit) return nullptr;

    if (found != req) {
        if (free_name) free(*name);
        *name = strdup(found.c_str());
        if (name_alloc) *name_alloc = true;
    }
    if (size) *size = r.size;
    if (mtime) *mtime = r.mtime;
    if (is_min) *is_min = r.is_min;
    if (is_gzip) *is_gzip = r.is_gzip;
    if (from_disk) *from_disk = r.from_disk;
    return r.data;
}

void edata_set_tables(embedded_files_t *embed, embedded_files_t *always, embedded_files_t *always2) {
    tables[0] = embed ? embed : edata_embed;
    tables[1] = always ? always : edata_always;
    tables[2] = always2 ? always2 : edata_always2;
    edata_caches_clear();
}

void edata_caches_clear() {
    req_cache.valid = false;
    free(disk_cache.buf);
    disk_cache.buf = nullptr;
    disk_cache.path.clear();
    disk_cache.fresh = false;
}

const char *edata_request_cache_name() { return req_cache.valid ? req_cache.requested.c_str() : nullptr; }
