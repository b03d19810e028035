// Editing in place, defaults, saving (integrity, atomic replace, SD-card copy) and UTF-8.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>

#include "init/globals.h"
#include "services/startup.h"
#include "init/utf8.h"
#include "tests/init/cfg_fixture.h"
#include "tests/test_util.h"

namespace {
using testutil::hex;

class InitCfgSave : public CfgTest {};

TEST_F(InitCfgSave, SetCutInsertCases) {
    struct ecase {
        const char *before;
        int kind;  // 0 int, 1 remove int, 2 string, 3 object, 4 bool, 5 float
        const char *id;
        const char *val;
        const char *after;
    } cases[] = {
        {"{\"a\":1,\"b\":5,\"c\":3}", 0, "b", "2", "{\"a\":1,\"b\":2,\"c\":3}"},
        {"{\"a\":1}", 0, "d", "4", "{\"a\":1,\"d\":4}"},
        {"{}", 0, "d", "4", "{\"d\":4}"},
        {"{ }", 0, "d", "4", "{ \"d\":4}"},
        {"{\"x\":{\"z\":1},\"q\":2}", 0, "x.y", "7", "{\"x\":{\"y\":7,\"z\":1},\"q\":2}"},
        {"{\"x\":{}}", 0, "x.y", "7", "{\"x\":{\"y\":7}}"},
        {"{\"x\":{\"y\":1,\"w\":2}}", 0, "x.y", "9", "{\"x\":{\"y\":9,\"w\":2}}"},
        {"{\"a\":1,\"c\":3}", 1, "c", "", "{\"a\":1}"},
        {"{\"a\":1,\"c\":3}", 1, "a", "", "{\"c\":3}"},
        {"{\"a\":1}", 1, "a", "", "{}"},
        {"{\n  \"a\":1,\n  \"c\":3\n}", 1, "c", "", "{\n  \"a\":1}"},
        {"{\n  \"a\":1,\n  \"c\":3\n}", 0, "c", "4", "{\n  \"a\":1,\"c\":4}"},
        {"{\"a\":1}", 2, "s", nullptr, "{\"a\":1,\"s\":\"null\"}"},
        {"{\"a\":1}", 3, "o", nullptr, "{\"a\":1,\"o\":null}"},
        {"{\"a\":1}", 3, "o", "{\"k\":[1,2]}", "{\"a\":1,\"o\":{\"k\":[1,2]}}"},
        {"{\"a\":\"x\"}", 2, "a", "y%20z", "{\"a\":\"y%20z\"}"},
        // Replacing a member of another kind (mended: no fatal kind check).
        {"{\"a\":\"x\",\"b\":1}", 0, "a", "3", "{\"a\":3,\"b\":1}"},
        {"{\"a\":[1,2],\"b\":1}", 4, "a", "1", "{\"a\":true,\"b\":1}"},
        {"{\"a\":{\"q\":1},\"b\":1}", 2, "a", "s", "{\"a\":\"s\",\"b\":1}"},
        {"{\"a\":true}", 3, "a", "[3]", "{\"a\":[3]}"},
        {"{\"a\":null}", 5, "a", "0.25", "{\"a\":0.25}"},
        // A value with quote, backslash and newline stays one valid string.
        {"{}", 2, "s", "a\"b\\c\nd", "{\"s\":\"a%22b%5cc%0ad\"}"},
        // Blanks around the colon of a hand-edited file.
        {"{\"a\" : 1 , \"b\":2}", 0, "a", "5", "{\"a\":5,\"b\":2}"},
    };
    std::vector<std::string> docs;
    for (const ecase &c : cases) {
        cfg_t m{};
        ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, c.before, "t"), 1);
        switch (c.kind) {
            case 0: _cfg_set_int(&m, c.id, atoi(c.val), CFG_SET); break;
            case 1: _cfg_set_int(&m, c.id, 0, CFG_REMOVE); break;
            case 2: _cfg_set_string(&m, c.id, c.val, CFG_SET); break;
            case 3: _cfg_set_object(&m, c.id, c.val, CFG_SET); break;
            case 4: _cfg_set_bool(&m, c.id, atoi(c.val), CFG_SET); break;
            case 5: _cfg_set_float(&m, c.id, atof(c.val), CFG_SET); break;
        }
        EXPECT_STREQ(m.json, c.after) << c.before << " " << c.id;
        EXPECT_TRUE(m.flags & CFG_PARSED);
        docs.push_back(m.json);
        cfg_destroy(&m);
    }
    std::vector<std::string> canon = jq_each(docs);
    EXPECT_EQ(canon.size(), docs.size());
    EXPECT_TRUE(canon.empty() || canon.back() != "ERROR");
    cfg_t m{};
    ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, "{}", "t"), 1);
    _cfg_set_string(&m, "s", "q\"\\", CFG_SET);
    char *s = cfg_string(&m, "s");
    EXPECT_STREQ(s, "q\"\\");  // round trip through the percent form
    cfg_string_free(s);
    cfg_destroy(&m);
}

