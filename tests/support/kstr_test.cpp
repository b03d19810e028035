// Pooled strings: appending, ownership, handle checks and the pool limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/kstr.h"

namespace {
// Death tests read stderr; the log writes to stdout.
void log_to_stderr() {
    // Flushed first so that text already buffered still goes to the old standard output.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}
}  // namespace

TEST(SupportKstr, CatFromNullAndConsumesSecondKstr) {
    kstr_init();
    int n0, hi;
    // Later counts are compared with n0 instead of zero, so strings held before this test starts
    // do not matter.
    kstr_stats(&n0, &hi);

    // Starts at -1 so that the 2 checked below can only have come from the call.
    int len = -1;
    kstr k = kstr_cat(nullptr, "ab", &len);
    ASSERT_TRUE(kstr_obj(k));
    EXPECT_STREQ(kstr_sp(k), "ab");
    EXPECT_EQ(len, 2);
    EXPECT_EQ(kstr_len(k), 2);

    kstr k2 = kstr_cat(nullptr, "cd");
    int n1;
    kstr_stats(&n1, nullptr);
    EXPECT_EQ(n1, n0 + 2);
    // Two pooled strings go in and one comes out, so the count drops from n0 + 2 to n0 + 1. k2
    // must not be used or freed after this.
    k = kstr_cat(k, k2, nullptr);  // k2 is consumed
    kstr_stats(&n1, nullptr);
    EXPECT_EQ(n1, n0 + 1);
    EXPECT_STREQ(kstr_sp(k), "abcd");

    const char *plain = "xy";
    kstr k3 = kstr_cat(plain, "z");  // a C string first argument is copied, never changed
    EXPECT_STREQ(kstr_sp(k3), "xyz");
    EXPECT_STREQ(plain, "xy");

    // Two null arguments give an empty string, not null.
    kstr e = kstr_cat(nullptr, nullptr);
    EXPECT_STREQ(kstr_sp(e), "");
    EXPECT_EQ(kstr_len(e), 0);

    kstr_free(k);
    kstr_free(k3);
    kstr_free(e);
    kstr_free("not pooled");  // ignored
    kstr_free(nullptr);
    kstr_stats(&n1, nullptr);
    EXPECT_EQ(n1, n0);
}

TEST(SupportKstr, PlainStringsAndNull) {
    EXPECT_EQ(kstr_sp(nullptr), nullptr);
    EXPECT_EQ(kstr_len(nullptr), 0);
    const char *s = "hello";
    // Compares pointers, not text: a plain string comes back as itself, without a copy.
    EXPECT_EQ(kstr_sp(s), s);
    EXPECT_EQ(kstr_len(s), 5);
    EXPECT_FALSE(kstr_obj(s));
    EXPECT_EQ(kstr_detach(s), nullptr);
    EXPECT_EQ(kstr_wrap(nullptr), nullptr);
}

TEST(SupportKstr, WrapDetachStripAndFormat) {
    // The wrapped buffer comes from malloc by way of strdup and now belongs to the kstr, so the
    // test does not free it here.
    kstr k = kstr_wrap(strdup("line\r\n"));
    EXPECT_EQ(kstr_len(k), 6);
    // Stripping shortens the string itself: 6 characters with CR and LF become 4, and the append
    // below continues right after "line".
    EXPECT_STREQ(kstr_sp_strip_nl(k), "line");
    EXPECT_EQ(kstr_len(k), 4);
    k = kstr_asprintf(k, " %d-%s", 42, "x");
    EXPECT_STREQ(kstr_sp(k), "line 42-x");
    // Detaching hands the buffer back to the caller, who releases it with free() and not
    // kstr_free().
    char *buf = kstr_detach(k);
    EXPECT_STREQ(buf, "line 42-x");
    free(buf);

    char three[] = "a\n\n\n";
    EXPECT_STREQ(kstr_sp_strip_nl(three), "a\n");  // at most two are cut

    kstr f = kstr_asprintf(nullptr, "%s=%d", "n", 7);
    EXPECT_STREQ(kstr_sp(f), "n=7");
    kstr_free(f);

    // A buffer made larger than its text still appends after the text.
    kstr big = kstr_malloc(KSTR_ALLOC, nullptr, 100);
    big = kstr_cat(big, "q");
    EXPECT_STREQ(kstr_sp(big), "q");
    EXPECT_EQ(kstr_len(big), 1);
    kstr_free(big);
}

TEST(SupportKstr, ListInt) {
    const int v[] = {1, 2, 3, 4};
    // A zero drops the value at the same position, here the 2. The bias is added to the values
    // that remain, so 1, 3, 4 with a bias of 10 print as 11, 13, 14.
    const int en[] = {1, 0, 1, 1};
    struct {
        const int *enabled;
        int bias;
        const char *want;
    } cases[] = {
        {nullptr, 0, "[1,2,3,4]"},
        {en, 0, "[1,3,4]"},
        {en, 10, "[11,13,14]"},
    };
    for (auto &c : cases) {
        kstr k = kstr_list_int("[", "%d", "]", v, 4, c.enabled, c.bias);
        EXPECT_STREQ(kstr_sp(k), c.want);
        kstr_free(k);
    }
    // With a count of 0 only the opening and closing texts are left.
    kstr k = kstr_list_int("[", "%d", "]", v, 0);
    EXPECT_STREQ(kstr_sp(k), "[]");
    kstr_free(k);
}

TEST(SupportKstrDeathTest, UseAfterFreeIsFatal) {
    EXPECT_DEATH(
        {
            log_to_stderr();
            kstr k = kstr_cat(nullptr, "x");
            kstr_free(k);
            kstr_sp(k);
        },
        "ks->flags & 1");
}

TEST(SupportKstrDeathTest, WrapOfKstrIsFatal) {
    EXPECT_DEATH(
        {
            log_to_stderr();
            kstr k = kstr_cat(nullptr, "x");
            kstr_wrap(k);
        },
        "!kstr_obj\\(s_malloced\\)");
}

// The loop asks for the current count each time, so strings already in use do not upset it. The
// "granted" line is printed before the last call and must match first, which proves that 1024
// strings were handed out before the refusal.
TEST(SupportKstrDeathTest, PoolHolds1024AndRefusesThe1025th) {
    EXPECT_DEATH(
        {
            log_to_stderr();
            int n;
            kstr_stats(&n, nullptr);
            std::vector<kstr> held;
            while (n < KSTRINGS) {
                held.push_back(kstr_cat(nullptr, "k"));
                kstr_stats(&n, nullptr);
            }
            int hi;
            kstr_stats(&n, &hi);
            fprintf(stderr, "granted in_use=%d hi=%d\n", n, hi);
            kstr_cat(nullptr, "one too many");
        },
        "granted in_use=1024 hi=1024(.|\n)*out of kstrs: KSTRINGS=1024\\(0x400\\) increase\\?(.|\n)*kstr_malloc");
}

// Each thread holds at most two strings at a time, so eight threads stay far below the limit. What
// is put under load is the taking and returning of pool entries by several threads at once.
TEST(SupportKstr, ConcurrentAllocationKeepsThePoolConsistent) {
    int n0;
    kstr_stats(&n0, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 2000; i++) {
                kstr k = kstr_asprintf(nullptr, "%d:%d", t, i);
                k = kstr_cat(k, kstr_cat(nullptr, "-x"));
                char want[32];
                snprintf(want, sizeof(want), "%d:%d-x", t, i);
                // An entry handed to two threads at once would show up here as another thread's
                // text.
                if (strcmp(kstr_sp(k), want) != 0) ADD_FAILURE() << kstr_sp(k);
                kstr_free(k);
            }
        });
    for (auto &th : ts) th.join();
    int n1, hi;
    kstr_stats(&n1, &hi);
    EXPECT_EQ(n1, n0);
    EXPECT_LE(hi, KSTRINGS);
}
