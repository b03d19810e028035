// The embedded file store: the generated tables, the look-up passes, its caches and
// the disk fallback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/timer.h"
#include "tests/test_util.h"
#include "web/edata.h"

namespace {

int count_of(embedded_files_t *t) {
    int n = 0;
    while (t[n].name) n++;
    return n;
}

struct lookup_t {
    const u1_t *data;
    std::string name;
    size_t size;
    time_t mtime;
    bool alloc, is_min, is_gzip, from_disk;
};

lookup_t look(const char *req, const char *const *prefixes = nullptr, bool cache_check = false) {
    lookup_t r{};
    char *name = strdup(req);
    r.data = edata_lookup(&name, true, &r.alloc, prefixes, cache_check, &r.size, &r.mtime, &r.is_min, &r.is_gzip,
                          &r.from_disk);
    r.name = name;
    free(name);  // either the original (free_name leaves it when unchanged) or the new one
    return r;
}

const char *const handler_prefixes[] = {"norva/", "", nullptr};

class WebEdata : public ::testing::Test {
  protected:
    void SetUp() override { edata_set_tables(nullptr, nullptr, nullptr); }
    void TearDown() override { edata_set_tables(nullptr, nullptr, nullptr); }
};

TEST_F(WebEdata, GeneratedTablesAreSortedAndComplete) {
    struct {
        embedded_files_t *t;
        int n;
    } tables[] = {{edata_embed, 115}, {edata_always, 11}, {edata_always2, 46}};
    for (auto &tb : tables) {
        ASSERT_EQ(count_of(tb.t), tb.n);
        for (int i = 1; i < tb.n; i++) EXPECT_LT(strcmp(tb.t[i - 1].name, tb.t[i].name), 0) << tb.t[i].name;
        for (int i = 0; i < tb.n; i++) {
            EXPECT_NE(tb.t[i].name[0], '/');
            EXPECT_EQ(strstr(tb.t[i].name, ".gz"), nullptr);
        }
    }
    // The sizes are the files' sizes.
    std::string src = testutil::source_dir() + "/web/client/";
    for (const char *n : {"rxui/index.html", "rxui/favicon.ico", "rxui/rxui.css"}) {
        struct stat st;
        ASSERT_EQ(stat((src + n).c_str(), &st), 0);
        lookup_t r = look(n);
        ASSERT_TRUE(r.data) << n;
        EXPECT_EQ(r.size, (size_t) st.st_size);
    }
}

TEST_F(WebEdata, PassesPrefixesAndSuffix) {
    struct {
        const char *req;
        const char *const *prefixes;
        const char *found;  // null: no hit
    } cases[] = {
        {"norva/norva.js", nullptr, "norva/norva.js"},            // second pass, no .min variant
        {"rxui.js", nullptr, nullptr},                            // no prefix list: not found
        {"rxui/rxui.js", nullptr, "rxui/rxui.js"},
        {"norva_ui.js", handler_prefixes, "norva/norva_ui.js"},  // prefix fallback
        {"norva/admin", nullptr, "norva/admin.html"},             // ".html" suffix
        {"admin", handler_prefixes, "norva/admin.html"},
        {"rxui/favicon.ico", nullptr, "rxui/favicon.ico"},        // second table
        {"pkgs/font-awesome/fonts/FontAwesome.otf", nullptr, "pkgs/font-awesome/fonts/FontAwesome.otf"},
        {"norva/nothing.js", handler_prefixes, nullptr},
        {"", nullptr, nullptr},
    };
    for (auto &c : cases) {
        lookup_t r = look(c.req, c.prefixes);
        if (!c.found) {
            EXPECT_EQ(r.data, nullptr) << c.req;
            continue;
        }
        ASSERT_NE(r.data, nullptr) << c.req;
        EXPECT_EQ(r.name, c.found);
        EXPECT_EQ(r.alloc, strcmp(c.req, c.found) != 0) << c.req;
        EXPECT_FALSE(r.is_min || r.is_gzip || r.from_disk) << c.req;
        EXPECT_EQ(r.mtime, timer_exe_mtime());
    }
}

TEST_F(WebEdata, MinifiedAndCompressedVariants) {
    static const u1_t a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e", f[] = "f";
    embedded_files_t embed[] = {
        {"app.js", 0, a, 1},
        {"app.min.js", 0, b, 1},
        {"img.png.gz", 0, c, 1},
        {"page.min.html.gz", 0, d, 1},
        {"style.css", 0, e, 1},
        {"style.css.gz", 0, f, 1},
        {nullptr, 0, nullptr, 0},
    };
    embedded_files_t empty[] = {{nullptr, 0, nullptr, 0}};
    edata_set_tables(embed, empty, empty);
    struct {
        const char *req, *found;
        const u1_t *data;
        bool min, gz;
    } cases[] = {
        {"app.js", "app.min.js", b, true, false},         // minified pass first
        {"img.png", "img.png", c, false, true},           // no minified pass for .png; gzip, ".gz" cut
        {"page.html", "page.min.html", d, true, true},    // both
        {"page", "page.min.html", d, true, true},         // no extension: minified pass with ".html"
        {"style.css", "style.css", f, false, true},       // gzip variant preferred
    };
    for (auto &k : cases) {
        lookup_t r = look(k.req);
        ASSERT_EQ(r.data, k.data) << k.req;
        EXPECT_EQ(r.name, k.found);
        EXPECT_EQ(r.is_min, k.min) << k.req;
        EXPECT_EQ(r.is_gzip, k.gz) << k.req;
    }
    EXPECT_EQ(embed[0].count, 6);  // counted once, kept in the first entry
}

TEST_F(WebEdata, RequestCacheKeepsOnlyTheLastCheck) {
    EXPECT_TRUE(look("norva/norva.js", nullptr, true).data);
    EXPECT_STREQ(edata_request_cache_name(), "norva/norva.js");
    EXPECT_TRUE(look("rxui/rxui.css", nullptr, true).data);
    EXPECT_STREQ(edata_request_cache_name(), "rxui/rxui.css");
    // The request that follows uses the cached result and empties the cache.
    lookup_t r = look("rxui/rxui.css");
    EXPECT_TRUE(r.data);
    EXPECT_EQ(edata_request_cache_name(), nullptr);
    // A missed check leaves nothing cached.
    EXPECT_FALSE(look("nope.css", nullptr, true).data);
    EXPECT_EQ(edata_request_cache_name(), nullptr);
}

TEST_F(WebEdata, DiskFilesAndTheirTimes) {
    testutil::TempRoot root;
    root.write("/root/config/photo.jpg", "JPEGDATA");
    root.write("/root/config/old.js", "var x;");
    std::string jpg = root.path("/root/config/photo.jpg"), js = root.path("/root/config/old.js");
    struct utimbuf old_time = {1000000000, 1000000000};
    utime(jpg.c_str(), &old_time);
    utime(js.c_str(), &old_time);

    lookup_t r = look("/root/config/photo.jpg", nullptr, true);
    ASSERT_TRUE(r.data);
    EXPECT_TRUE(r.from_disk);
    EXPECT_EQ(std::string((const char *) r.data, r.size), "JPEGDATA");
    EXPECT_EQ(r.mtime, 1000000000);
    r = look("/root/config/photo.jpg");
    EXPECT_EQ(std::string((const char *) r.data, r.size), "JPEGDATA");

    // Scripts take the server build's time when that is newer (the appended version line).
    r = look("/root/config/old.js");
    ASSERT_TRUE(r.data);
    EXPECT_EQ(r.mtime, std::max<time_t>(1000000000, timer_exe_mtime()));

    // The kept buffer serves the one request after its check; a later request reads again.
    EXPECT_TRUE(look("/root/config/photo.jpg", nullptr, true).data);
    root.write("/root/config/photo.jpg", "NEWER");
    r = look("/root/config/photo.jpg");
    EXPECT_EQ(std::string((const char *) r.data, r.size), "JPEGDATA");
    r = look("/root/config/photo.jpg");
    EXPECT_EQ(std::string((const char *) r.data, r.size), "NEWER");

    // Directories and missing files are no hit.
    EXPECT_FALSE(look("/root/config").data);
    EXPECT_FALSE(look("/root/config/missing.jpg").data);
}

// Disk files are kept while unchanged: whatever changes the file's content on disk is
// seen by the next look-up.
TEST_F(WebEdata, DiskFileReadAgainOnlyWhenChanged) {
    testutil::TempRoot root;
    int settle = edata_disk_settle(0);  // no file here changes twice within its time step
    std::string p = root.path("/tmp/norva.data/f.bin");
    root.write("/tmp/norva.data/f.bin", "first");
    struct utimbuf t1 = {1000000000, 1000000000};
    utime(p.c_str(), &t1);
    u32 reads = edata_disk_reads();
    for (int i = 0; i < 3; i++) EXPECT_EQ(std::string((const char *) look("/tmp/norva.data/f.bin").data, 5), "first");
    EXPECT_EQ(edata_disk_reads(), reads + 1);

    struct {
        const char *what;
        std::function<void()> change;
        const char *content;
    } cases[] = {
        {"other size", [&] { root.write("/tmp/norva.data/f.bin", "second!"); }, "second!"},
        {"same size, other time",
         [&] {
             root.write("/tmp/norva.data/f.bin", "third!!");
             struct utimbuf t = {1000000100, 1000000100};
             utime(p.c_str(), &t);
         },
         "third!!"},
        {"replaced by another file with the old size and time",
         [&] {
             root.write("/tmp/norva.data/g.bin", "fourth!");
             struct utimbuf t = {1000000100, 1000000100};
             utime(root.path("/tmp/norva.data/g.bin").c_str(), &t);
             rename(root.path("/tmp/norva.data/g.bin").c_str(), p.c_str());
         },
         "fourth!"},
    };
    for (auto &c : cases) {
        c.change();
        reads = edata_disk_reads();
        lookup_t r = look("/tmp/norva.data/f.bin");
        ASSERT_TRUE(r.data) << c.what;
        EXPECT_EQ(std::string((const char *) r.data, r.size), c.content) << c.what;
        EXPECT_EQ(edata_disk_reads(), reads + 1) << c.what;
        look("/tmp/norva.data/f.bin");
        EXPECT_EQ(edata_disk_reads(), reads + 1) << c.what << ": kept";
    }
    unlink(p.c_str());
    EXPECT_FALSE(look("/tmp/norva.data/f.bin").data);
    edata_disk_settle(settle);
}

// A file changed just now may change again within its time step, size and all: it is
// read on every request until it has settled.
TEST_F(WebEdata, FreshlyChangedFileReadEveryTime) {
    testutil::TempRoot root;
    root.write("/tmp/norva.data/live.txt", "AAAA");
    EXPECT_EQ(std::string((const char *) look("/tmp/norva.data/live.txt").data, 4), "AAAA");
    root.write("/tmp/norva.data/live.txt", "BBBB");
    u32 reads = edata_disk_reads();
    EXPECT_EQ(std::string((const char *) look("/tmp/norva.data/live.txt").data, 4), "BBBB");
    EXPECT_EQ(std::string((const char *) look("/tmp/norva.data/live.txt").data, 4), "BBBB");
    EXPECT_EQ(edata_disk_reads(), reads + 2);
}

// A reply still being written keeps the bytes it was given when the file changes, and
// large files are not kept.
TEST_F(WebEdata, HeldBytesOutliveTheirFile) {
    testutil::TempRoot root;
    int settle = edata_disk_settle(0);
    root.write("/tmp/norva.data/a.txt", "old bytes");
    lookup_t r = look("/tmp/norva.data/a.txt");
    edata_blob_t *held = edata_hold();
    ASSERT_NE(held, nullptr);
    root.write("/tmp/norva.data/a.txt", "new bytes!");
    EXPECT_EQ(std::string((const char *) look("/tmp/norva.data/a.txt").data, 10), "new bytes!");
    edata_caches_clear();
    EXPECT_EQ(std::string((const char *) r.data, r.size), "old bytes");  // still valid
    edata_release(held);
    EXPECT_FALSE(look("rxui/rxui.css").from_disk);
    EXPECT_EQ(edata_hold(), nullptr);  // table bytes need no reference

    root.write("/tmp/norva.data/big.bin", std::string((4 << 20) + 1, 'b'));
    u32 reads = edata_disk_reads();
    EXPECT_EQ(look("/tmp/norva.data/big.bin").size, (size_t) (4 << 20) + 1);
    EXPECT_EQ(look("/tmp/norva.data/big.bin").size, (size_t) (4 << 20) + 1);
    EXPECT_EQ(edata_disk_reads(), reads + 2);
    edata_disk_settle(settle);
}

// Kept files share a bound: past it the least used one goes.
TEST_F(WebEdata, KeptFilesShareABound) {
    testutil::TempRoot root;
    int settle = edata_disk_settle(0);
    for (const char *n : {"a", "b", "c"})
        root.write(std::string("/tmp/norva.data/") + n, std::string(3 << 20, n[0]));  // 9 MiB together
    look("/tmp/norva.data/a");
    look("/tmp/norva.data/b");
    look("/tmp/norva.data/a");
    u32 reads = edata_disk_reads();
    look("/tmp/norva.data/c");  // b is the least used: it goes
    look("/tmp/norva.data/a");
    EXPECT_EQ(edata_disk_reads(), reads + 1);
    lookup_t r = look("/tmp/norva.data/b");
    EXPECT_EQ(edata_disk_reads(), reads + 2);
    EXPECT_EQ(r.data[0], 'b');
    edata_disk_settle(settle);
}

// The index finds a name in the first table that holds it, as the search order does.
TEST_F(WebEdata, FirstTableHoldingANameWins) {
    static const u1_t one[] = "1", two[] = "2";
    embedded_files_t embed[] = {{"x.css", 0, one, 1}, {nullptr, 0, nullptr, 0}};
    embedded_files_t always[] = {{"x.css", 0, two, 1}, {"y.css", 0, two, 1}, {nullptr, 0, nullptr, 0}};
    embedded_files_t empty[] = {{nullptr, 0, nullptr, 0}};
    edata_set_tables(embed, always, empty);
    EXPECT_EQ(look("x.css").data, one);
    EXPECT_EQ(look("y.css").data, two);
    edata_set_tables(empty, always, empty);  // a new set of tables is indexed anew
    EXPECT_EQ(look("x.css").data, two);
    EXPECT_EQ(always[0].count, 2);
}

}  // namespace