TEST_F(InitCfgSave, RemoveMissingAndNoMode) {
    cfg_t m{};
    ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, "{\"a\":1}", "t"), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(_cfg_set_string(&m, "zz", nullptr, CFG_REMOVE), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t: cfg_set_string(CFG_REMOVE) a parameter that doesn't exist: zz"), std::string::npos) << out;
    EXPECT_STREQ(m.json, "{\"a\":1}");
    EXPECT_DEATH({ LOG_TO_STDERR(); _cfg_set_int(&m, "a", 2, 0); }, "PANIC: \"_cfg_set_int\"");
    EXPECT_DEATH({ LOG_TO_STDERR(); _cfg_set_object(&m, "a", "{}", CFG_SAVE); }, "PANIC: \"_cfg_set_object\"");
    // An object value that does not parse is refused, nothing changes.
    testing::internal::CaptureStdout();
    EXPECT_EQ(_cfg_set_object(&m, "o", "{\"k\":", CFG_SET), 0);
    EXPECT_EQ(_cfg_set_object(&m, "o", "{} {}", CFG_SET), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(m.json, "{\"a\":1}");
    // Insert at a given position.
    _cfg_set_int(&m, "p", 3, CFG_AT_POS, 1);
    EXPECT_STREQ(m.json, "{\"p\":3,\"a\":1}");
    cfg_destroy(&m);
}

// A member name that cannot stand in the text as it is (a quote, a backslash, a control
// character) is refused: inserted, it broke the document and the re-parse ended the process.
TEST_F(InitCfgSave, MemberNamesThatWouldBreakTheTextAreRefused) {
    cfg_t m{};
    ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, "{\"a\":{\"b\":1}}", "t"), 1);
    testing::internal::CaptureStdout();
    for (const char *id : {"\": [[1]]}}", "x\\", "a.q\"", "nl\n", "tab\there"}) {
        EXPECT_EQ(_cfg_set_int(&m, id, 5), 0) << id;
        EXPECT_EQ(_cfg_set_string(&m, id, "v"), 0) << id;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t: cfg_set_int: member name not usable in JSON, not changed: \": [[1]]}}"), std::string::npos)
        << out;
    EXPECT_STREQ(m.json, "{\"a\":{\"b\":1}}");
    EXPECT_GT(_cfg_set_int(&m, "a.c", 2), 0);  // ordinary names still go in
    EXPECT_STREQ(m.json, "{\"a\":{\"c\":2,\"b\":1}}");
    cfg_destroy(&m);
}

// A lenient document (a bare word before a member, as a hand edit may leave) is loaded as
// it is; editing the member behind the word leaves the text alone instead of ending the
// process on the cut's check.
TEST_F(InitCfgSave, MemberAfterABareWordIsLeftAlone) {
    cfg_t m{};
    const char *doc = "{comment\n\"a\": 1, \"b\": 2}";
    ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, doc, "t"), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(_cfg_set_int(&m, "a", 0, CFG_REMOVE), 0);
    EXPECT_EQ(_cfg_set_int(&m, "a", 5), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t: cfg_set_int: a does not follow ',' or '{', not changed"), std::string::npos) << out;
    EXPECT_STREQ(m.json, doc);
    EXPECT_GT(_cfg_set_int(&m, "b", 3), 0);
    EXPECT_STREQ(m.json, "{comment\n\"a\": 1,\"b\":3}");
    cfg_destroy(&m);
}

