// Configuration objects: loading, comment removal, look-ups, getters, parse-error report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "services/startup.h"
#include "zynq/board.h"
#include "tests/init/cfg_fixture.h"

namespace {

struct mem_cfg {
    cfg_t c{};
    // EXPECT is used because ASSERT returns from the function in a way a constructor does not
    // allow; a text that fails to parse is reported and the test goes on. "test" is the name seen
    // in log lines and panics.
    explicit mem_cfg(const char *text, u32 flags = 0) { EXPECT_EQ(cfg_init(&c, CFG_IN_MEMORY | flags, text, "test"), 1); }
    ~mem_cfg() { cfg_destroy(&c); }
};

TEST(InitCfgLookup, DottedScopesAndFirstMatch) {
    mem_cfg m("{\"a\":1,\"x\":{\"y\":2,\"y\":3},\"a\":4,\"x.y\":5,\"a.b.c\":6,\"s\":{\"q\":{\"r\":7}}}");
    bool err;
    EXPECT_EQ(cfg_int(&m.c, "a", &err), 1);  // first match wins
    EXPECT_FALSE(err);
    EXPECT_EQ(cfg_int(&m.c, "x.y", &err), 2);  // scope x, first y
    EXPECT_EQ(cfg_int(&m.c, "x.y", &err, CFG_NO_DOT), 5);  // literal name
    EXPECT_EQ(cfg_int(&m.c, "a.b.c", &err), 6);  // more than one dot: literal
    // Only depth 2 inside the scope; a deeper r is not a member of s.
    EXPECT_EQ(cfg_int(&m.c, "s.r", &err), 0);
    EXPECT_TRUE(err);
    // A known scope without the member gives CFG_LOOKUP_LVL1, an unknown scope gives nullptr. A
    // check for null alone therefore does not prove that the member was found.
    EXPECT_EQ(_cfg_lookup_json(&m.c, "x.z", CFG_OPT_NONE), CFG_LOOKUP_LVL1);
    EXPECT_EQ(_cfg_lookup_json(&m.c, "nox.z", CFG_OPT_NONE), nullptr);
    jsmntok_t *scope = _cfg_lookup_json(&m.c, "x.z", CFG_OPT_ID1);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->type, JSMN_OBJECT);
    EXPECT_EQ(cfg_int(&m.c, "x.z", &err), 0);
    EXPECT_TRUE(err);
    // Nested keys never match at the top level.
    EXPECT_EQ(cfg_int(&m.c, "y", &err), 0);
    EXPECT_TRUE(err);
}

