// Template parameters and the expansion of pages.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/test_util.h"
#include "tests/web/web_test_util.h"
#include "web/iparams.h"

namespace {

// Copies the expansion by its size, not up to a NUL, then frees the buffer, which iparams_expand
// hands over to its caller. `dirty`, when given, receives the flag that tells whether anything was
// replaced.
std::string expand(const std::string &page, bool *dirty = nullptr) {
    iparams_expanded_t r = iparams_expand(page.data(), page.size());
    std::string s(r.data, r.size);
    if (dirty) *dirty = r.dirty;
    free(r.data);
    return s;
}

TEST(WebIparams, BuildAndExpand) {
    testutil::TempRoot root;
    root.write("/root/config/sondrel.json",
               R"({"index_html_params": {"HTML_HEAD": "<title>x%20y</title>", "RX_TITLE": "Rx one",
                   "RX_PHOTO_HEIGHT": "350", "PAGE%5FTITLE": "p"}, "other": 1})");
    web_test_cfg_load(cfg);
    iparams_build();
    // Four members of index_html_params plus the three generated lists; "other" lies outside that
    // object and is not counted.
    ASSERT_EQ(n_iparams, 4 + 3);
    // Entries keep the order of the file: index 3 is the fourth member, whose %5F became an
    // underscore.
    EXPECT_STREQ(iparams[3].name, "PAGE_TITLE");  // keys are decoded too
    struct {
        const char *page, *want;
        bool dirty;
    } cases[] = {
        {"<head>%[HTML_HEAD]</head>", "<head><title>x y</title></head>", true},
        {"%[RX]", "Rx one", true},  // first parameter whose name begins with the token
        {"a %[NOPE] b", "a %[NOPE] b", false},
        {"100%", "100%", false},
        {"%[RX_TITLE", "Rx one", true},  // the token runs to the end of the page
        {"%[RX_PHOTO_HEIGHT]%[RX_TITLE]", "350Rx one", true},
    };
    for (auto &c : cases) {
        bool dirty;
        EXPECT_EQ(expand(c.page, &dirty), c.want) << c.page;
        EXPECT_EQ(dirty, c.dirty) << c.page;
    }
    std::string js = expand("%[GEN_LIST_JS]");
    int lines = 0;
    // The p++ steps past the match just counted; without it find would return the same position
    // forever.
    for (size_t p = 0; (p = js.find("<script src=\"", p)) != std::string::npos; p++) lines++;
    EXPECT_EQ(lines, 12);
    EXPECT_NE(js.find("<script src=\"extensions/ext.js\"></script>\n"), std::string::npos);
    // As many newlines as script tags: each list entry takes one line.
    EXPECT_EQ(std::count(js.begin(), js.end(), '\n'), 12);
    std::string css = expand("%[GEN_LIST_CSS]");
    EXPECT_EQ(css.find("<link rel=\"stylesheet\" type=\"text/css\" href=\"pkgs/font-awesome/css/font-awesome.css\" />\n"),
              0u);

    iparams_add("IP_PUB", "1.2.3.4");
    EXPECT_EQ(expand("%[IP_PUB]"), "1.2.3.4");
    iparams_build();  // a rebuild drops it
    EXPECT_EQ(expand("%[IP_PUB]"), "%[IP_PUB]");
}

// Distinct names, so that no member can replace another: n = 2 gives {"index_html_params": {"P0":
// "v", "P1": "v"}}.
std::string params_json(int n) {
    std::string s = "{\"index_html_params\": {";
    for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::string("\"P") + std::to_string(i) + "\": \"v\"";
    return s + "}}";
}

// Members past the table's room are logged and dropped; the generated lists stay.
TEST(WebIparams, ExtraMembersDroppedGeneratedListsKept) {
    testutil::TempRoot root;
    // The first count fills the configured share exactly; the larger ones must end with the same
    // total.
    for (int members : {N_IPARAMS_CFG, 256, 257, 1000}) {
        root.write("/root/config/sondrel.json", params_json(members));
        web_test_cfg_load(cfg);
        iparams_build();
        EXPECT_EQ(n_iparams, N_IPARAMS_CFG + 3) << members;
        // The total alone would not show which entries were dropped, so the generated lists are
        // looked up by name.
        int gen = 0;
        for (int i = 0; i < n_iparams; i++)
            if (!strcmp(iparams[i].name, "GEN_LIST_CSS") || !strcmp(iparams[i].name, "GEN_LIST_JS") ||
                !strcmp(iparams[i].name, "EXT_LIST_JS"))
                gen++;
        EXPECT_EQ(gen, 3) << members;
    }
    // Even with the configured share full, there is room for a parameter added at run time.
    iparams_add("IP_PUB", "1.2.3.4");
    EXPECT_EQ(n_iparams, N_IPARAMS_CFG + 4);
    // Without index_html_params only the generated lists remain, so nothing of the 1000 members or
    // IP_PUB outlives the rebuild.
    root.write("/root/config/sondrel.json", "{}");
    web_test_cfg_load(cfg);
    iparams_build();
    EXPECT_EQ(n_iparams, 3);
}

}  // namespace