// A value run into the next member ("8073{...") takes a set elsewhere: it is undone and
// reported as not done, instead of a success that does not read back.
TEST_F(InitCfgSave, SetThatDoesNotReadBackIsUndone) {
    // Lenient documents: a value run into the next member; the name twice, so that the set
    // replaces one member and the look-up finds the other.
    for (const char *doc : {"{\"port\": 8073{ \"user_password\": \"\", \"sdr_hu_dom_sel\": 0}",
                            "{\"port\": 807{\"port\": 8073{ \"user_password\": \"\", \"3{ \"user_password\": \"\", "
                            "\"user_password\": \"\", \"x\": 0}"}) {
        cfg_t m{};
        ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, doc, "t"), 1);
        testing::internal::CaptureStdout();
        int r = _cfg_set_string(&m, "user_password", "a\"b\\c");
        std::string out = testing::internal::GetCapturedStdout();
        bool err = false;
        char *got = cfg_string(&m, "user_password", &err);
        if (r > 0) {
            EXPECT_STREQ(got, "a\"b\\c") << doc;
        } else {
            EXPECT_NE(out.find("does not read back"), std::string::npos) << out;
            EXPECT_STREQ(m.json, doc);
        }
        cfg_string_free(&m, got);
        cfg_destroy(&m);
    }
}

// In a lenient document (a value run into the next member, raw bytes in a name) a cut can
// leave text that no longer parses: the edit is refused and the text comes back whole, for
// a removal as for a replacement.
TEST_F(InitCfgSave, EditThatWouldBreakTheTextIsUndone) {
    const char *doc = "{\"port\": 8073{ \"user_password\": \"\", \"\x9f\x9b\x92\x96\x91\xa0\x8f\xa3ssword\": \"\", \"x\": 0}";
    cfg_t m{};
    ASSERT_EQ(cfg_init(&m, CFG_IN_MEMORY, doc, "t"), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(_cfg_set_int(&m, "user_password", 0, CFG_REMOVE), 0);
    EXPECT_STREQ(m.json, doc);
    EXPECT_EQ(_cfg_set_string(&m, "user_password", "pw"), 0);
    EXPECT_STREQ(m.json, doc);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t: cfg_set_int: the edit of user_password would break this document, not changed"),
              std::string::npos) << out;
    EXPECT_NE(out.find("t: cfg_set_string: the edit of user_password would break this document, not changed"),
              std::string::npos) << out;
    EXPECT_TRUE(m.flags & CFG_PARSED);
    EXPECT_GT(_cfg_set_bool(&m, "x", 1), 0);  // the tokens still match the text
    EXPECT_EQ(cfg_bool(&m, "x"), 1);
    cfg_destroy(&m);
}