TEST(InitCfgLookup, TypedGetters) {
    // Some values go beyond strict JSON and are kept as written, and each getter decides how to
    // read them: 010 is 8 as an int, 10 with CFG_INT_DEC and 10.0 as a float.
    mem_cfg m("{\"i\":010,\"h\":0x1f,\"n\":-3,\"s5\":\"5\",\"f\":.5,\"g\":-2.5e1,\"t\":true,\"b\":false,"
              "\"str\":\"a%20b%2\",\"pc\":\"%41%4a%zz+\",\"arr\":[1,\"%41\"],\"obj\":{\"k\":\"v\"},\"nul\":null}");
    struct icase {
        const char *id;
        u32 flags;
        int v;
        bool err;
    } ints[] = {
        {"i", 0, 8, false}, {"i", CFG_INT_DEC, 10, false}, {"h", 0, 31, false}, {"n", 0, -3, false},
        {"s5", 0, 0, true}, {"f", 0, 0, true}, {"t", 0, 0, true}, {"missing", 0, 0, true}, {"nul", 0, 0, true},
    };
    for (const icase &c : ints) {
        // err starts as the opposite of what is expected, so a getter that leaves it unset fails
        // the check.
        bool err = !c.err;
        EXPECT_EQ(cfg_int(&m.c, c.id, &err, c.flags), c.v) << c.id;
        EXPECT_EQ(err, c.err) << c.id;
    }
    bool err;
    EXPECT_DOUBLE_EQ(cfg_float(&m.c, "f", &err), 0.5);
    EXPECT_DOUBLE_EQ(cfg_float(&m.c, "g", &err), -25.0);
    EXPECT_DOUBLE_EQ(cfg_float(&m.c, "i", &err), 10.0);  // strtod reads 010 as ten
    EXPECT_EQ(cfg_float(&m.c, "str", &err), 0);
    EXPECT_TRUE(err);
    EXPECT_EQ(cfg_bool(&m.c, "t", &err), 1);
    EXPECT_EQ(cfg_bool(&m.c, "b", &err), 0);
    EXPECT_FALSE(err);
    // -1 stands for missing or not a boolean, so a caller that tests only for nonzero would take
    // it for true.
    EXPECT_EQ(cfg_bool(&m.c, "missing", &err), -1);
    EXPECT_TRUE(err);
    EXPECT_EQ(cfg_bool(&m.c, "i", &err), -1);

    char *s = cfg_string(&m.c, "str", &err);
    // %20 becomes a blank, while the final %2 lacks its second digit and stays as it is.
    EXPECT_STREQ(s, "a b%2");
    cfg_string_free(&m.c, s);
    s = cfg_string(&m.c, "pc");
    // %41 is A and %4a is J; %zz is not hex and stays, and + is not turned into a blank.
    EXPECT_STREQ(s, "AJ%zz+");
    cfg_string_free(s);
    EXPECT_EQ(cfg_string(&m.c, "i", &err), nullptr);
    EXPECT_TRUE(err);
    s = cfg_array(&m.c, "arr");
    EXPECT_STREQ(s, "[1,\"A\"]");
    cfg_string_free(s);
    s = cfg_object(&m.c, "obj");
    EXPECT_STREQ(s, "{\"k\":\"v\"}");
    cfg_string_free(s);
    EXPECT_EQ(cfg_object(&m.c, "arr", &err), nullptr);
    EXPECT_TRUE(err);
    cfg_string_free(nullptr);
}

TEST(InitCfgLookup, RequiredMissingIsFatal) {
    // EXPECT_EXIT runs the block in a child process and matches the child's stderr, so the log has
    // to be sent there first. The member a exists but is a string; to cfg_int that counts as not
    // found.
    EXPECT_EXIT(
        {
            LOG_TO_STDERR();
            mem_cfg m("{\"a\":\"x\"}");
            cfg_int(&m.c, "a", nullptr, CFG_REQUIRED);
        },
        testing::ExitedWithCode(255), "test: required parameter not found: a.*PANIC: \"cfg_int\"");
    EXPECT_EXIT(
        {
            LOG_TO_STDERR();
            mem_cfg m("{}");
            cfg_string(&m.c, "b", nullptr, CFG_REQUIRED);
        },
        testing::ExitedWithCode(255), "PANIC: \"cfg_string\"");
    mem_cfg m("{\"a\":3}");
    EXPECT_EQ(cfg_int(&m.c, "a", nullptr, CFG_REQUIRED), 3);
}

