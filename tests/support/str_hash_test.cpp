// Keyword hash: the command tables of the parsers build collision-free; bad tables panic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rx/rx_cmd.h"
#include "rx/snd/snd.h"
#include "rx/wf/wf.h"
#include "support/str_hash.h"

namespace {
void log_to_stderr() {
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The parsers' own tables, as the servers build them from their command rows.
// (Built on first use, inside a test: their builders log.)
str_hashes_t *snd_keys() { return snd_cmd_keys(); }
str_hashes_t *common_keys() { return rx_common_cmd_keys(); }
str_hashes_t *wf_keys() { return wf_cmd_keys(); }

// Every keyword, padded with the rest of a command, finds its own case; the table's
// hash is verified independently of the builder: no two keywords share a sum.
void expect_table_works(str_hash_t *h, str_hashes_t *keys) {
    int n = h->max_hash_len;
    for (str_hashes_t *k = keys + 1; k->name; k++) {
        std::string cmd = std::string(k->name) + "whatever=1";
        EXPECT_EQ(str_hash_lookup(h, cmd.c_str()), k->key) << k->name;
        unsigned sum = 0;
        for (int i = n - h->hash_len; i < n; i++) sum += (unsigned char) k->name[i];
        EXPECT_EQ(h->cur_hash, sum);
        for (str_hashes_t *j = keys + 1; j != k; j++) EXPECT_NE(j->hash, k->hash) << j->name << " " << k->name;
    }
    EXPECT_EQ(h->lookup_table_size & (h->lookup_table_size - 1), 0);
}
}  // namespace

TEST(SupportStrHash, AudioTableShape) {
    static str_hash_t h;
    testing::internal::CaptureStdout();
    str_hash_init("snd", &h, snd_keys());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(h.init);
    EXPECT_EQ(h.max_hash_len, 8);
    EXPECT_EQ(h.hash_len, 4);
    EXPECT_EQ(h.lookup_table_size, 512);
    EXPECT_NE(out.find("str_hash_init(snd): entries=24 hash_len=4 maxval=0x01c0 bits_required=9 mask=0x01ff "
                       "lookup_table_size=512"),
              std::string::npos)
        << out;
    expect_table_works(&h, snd_keys());

    u2_t *lookup = h.lookup;
    str_hash_init("snd", &h, snd_keys());  // already built: nothing changes
    EXPECT_EQ(h.lookup, lookup);
    EXPECT_EQ(h.hash_len, 4);
}

TEST(SupportStrHash, CommonAndWaterfallTables) {
    static str_hash_t hc, hw;
    str_hash_init("rx_common_cmd", &hc, common_keys());
    EXPECT_EQ(hc.max_hash_len, 10);
    expect_table_works(&hc, common_keys());
    str_hash_init("wf", &hw, wf_keys());
    EXPECT_EQ(hw.max_hash_len, 9);
    expect_table_works(&hw, wf_keys());
}

TEST(SupportStrHash, LookupEdgeCases) {
    static str_hash_t h;
    str_hash_init("snd", &h, snd_keys());
    EXPECT_EQ(str_hash_lookup(&h, "SET mo"), 0);  // shorter than the key length
    EXPECT_EQ(h.cur_hash, 0);
    EXPECT_EQ(str_hash_lookup(&h, ""), 0);
    EXPECT_EQ(str_hash_lookup(&h, "SET \xff\xff\xff\xff"), 0);  // sum beyond the array
    EXPECT_GE(h.cur_hash, h.lookup_table_size);

    // An unknown command with a keyword's sum gets that key (the case decides);
    // with debug the mismatch is reported.
    testing::internal::CaptureStdout();
    EXPECT_EQ(str_hash_lookup(&h, "SET dom=x", true), 2);
    EXPECT_EQ(str_hash_lookup(&h, "SET zzzz", true), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("#### str_hash_lookup(snd): hash_len=4 hash=0x"), std::string::npos) << out;
    EXPECT_NE(out.find("key=2 strncmp="), std::string::npos) << out;
    EXPECT_NE(out.find("key=0 \"SET zzzz\""), std::string::npos) << out;

    static str_hash_t unbuilt;
    EXPECT_EQ(str_hash_lookup(&unbuilt, "SET mod=am"), 0);
}

TEST(SupportStrHashDeathTest, TableWithoutUniqueHashPanics) {
    // Hash length 1: "ab" and "cb" collide; length 2: "cb" and "bc".
    static str_hashes_t bad[] = {{"~~", 0, 0}, {"ab", 1, 0}, {"cb", 2, 0}, {"bc", 3, 0}, {nullptr, 0, 0}};
    static str_hash_t h;
    EXPECT_DEATH(
        {
            log_to_stderr();
            str_hash_init("bad", &h, bad);
        },
        "str_hash_init\\(bad\\): hash failure information follows(.|\n)*"
        "hash_len=1/2(.|\n)*HASH COLLISION \"b\"\\(0x0062\\) == \"b\"\\(0x0062\\) \\[\"ab\", \"cb\"\\](.|\n)*"
        "hash_len=2/2(.|\n)*HASH COLLISION \"cb\"\\(0x00c5\\) == \"bc\"\\(0x00c5\\)(.|\n)*"
        "no unique hashes within max_hash_len=2 limit(.|\n)*str_hash_init");
}

TEST(SupportStrHash, ConcurrentFirstUseSeesABuiltTable) {
    static str_hashes_t keys[] = {{"~~~~", 0, 0}, {"SET ", 1, 0}, {"GET ", 2, 0}, {"PUT ", 3, 0}, {nullptr, 0, 0}};
    static str_hash_t h;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            str_hash_init("conc", &h, keys);
            if (str_hash_lookup(&h, "PUT x") != 3) wrong++;
        });
    for (auto &t : ts) t.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(out.find("entries=3"), out.rfind("entries=3")) << "built more than once:\n" << out;
}