// The missing ones go in together, as the one-at-a-time defaults would put them.
TEST_F(InitCfgSave, MissingDefaultsGoInTogether) {
    load("{\"passbands\":{},\"i\":\"str\",\"j\":4}");
    const cfg_member_t m[] = {
        {cfg_member_t::INT, "j", 9, nullptr},        // present: kept
        {cfg_member_t::INT, "i", 9, nullptr},        // present as text: left to its own default
        {cfg_member_t::INT, "n", -3, nullptr},
        {cfg_member_t::BOOL, "b", 1, nullptr},
        {cfg_member_t::TEXT, "t", 0, "a\"b\\c"},     // escaped as the setter does
        {cfg_member_t::OBJECT, "o", 0, "{}"},
        {cfg_member_t::INT, "n", 7, nullptr},        // twice: the first
        {cfg_member_t::INT, "o.k", 1, nullptr},      // scoped: its own default's
        {cfg_member_t::INT, "q\"x", 1, nullptr},     // not a usable name
    };
    bool changed = false;
    EXPECT_EQ(_cfg_add_missing(cfg, m, (int) std::size(m), &changed), 4);
    EXPECT_TRUE(changed);
    EXPECT_EQ(cfg_int(cfg, "j"), 4);
    EXPECT_EQ(cfg_int(cfg, "n"), -3);
    EXPECT_EQ(cfg_bool(cfg, "b"), 1);
    char *t = cfg_string(cfg, "t");
    EXPECT_STREQ(t, "a\"b\\c");
    cfg_string_free(cfg, t);
    bool err;
    cfg_int(cfg, "o.k", &err);
    EXPECT_TRUE(err);
    cfg_int(cfg, "i", &err);
    EXPECT_TRUE(err);
    EXPECT_EQ(std::string(cfg->json).find("\"n\":-3,\"b\":true,\"t\":"), std::string(cfg->json).find("\"n\""));

    // All present: nothing changes.
    changed = false;
    std::string before = cfg->json;
    EXPECT_EQ(_cfg_add_missing(cfg, m, (int) std::size(m), &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(before, cfg->json);
}

TEST_F(InitCfgSave, Defaults) {
    load("{\"passbands\":{},\"i\":\"str\",\"j\":4,\"b\":true,\"f\":1.5,\"o\":[1],\"s\":\"keep\",\"u\":\"a\xc3(b\"}");
    bool changed = false;
    EXPECT_EQ(_cfg_default_int(cfg, "j", 9, &changed), 4);
    EXPECT_EQ(_cfg_default_bool(cfg, "b", 0, &changed), 1);
    EXPECT_DOUBLE_EQ(_cfg_default_float(cfg, "f", 2, &changed), 1.5);
    _cfg_default_string(cfg, "s", "other", &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(_cfg_set_int_if_changed(cfg, "j", 4, &changed), 4);
    EXPECT_FALSE(changed);

    EXPECT_EQ(_cfg_default_int(cfg, "i", 9, &changed), 9);  // a string is replaced
    EXPECT_TRUE(changed);
    EXPECT_EQ(cfg_int(cfg, "i"), 9);
    changed = false;
    _cfg_default_object(cfg, "o", "{\"z\":1}", &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(cfg_int(cfg, "o.z"), 1);
    changed = false;
    EXPECT_EQ(_cfg_default_bool(cfg, "nb", 7, &changed), 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(cfg_bool(cfg, "nb"), 1);
    changed = false;
    _cfg_set_int_if_changed(cfg, "j", 5, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(cfg_int(cfg, "j"), 5);

    // A scoped id without its scope object is stored and found under the whole id.
    changed = false;
    EXPECT_EQ(_cfg_default_int(cfg, "nos.k", 5, &changed), 5);
    EXPECT_TRUE(changed);
    changed = false;
    EXPECT_EQ(_cfg_default_int(cfg, "nos.k", 6, &changed), 5);
    EXPECT_FALSE(changed);
    EXPECT_EQ(std::string(cfg->json).find("\"nos.k\":5"), std::string(cfg->json).rfind("\"nos.k\""));

    // Defaults never save by themselves.
    std::string on_disk = file("/root/config/sondrel.json");
    EXPECT_EQ(on_disk.find("\"nb\""), std::string::npos);

    // Invalid UTF-8 in the main object: logged at its offset, rewritten with '?'.
    changed = false;
    testing::internal::CaptureStdout();
    _cfg_default_string(cfg, "u", "x", &changed);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(changed);
    EXPECT_NE(out.find("NOT VALID UTF-8: pos=1 u=<a"), std::string::npos) << out;
    char *u = cfg_string(cfg, "u");
    EXPECT_STREQ(u, "a?(b");
    cfg_string_free(u);
    // The same bytes in the admin object are left alone.
    load_admin("{\"u\":\"a\xc3(b\"}");
    changed = false;
    _cfg_default_string(adm, "u", "x", &changed);
    EXPECT_FALSE(changed);
}

TEST_F(InitCfgSave, SaveWritesFileAndSdCopyAtomically) {
    load("{\"passbands\":{}}", "{\"a\":1}");
    _cfg_set_int(adm, "b", 2, CFG_SET | CFG_SAVE);
    EXPECT_EQ(file("/root/config/admin.json"), "{\"a\":1,\"b\":2}\n");
    EXPECT_EQ(file("/media/mmcblk0p1/config/admin.json"), "{\"a\":1,\"b\":2}\n");
    EXPECT_EQ(file("/media/mmcblk0p1/config/sondrel.json"), file("/root/config/sondrel.json"));
    // No temporary files are left behind, and dot files are not copied.
    EXPECT_FALSE(root.exists("/root/config/.admin.json.tmp"));
    EXPECT_FALSE(root.exists("/media/mmcblk0p1/config/.admin.json.tmp"));
}

// A save replaces the file by a new one: it keeps the mode of the file it replaces, here
// and on the SD card; files that did not exist yet and hold passwords are 0600.
TEST_F(InitCfgSave, SavedFilesKeepTheirModes) {
    auto mode = [&](const char *abs) {
        struct stat st;
        return stat(root.path(abs).c_str(), &st) == 0 ? (int) (st.st_mode & 07777) : -1;
    };
    load("{\"passbands\":{}}", "{\"a\":1}");
    ASSERT_EQ(chmod(root.path("/root/config/admin.json").c_str(), 0600), 0);
    ASSERT_EQ(chmod(root.path("/root/config/sondrel.json").c_str(), 0640), 0);
    root.write("/root/config/cert.pem", "KEY");
    ASSERT_EQ(chmod(root.path("/root/config/cert.pem").c_str(), 0600), 0);
    root.write("/media/mmcblk0p1/config/sondrel.json", "{}");
    ASSERT_EQ(chmod(root.path("/media/mmcblk0p1/config/sondrel.json").c_str(), 0604), 0);
    for (int i = 0; i < 2; i++) {
        _cfg_set_int(adm, "b", i, CFG_SET | CFG_SAVE);
        _cfg_set_int(cfg, "b", i, CFG_SET | CFG_SAVE);
        EXPECT_EQ(mode("/root/config/admin.json"), 0600);
        EXPECT_EQ(mode("/root/config/sondrel.json"), 0640);
        EXPECT_EQ(mode("/media/mmcblk0p1/config/admin.json"), 0600);  // new there: the source's
        EXPECT_EQ(mode("/media/mmcblk0p1/config/cert.pem"), 0600);
        EXPECT_EQ(mode("/media/mmcblk0p1/config/sondrel.json"), 0604);  // kept there
    }
    // A new admin.json.
    unlink(root.path("/root/config/admin.json").c_str());
    _cfg_set_int(adm, "c", 3, CFG_SET | CFG_SAVE);
    EXPECT_EQ(mode("/root/config/admin.json"), 0600);
    // The main document made at first start holds passwords later too.
    reset_all();
    unlink(root.path("/root/config/admin.json").c_str());
    root.write("/root/config/sondrel.json", "{\"passbands\":{}}");
    ASSERT_EQ(cfg_init(cfg, 0), 1);
    EXPECT_EQ(mode("/root/config/admin.json"), 0600);
}

// A folder that cannot take the file (missing, read-only, full) fails the save with a
// logged error; the process goes on and the document stays in memory.
TEST_F(InitCfgSave, SaveThatCannotWriteReturnsError) {
    load("{\"passbands\":{}}", "{\"a\":1}");
    std::string dir = root.path("/root/config");
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    EXPECT_GT(_cfg_set_int(adm, "b", 2, CFG_SET | CFG_SAVE), 0);
    EXPECT_EQ(cfg_save_json(adm, adm->json), 0);
    EXPECT_EQ(cfg_int(adm, "b"), 2);
}

// A new document whose write fails is not taken: what is in memory stays what is on
// disk, so no one is served values that were never saved.
TEST_F(InitCfgSave, NewDocumentThatCannotBeWrittenIsNotTaken) {
    load("{\"passbands\":{}}", "{\"a\":1}");
    std::string dir = root.path("/root/config");
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    EXPECT_EQ(cfg_save_json(adm, "{\"a\":5, \"port\":\"abc\"}"), 0);
    EXPECT_EQ(cfg_int(adm, "a"), 1);
    bool err;
    cfg_int(adm, "port", &err);
    EXPECT_TRUE(err) << "the unsaved member is not there";
}

TEST_F(InitCfgSave, OutsideDocumentThatDoesNotParseIsRefused) {
    load("{\"passbands\":{}}", "{\"a\":1,\"admin_password\":\"s3cr3t\"}");
    _cfg_set_int(adm, "b", 2, CFG_SET | CFG_SAVE);
    std::string before_text = text(adm), before_file = file("/root/config/admin.json");
    for (const char *bad : {"{\"a\":1", "{\"a\":\"\\q\"}", "{\"a\":1}}", ""}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cfg_save_json(adm, bad), 0) << bad;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("cfg_save_json: /root/config/admin.json JSON PARSE ERROR -- FILE SAVE ABORTED!"),
                      std::string::npos) << out;
        EXPECT_EQ(text(adm), before_text);
        EXPECT_EQ(file("/root/config/admin.json"), before_file);
        EXPECT_EQ(cfg_int(adm, "b"), 2);  // tokens still match the text
    }
    // A good one replaces the document, longer than the old buffer too.
    std::string big = "{\"z\":\"" + std::string(5000, 'q') + "\"}";
    EXPECT_EQ(cfg_save_json(adm, big.c_str()), 1);
    EXPECT_EQ(file("/root/config/admin.json"), big + "\n");
    EXPECT_EQ(cfg_int(adm, "a"), 0);
    char *z = cfg_string(adm, "z");
    EXPECT_EQ(strlen(z), 5000u);
    cfg_string_free(z);
}

TEST_F(InitCfgSave, DebugEditTraceHidesSecrets) {
    load("{\"passbands\":{}}", "{\"admin_password\":\"s3cr3t\",\"user_password\" : \"pw9\",\"n\":1}");
    adm->flags |= CFG_DEBUG_EDIT;
    testing::internal::CaptureStdout();
    _cfg_set_int(adm, "n", 2, CFG_SET);
    _cfg_set_string(adm, "api_key", "K3Y", CFG_SET);
    _cfg_set_string(adm, "api_key", "K4Y", CFG_SET);
    std::string out = testing::internal::GetCapturedStdout();
    adm->flags &= ~CFG_DEBUG_EDIT;
    EXPECT_NE(out.find("PRE-CUT <<"), std::string::npos);
    EXPECT_NE(out.find("POST-INS <<"), std::string::npos);
    EXPECT_NE(out.find("\"admin_password\":\"***\""), std::string::npos) << out;
    for (const char *secret : {"s3cr3t", "pw9", "K3Y", "K4Y"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

// Random edits and saves against a plain model of the document; each saved file,
// normalised by jq, must equal the model.
TEST_F(InitCfgSave, RandomEditsMatchModel) {
    load("{\"passbands\":{}}", "{}");
    std::map<std::string, std::string> top;  // member -> canonical JSON value
    std::map<std::string, std::string> sub;  // members of object "s"
    bool have_sub = false;
    std::mt19937 rng(777);
    auto canon = [&]() {
        std::string s = "{";
        std::map<std::string, std::string> all = top;
        if (have_sub) {
            std::string o = "{";
            for (auto &[k, v] : sub) o += (o.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
            all["s"] = o + "}";
        }
        for (auto &[k, v] : all) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
        return s + "}";
    };
    const char *names[] = {"a", "b", "c", "d", "e", "long_name", "x1"};
    int saves = 0;
    std::vector<std::string> saved, want, texts;
    for (int step = 0; step < 400; step++) {
        std::string k = names[rng() % ARRAY_LEN(names)];
        int op = rng() % 8;
        bool in_sub = have_sub && rng() % 3 == 0;
        std::string id = in_sub ? "s." + k : k;
        auto &model = in_sub ? sub : top;
        int v = (int) (rng() % 2000) - 1000;
        switch (op) {
            case 0: case 1: _cfg_set_int(adm, id.c_str(), v, CFG_SET); model[k] = std::to_string(v); break;
            case 2: _cfg_set_bool(adm, id.c_str(), v & 1, CFG_SET); model[k] = (v & 1) ? "true" : "false"; break;
            case 3: {
                std::string sv = "v" + std::to_string(v) + (v % 3 ? "\"q\\" : "");
                _cfg_set_string(adm, id.c_str(), sv.c_str(), CFG_SET);
                std::string m;
                for (char ch : sv) m += ch == '"' ? "%22" : ch == '\\' ? "%5c" : std::string(1, ch);
                model[k] = "\"" + m + "\"";
                break;
            }
            case 4:
                if (model.count(k)) {
                    _cfg_set_int(adm, id.c_str(), 0, CFG_REMOVE);
                    model.erase(k);
                }
                break;
            case 5:
                if (!have_sub) {
                    _cfg_set_object(adm, "s", "{}", CFG_SET);
                    have_sub = true;
                    sub.clear();
                    top.erase("s");
                }
                break;
            case 6: _cfg_set_object(adm, id.c_str(), "[1,{\"w\":2}]", CFG_SET); model[k] = "[1,{\"w\":2}]"; break;
            default: {
                ASSERT_EQ(cfg_save_json(adm, adm->json), 1);
                saves++;
                std::string f = file("/root/config/admin.json");
                ASSERT_EQ(f.back(), '\n');
                saved.push_back(f.substr(0, f.size() - 1));
                want.push_back(canon());
                break;
            }
        }
        texts.push_back(adm->json);
    }
    EXPECT_GT(saves, 20);
    ASSERT_EQ(cfg_save_json(adm, adm->json), 1);
    std::string f = file("/root/config/admin.json");
    saved.push_back(f.substr(0, f.size() - 1));
    want.push_back(canon());
    std::vector<std::string> got = jq_each(saved);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << "save " << i << ": " << saved[i];
    // Every intermediate text was valid JSON too.
    std::vector<std::string> all = jq_each(texts);
    EXPECT_EQ(all.size(), texts.size());
}

TEST_F(InitCfgSave, KillDuringSaveNeverLeavesBrokenFile) {
    load("{\"passbands\":{}}", "{\"n\":0}");
    ASSERT_EQ(cfg_save_json(adm, adm->json), 1);  // both copies in the saved form
    std::mt19937 rng(4242);
    int kills = 0;
    std::vector<std::string> seen;
    for (int round = 0; round < 25; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Sizes vary so that a torn write would show as a truncated or mixed file.
            for (int i = 1;; i++) {
                std::string v(1 + (i * 7919) % 20000, 'a' + i % 26);
                _cfg_set_string(adm, "pad", v.c_str(), CFG_SET);
                _cfg_set_int(adm, "n", i, CFG_SET | CFG_SAVE);
            }
        }
        usleep(2000 + rng() % 30000);
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        if (WIFSIGNALED(st)) kills++;
        for (const char *f : {"/root/config/admin.json", "/media/mmcblk0p1/config/admin.json"}) {
            std::string text = file(f);
            ASSERT_FALSE(text.empty()) << f;
            ASSERT_EQ(text.back(), '\n') << f << " after kill " << round;
            seen.push_back(text.substr(0, text.size() - 1));
        }
    }
    EXPECT_EQ(kills, 25);
    std::vector<std::string> canon = jq_each(seen);
    EXPECT_EQ(canon.size(), seen.size());
    EXPECT_TRUE(canon.empty() || canon.back() != "ERROR");
    // The survivors are whole documents of the child's last finished save.
    cfg_reset_for_test(adm);
    ASSERT_EQ(cfg_init(adm, 0), 1);
    EXPECT_GT(cfg_int(adm, "n"), 0);
}

TEST_F(InitCfgSave, AdminDefaultsInsertedAndSavedOnce) {
    load("{\"passbands\":{}}", "{\"x\":1}");
    int saves0 = cfg_saves;
    startup_admin_defaults();
    EXPECT_EQ(cfg_saves - saves0, 1);
    EXPECT_EQ(jq(file("/root/config/admin.json")),
              "{\"airband\":false,\"narrowband\":false,\"snd_rate\":0,\"wf_share\":false,\"x\":1}\n");
    EXPECT_FALSE(server_flags.airband);
    // Complete: nothing is saved.
    startup_admin_defaults();
    EXPECT_EQ(cfg_saves - saves0, 1);

    struct rcase {
        const char *adm;
        int rate;
        bool airband, wf_share;
    } cases[] = {
        {"{\"airband\":true,\"wf_share\":true,\"narrowband\":false,\"snd_rate\":7}", 0, true, true},
        {"{\"airband\":false,\"wf_share\":false,\"narrowband\":false,\"snd_rate\":-1}", 0, false, false},
        {"{\"airband\":false,\"wf_share\":false,\"narrowband\":false,\"snd_rate\":\"2\"}", 0, false, false},
        {"{\"airband\":false,\"wf_share\":false,\"narrowband\":false,\"snd_rate\":3}", 3, false, false},
    };
    for (const rcase &c : cases) {
        cfg_reset_for_test(adm);
        load_admin(c.adm);
        int before = cfg_saves;
        startup_admin_defaults();
        EXPECT_EQ(startup_snd_rate(), c.rate) << c.adm;
        EXPECT_EQ(server_flags.airband, c.airband);
        EXPECT_EQ(startup_wf_share(), c.wf_share);
        EXPECT_EQ(cfg_saves - before, c.rate == 3 ? 0 : 1) << c.adm;
        EXPECT_EQ(cfg_int(adm, "snd_rate"), c.rate);
    }
    server_flags.airband = false;
}

TEST_F(InitCfgSave, MainConfigStartupFlags) {
    load("{\"passbands\":{},\"no_wf\":true,\"ext_ADC_clk\":1}");
    EXPECT_TRUE(startup_no_wf());
    EXPECT_FALSE(startup_ext_adc_clk());  // not a boolean
    reset_all();
    load("{\"passbands\":{}}");
    EXPECT_FALSE(startup_no_wf());
    EXPECT_FALSE(startup_ext_adc_clk());
}

TEST(InitUtf8, CheckAgreesWithPython) {
    testutil::TempRoot root;
    std::mt19937 rng(99);
    // Mostly plausible sequences, so that every kind of fault is met often.
    static const unsigned char pieces[][4] = {
        {'a'}, {0x7f}, {0xc3, 0xa9}, {0xc0, 0x80}, {0xc1, 0xbf}, {0xc2}, {0xe2, 0x82, 0xac}, {0xe0, 0x9f, 0xbf},
        {0xe0, 0xa0, 0x80}, {0xed, 0x9f, 0xbf}, {0xed, 0xa0, 0x80}, {0xef, 0xbf, 0xbf}, {0xf0, 0x8f, 0xbf, 0xbf},
        {0xf0, 0x90, 0x80, 0x80}, {0xf4, 0x8f, 0xbf, 0xbf}, {0xf4, 0x90, 0x80, 0x80}, {0xf5, 0x80, 0x80, 0x80},
        {0x80}, {0xbf}, {0xf8}, {0xff}, {0xe2, 0x82}, {0xf0, 0x9f, 0x98},
    };
    std::vector<std::string> strs;
    for (int i = 0; i < 3000; i++) {
        std::string s;
        int n = 1 + rng() % 10;
        for (int k = 0; k < n; k++) {
            if (rng() % 4 == 0) {
                s += (char) (1 + rng() % 255);
            } else {
                const unsigned char *p = pieces[rng() % ARRAY_LEN(pieces)];
                for (int j = 0; j < 4 && p[j]; j++) s += (char) p[j];
            }
        }
        strs.push_back(s);
    }
    std::string file = root.dir() + "/utf8.txt";
    std::ofstream out(file);
    for (auto &s : strs) out << hex(s) << "\n";
    out.close();
    std::string ref =
        testutil::run(std::string("python3 ") + testutil::source_dir() + "/tests/init/py/utf8_ref.py " + file);
    std::istringstream in(ref);
    int mism = 0;
    for (auto &s : strs) {
        int want;
        ASSERT_TRUE(in >> want);
        const char *bad = utf8_check(s.c_str());
        int got = bad ? (int) (bad - s.c_str()) : -1;
        if (got != want && mism++ < 5) ADD_FAILURE() << hex(s) << " got " << got << " python " << want;
    }
    EXPECT_EQ(mism, 0);
}

TEST(InitUtf8, Repair) {
    struct rcase {
        std::string in, out;
        int n;
    } cases[] = {
        {"\xc3(", "?(", 1},
        {"ok\xc3\xa9", "ok\xc3\xa9", 0},
        {"\xc0\x80", "??", 2},  // overlong: lead and its stray continuation
        {"\xe0\x80\xaf", "???", 3},
        {"\xf0\x80\x80\xaf", "????", 4},
        {"\xed\xa0\x80x", "???x", 3},     // surrogate
        {"\xf4\x90\x80\x80", "????", 4},  // above U+10FFFF
        {"\xe2\x82\xac\x80\x80", "\xe2\x82\xac??", 2},
        {"\xff\xfe", "??", 2},
        {"\xf0\x9f\x98", "???", 3},
    };
    for (auto &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(utf8_repair(s.data(), '?'), c.n) << hex(c.in);
        EXPECT_EQ(s, c.out) << hex(c.in);
    }
    std::string s = "\xc3(";
    EXPECT_EQ(utf8_repair(s.data(), 200), -1);
    EXPECT_EQ(s, "\xc3(");
}

// What the check refuses, one repair mends: the check then passes, and a second repair
// changes nothing.
TEST(InitUtf8, OneRepairConverges) {
    const char *cases[] = {"\xed\xa0\x80", "\xed\xbf\xbf\xc3\xa9", "\xf4\x90\x80\x80", "\xf7\xbf\xbf\xbf",
                           "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "a\xe2\x82", "\x80\xbf",
                           "\xf8\x88\x80\x80\x80", "\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\x80"};
    for (const char *c : cases) {
        std::string s = c;
        ASSERT_NE(utf8_check(s.c_str()), nullptr) << hex(c);
        EXPECT_GT(utf8_repair(s.data(), '?'), 0) << hex(c);
        EXPECT_EQ(utf8_check(s.c_str()), nullptr) << hex(c) << " -> " << hex(s);
        std::string again = s;
        EXPECT_EQ(utf8_repair(again.data(), '?'), 0) << hex(c);
        EXPECT_EQ(again, s);
    }
}

// A stored string the check refuses is rewritten once; the next start finds nothing to
// repair, logs nothing and saves nothing.
TEST_F(InitCfgSave, Utf8DefaultRepairedOnce) {
    load("{\"passbands\":{},\"name\":\"a%ed%a0%80b%c0%afc\"}");
    bool changed = false;
    _cfg_default_string(cfg, "name", "x", &changed);
    EXPECT_TRUE(changed);
    char *v = cfg_string(cfg, "name");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(utf8_check(v), nullptr) << hex(v);
    cfg_string_free(v);
    changed = false;
    _cfg_default_string(cfg, "name", "x", &changed);
    EXPECT_FALSE(changed);
}

}  // namespace
