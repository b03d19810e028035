// The embedded file store: the generated tables, the look-up passes, its caches and
// the disk fallback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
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
    } tables[] = {{edata_embed, 108}, {edata_always, 11}, {edata_always2, 46}};
    for (auto &tb : tables) {
        ASSERT_EQ(count_of(tb.t), tb.n);
        for (int i = 1; i < tb.n; i++) EXPECT_LT(strcmp(tb.t[i - 1].name, tb.t[i].name), 0) << tb.t[i].name;
        for (int i = 0; i < tb.n; i++) {
            EXPECT_NE(tb.t[i].name[0], '/');
            EXPECT_EQ(strstr(tb.t[i].name, ".gz"), nullptr);
        }
    }
    // The sizes are the files' sizes.
    std::string src = std::string(SONDREL_SOURCE_DIR) + "/web/client/";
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

}  // namespace