TEST(InitCfgLookup, PrintFlagHidesSecrets) {
    mem_cfg m("{\"n\":7,\"admin_password\":\"hunter2\",\"api_key\":\"K9K9\",\"user_password\":\"pw1\"}");
    testing::internal::CaptureStdout();
    cfg_int(&m.c, "n", nullptr, CFG_PRINT);
    char *s1 = cfg_string(&m.c, "admin_password", nullptr, CFG_PRINT);
    char *s2 = cfg_string(&m.c, "api_key", nullptr, CFG_PRINT);
    char *s3 = cfg_string(&m.c, "user_password", nullptr, CFG_PRINT);
    std::string out = testing::internal::GetCapturedStdout();
    // Hiding concerns the log only; the caller still gets the real text.
    EXPECT_STREQ(s1, "hunter2");
    cfg_string_free(s1);
    cfg_string_free(s2);
    cfg_string_free(s3);
    EXPECT_NE(out.find("CFG read test: n = 7"), std::string::npos) << out;
    EXPECT_NE(out.find("CFG read test: admin_password = \"(not shown)\""), std::string::npos) << out;
    for (const char *secret : {"hunter2", "K9K9", "pw1"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

TEST(InitCfgLookup, CommentLinesRemoved) {
    // A comment is removed with its line end when it starts right after a newline. The first line
    // has no newline before it and stays, and the // inside a URL is not at a line start.
    struct ccase {
        const char *in, *out;
    } cases[] = {
        {"{\"a\":1,\n// note\n\"b\":2}", "{\"a\":1,\n\"b\":2}"},
        {"{\"a\":1,\n// one\n// two\n\"b\":2}", "{\"a\":1,\n\"b\":2}"},
        {"{\"a\":1}\n// at the end", "{\"a\":1}\n"},
        {"// first line stays\n{}", "// first line stays\n{}"},
        {"{\"u\":\"http://x\"}", "{\"u\":\"http://x\"}"},
    };
    for (const ccase &c : cases) {
        // The comments are removed in place, so the text needs a writable copy. The size of the
        // string object does not change, hence the comparison as C strings up to the new
        // terminator.
        std::string s = c.in;
        cfg_remove_comments(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    mem_cfg m("{\"a\":1,\n// \"a\":9,\n\"b\":2}");
    EXPECT_EQ(cfg_int(&m.c, "b"), 2);
    EXPECT_EQ(cfg_int(&m.c, "a"), 1);
}

TEST(InitCfgLookup, ParseErrorReport) {
    cfg_t c{};
    testing::internal::CaptureStdout();
    // The faulty byte 0x01 is at offset 22, but the report names 19, where the bare word @@x
    // starts. token=4 is the number of tokens already stored: the object, alpha, 1 and beta.
    EXPECT_EQ(cfg_init(&c, CFG_IN_MEMORY, "{\"alpha\":1,\n\"beta\":@@x\x01,\"g\":2}\n", "bad.json"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(c.init);
    EXPECT_NE(out.find("cfg_parse_json: file bad.json position=19 token=4 invalid character inside JSON string"),
              std::string::npos) << out;
    // Excerpt from 4 characters before the error, the caret under the error; the control
    // character in it is shown escaped, as in every log line.
    size_t ex = out.find("ta\":@@x\\x01,\"g\":2}\n");
    ASSERT_NE(ex, std::string::npos) << out;
    // With no newline before the excerpt rfind gives npos, and npos + 1 wraps to 0, the right
    // start for the first line.
    size_t ex_col = ex - (out.rfind('\n', ex) + 1);
    size_t caret_line = out.find('\n', ex) + 1;
    size_t caret = out.find("^ JSON error position\n", caret_line);
    ASSERT_NE(caret, std::string::npos) << out;
    // The four characters before the error are ta": and the caret comes after them. The control
    // character, shown as four characters, lies behind the caret and cannot shift it.
    EXPECT_EQ(caret - caret_line, ex_col + 4) << out;
    EXPECT_NE(out.find("JSON parse failed: bad.json"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg_init(&c, CFG_IN_MEMORY, "{\"a\":[1,2", "part.json"), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the string is not a full JSON packet, more bytes expected"), std::string::npos) << out;
}

TEST(InitCfgLookup, TokenArrayGrowsByFour) {
    std::string s = "{";
    for (int i = 0; i < 100; i++) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    s += "}";
    mem_cfg m(s.c_str());
    // One object, 100 keys and 100 values make 201 tokens. Growing by four, 64 is too small and
    // 256 is the next size.
    EXPECT_EQ(m.c.tok_size, 256);
    EXPECT_EQ(m.c.ntok, 201);
    EXPECT_EQ(cfg_int(&m.c, "m99"), 99);
}

TEST(InitCfgLookup, WalkVisitsScopeMembers) {
    mem_cfg m("{\"p\":{\"a\":1,\"b\":[2,3],\"c\":{\"d\":4}},\"q\":5}");
    struct acc_t {
        std::string seen;
    } acc;
    // The walk hands its last argument on as arg. An i below 0 marks the end of a container, where
    // only the depth is used; returning false keeps the walk going.
    auto cb = [](cfg_t *c, void *, void *arg, jsmntok_t *t, int i, const cfg_walk_t *st, void **) {
        std::string &s = ((acc_t *) arg)->seen;
        if (i < 0) s += "end" + std::to_string(st->depth) + " ";
        else s += std::string(c->json + t->start, t->end - t->start) + "@" + std::to_string(st->depth) + " ";
        return false;
    };
    _cfg_walk_json(&m.c, "p", cb, nullptr, &acc);
    // Keys and values at depth 2 inside "p"; containers report their end.
    EXPECT_EQ(acc.seen, "a@2 1@2 b@2 [2,3]@2 end2 c@2 {\"d\":4}@2 end2 ");
    acc.seen.clear();
    auto hit = [](cfg_t *c, void *wanted, void *, jsmntok_t *t, int i, const cfg_walk_t *, void **rv) {
        // i is tested first because end calls arrive here too. Only one character is compared, so
        // "5" would also match 57. Returning true stops the walk, and what was put into *rv
        // becomes its result.
        if (i >= 0 && t->type == JSMN_PRIMITIVE && strncmp(c->json + t->start, (const char *) wanted, 1) == 0) {
            *rv = t;
            return true;
        }
        return false;
    };
    // A null scope makes the walk cover the whole document, up to the 5 of q in the last token.
    jsmntok_t *t = (jsmntok_t *) _cfg_walk_json(&m.c, nullptr, hit, (void *) "5", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, &m.c.tokens[m.c.ntok - 1]);
}

class InitCfg : public CfgTest {};

TEST_F(InitCfg, MainObjectGetsPassbandsAndIsSaved) {
    load("{\"a\":1}");
    std::string f = file("/root/config/sondrel.json");
    ASSERT_EQ(f.rfind("{\"a\":1,\"passbands\":{\"am\":{\"lo\":-4900, \"hi\":4900}, ", 0), 0u) << f;
    EXPECT_EQ(f.back(), '\n');
    EXPECT_EQ(cfg_int(cfg, "passbands.cwn") , 0);
    char *pb = cfg_object(cfg, "passbands");
    ASSERT_NE(pb, nullptr);
    std::string canon = jq(pb);
    cfg_string_free(pb);
    EXPECT_NE(canon.find("\"nnfm\":{\"hi\":3000,\"lo\":-3000}"), std::string::npos) << canon;
    EXPECT_NE(canon.find("\"sal\":{\"hi\":0,\"lo\":-4900}"), std::string::npos) << canon;
    EXPECT_EQ(file("/media/mmcblk0p1/config/sondrel.json"), f);  // copied to the SD card

    // Empty document: no comma; a document that has them is left alone.
    reset_all();
    load("{}");
    EXPECT_EQ(file("/root/config/sondrel.json").rfind("{\"passbands\":{", 0), 0u);
    std::string before = file("/root/config/sondrel.json");
    reset_all();
    // This start reads the file saved by the one before; passbands is there now, so nothing may be
    // added a second time.
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    EXPECT_EQ(file("/root/config/sondrel.json"), before);
}

TEST_F(InitCfg, GlobalInitFlagsAndFiles) {
    load("{\"passbands\":{}}", "{\"x\":2}");
    EXPECT_STREQ(cfg->basename, "sondrel.json");
    EXPECT_EQ(cfg_int(adm, "x"), 2);
    EXPECT_EQ(cfg_init(adm, 0), 1);  // again: nothing reloaded
    root.write("/root/config/dx_config.json", "{\"k\":010}");
    ASSERT_EQ(cfg_init(dxcfg, CFG_LOAD_ONLY | CFG_SAVE_NO_REPARSE), 1);
    EXPECT_STREQ(dxcfg->json, "{\"k\":010}");
    EXPECT_EQ(dxcfg->flags & (CFG_INT_DEC | CFG_NO_INIT_PARSE), (u32) (CFG_INT_DEC | CFG_NO_INIT_PARSE));
    EXPECT_EQ(dxcfg->ntok, 0);  // read, not tokenized
    cfg_parse_json(dxcfg, true);
    // No flag is passed here: 10 comes from the CFG_INT_DEC kept in dxcfg->flags. Without it 010
    // would be read as octal, 8.
    EXPECT_EQ(cfg_int(dxcfg, "k"), 10);
    EXPECT_EQ(cfg_init(dxcomm_cfg, CFG_LOAD_ONLY), 0);  // missing file
    EXPECT_EQ(cfg_init(dx, 0), 1);
    EXPECT_EQ(dx->json, nullptr);
    EXPECT_EQ(dx->flags & CFG_NO_CHECK, (u32) CFG_NO_CHECK);
    cfg_t other{};
    EXPECT_DEATH({ LOG_TO_STDERR(); cfg_init(&other, 0); }, "PANIC: \"cfg_init cfg\"");
}

TEST_F(InitCfg, AdminFileCreatedWhenMissing) {
    root.write("/root/config/sondrel.json", "{\"passbands\":{}}");
    // Only cfg is started here; adm is created and loaded on the way, as the last check shows.
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    // The key transition saves the new document.
    EXPECT_EQ(file("/root/config/admin.json"), "{}\n");
    EXPECT_TRUE(adm->init);
}

TEST_F(InitCfg, MalformedFileAtStartIsReportedAndKept) {
    const char *bad = "{\"a\":1,\n\"b\":\xc3\xa9x}\n";
    root.write("/root/config/sondrel.json", bad);
    // Each failing start runs in a child process, so cfg in this process stays untouched and can
    // be used for the next one. Offset 12 is the first byte of the two-byte character after "b":.
    EXPECT_EXIT({ LOG_TO_STDERR(); cfg_init(cfg, 0); }, testing::ExitedWithCode(255),
                "position=12 token=4 invalid character.*\\^ JSON error position.*PANIC: \"cfg_init json\"");
    EXPECT_EQ(file("/root/config/sondrel.json"), bad);
    root.write("/root/config/sondrel.json", "{\"a\":1");
    EXPECT_EXIT({ LOG_TO_STDERR(); cfg_init(cfg, 0); }, testing::ExitedWithCode(255), "more bytes expected.*cfg_init json");
    EXPECT_EQ(file("/root/config/sondrel.json"), "{\"a\":1");
    // Missing main file: fatal with a line that says so.
    unlink(root.path("/root/config/sondrel.json").c_str());
    EXPECT_EXIT({ LOG_TO_STDERR(); cfg_init(cfg, 0); }, testing::ExitedWithCode(255), "doesn't exist.*cfg_init json");
}

TEST_F(InitCfg, SerialNumber) {
    // Neither 0 nor the string "77" overrides the number: both lead to the EEPROM, which gives
    // nothing here, and serial_number ends as 0.
    struct scase {
        const char *json;
        int want;
        const char *line;
    } cases[] = {
        {"{\"passbands\":{},\"serial_number\":1234}", 1234, "serial number override from configuration: 1234"},
        {"{\"passbands\":{},\"serial_number\":0}", 0, "can't read serial number from EEPROM"},
        {"{\"passbands\":{},\"serial_number\":\"77\"}", 0, "can't read serial number from EEPROM"},
    };
    for (const scase &c : cases) {
        // Without the reset the objects of the case before would count as loaded, and the new
        // files would not be read.
        reset_all();
        root.write("/root/config/sondrel.json", c.json);
        root.write("/root/config/admin.json", "{}");
        testing::internal::CaptureStdout();
        cfg_startup_init(serial_number_from_env);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(serial_number, c.want) << c.json;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

}  // namespace
