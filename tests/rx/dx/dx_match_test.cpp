// The listener's label filters: the bounded matchers agree with the C library's regexec
// and fnmatch on ordinary patterns, refuse back-references and oversized programs, and do
// bounded work on patterns that make a backtracking matcher take exponential time.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <regex.h>

#include <string>
#include <vector>

#include "rx/dx/dx_match.h"

namespace {

// Both agreement tests try each of their patterns on all of these texts, so a string added here is
// checked against regexec and fnmatch alike. Several hold *, [, ^ or $ as plain characters, and
// the empty one exercises patterns that can match nothing.
const std::vector<std::string> texts = {
    "", "Radio Bern", "radio zurich", "BBC World Service", "abc", "aaab", "a.b", "a*b", "x[y]z", "tab\there",
    "The quick brown fox", "FT8 14074", "ab ab ab", "$HOME", "^caret", "aaaaaaaaaa",
};

TEST(RxDxMatchTest, BasicExpressionsAgreeWithRegexec) {
    // Basic syntax: groups and counts take a backslash, while a bare * at the start is an ordinary
    // character, so "*caret" does not match the text "^caret". The forms \+, \? and \| are GNU
    // extensions, so the comparison relies on a C library that has them.
    const std::vector<std::string> patterns = {
        "radio",        "^radio",       "bern$",          "^$",           "a.b",          "a\\.b",
        "a*b",          "^a*b$",        "a\\*b",          "[a-c]\\{3\\}", "^[^a-z]",      "[[:digit:]]\\{2,\\}",
        "[[:upper:]][[:lower:]]*", "\\(ab \\)\\{2\\}", "x\\[y]z",      "[]xy[]",       "o\\+",         "quick\\|fox$",
        "^\\(a\\|b\\)*$", "a\\{2,4\\}b",  "*caret",         "^*",           "\\$HOME",      "^\\^",
        "[.]",          "t[[:space:]]h", "W.*S",          "x\\?y",        "a\\{0\\}",     "\\(\\(a*\\)*\\)*b",
    };
    for (bool icase : {false, true}) {
        for (const std::string &p : patterns) {
            regex_t re;
            // Without REG_EXTENDED regcomp reads basic syntax; REG_NOSUB suffices because only
            // match or no match is compared.
            int flags = REG_NOSUB | (icase ? REG_ICASE : 0);
            ASSERT_EQ(regcomp(&re, p.c_str(), flags), 0) << p;
            int err = 0;
            dx_pattern_t *m = dx_pattern_compile(p.c_str(), icase, &err);
            ASSERT_NE(m, nullptr) << p << " err " << err;
            for (const std::string &t : texts)
                EXPECT_EQ(dx_pattern_match(m, t.c_str()), regexec(&re, t.c_str(), 0, nullptr, 0) == 0)
                    << "pattern <" << p << "> text <" << t << "> icase " << icase;
            dx_pattern_free(m);
            regfree(&re);
        }
    }
}

TEST(RxDxMatchTest, RefusedPatternsGiveTheirCodes) {
    // Counts stop at 255, so 256 is refused by itself, and {3,1} because its bounds are reversed.
    // The nested repeat keeps each count legal but asks for 255 x 255 = 65025 copies of "a".
    struct {
        const char *p;
        int code;
    } cases[] = {
        {"\\(a\\)\\1", DX_REG_ESUBREG},  // back-reference
        {"\\(ab", DX_REG_EPAREN},          {"ab\\)", DX_REG_EPAREN},         {"[abc", DX_REG_EBRACK},
        {"a\\{2", DX_REG_EBRACE},          {"a\\{3,1\\}", DX_REG_BADBR},    {"a\\{256\\}", DX_REG_BADBR},
        {"[z-a]", DX_REG_ERANGE},          {"[[:nothing:]]", DX_REG_ECTYPE}, {"ab\\", DX_REG_EESCAPE},
        {"\\(\\(a\\{255\\}\\)\\{255\\}\\)", DX_REG_ESPACE},  // a program past the state limit
    };
    for (auto &c : cases) {
        // Fresh for each row, so a code left by the row before cannot satisfy the check.
        int err = 0;
        EXPECT_EQ(dx_pattern_compile(c.p, false, &err), nullptr) << c.p;
        EXPECT_EQ(err, c.code) << c.p;
    }
}

// Nested stars, alternations of the same text, and long counted repeats: the work stays
// within states x (length + 1) whatever the pattern.
TEST(RxDxMatchTest, WorkIsBoundedByStatesTimesLength) {
    // No pattern below can match, since each needs a b, c, x or y; failure is what makes a
    // backtracking matcher try every way of splitting the run.
    std::string aaa(5000, 'a');
    for (const char *p : {"\\(\\(a*\\)*\\)*b", "\\(a\\|a\\)*\\(a\\|a\\)*\\(a\\|a\\)*b", "\\(a*\\)*\\(a*\\)*c$",
                          "a\\{0,255\\}a\\{0,255\\}b", "\\(.*\\)*x\\(.*\\)*y"}) {
        int err = 0;
        dx_pattern_t *m = dx_pattern_compile(p, true, &err);
        ASSERT_NE(m, nullptr) << p << " " << err;
        size_t work = 0;
        EXPECT_FALSE(dx_pattern_match(m, aaa.c_str(), &work)) << p;
        // A count of steps, unlike a time limit, gives the same verdict on a slow or busy machine.
        // The + 1 allows for the position after the last character.
        EXPECT_LE(work, (size_t) dx_pattern_states(m) * (aaa.size() + 1)) << p;
        EXPECT_LE(dx_pattern_states(m), DX_PATTERN_MAX_STATES);
        dx_pattern_free(m);
    }
}

TEST(RxDxMatchTest, WildCardsAgreeWithFnmatchAndStayBounded) {
    const std::vector<std::string> patterns = {"*",      "radio*", "*bern",   "R?dio*",   "*[0-9][0-9]*", "[!a]*",
                                               "a\\*b",  "*o*o*",  "[]x]*",   "x[y]z",    "",             "a*b*",
                                               "*ab ab", "[a-c]*c", "*\\[y*", "\\$HOME"};
    // Wild cards must cover the whole text, unlike the expressions above: "radio*" takes "radio
    // zurich" but "*bern" needs the text to end there.
    for (bool icase : {false, true})
        for (const std::string &p : patterns)
            for (const std::string &t : texts)
                EXPECT_EQ(dx_wild_match(p.c_str(), t.c_str(), icase),
                          fnmatch(p.c_str(), t.c_str(), icase ? FNM_CASEFOLD : 0) == 0)
                    << "pattern <" << p << "> text <" << t << "> icase " << icase;
    std::string aaa(5000, 'a');
    std::string p = "*a*a*a*a*a*a*a*a*a*a*b";
    size_t work = 0;
    EXPECT_FALSE(dx_wild_match(p.c_str(), aaa.c_str(), false, &work));
    EXPECT_LE(work, (p.size() + 1) * (aaa.size() + 1));
}

TEST(RxDxMatchTest, SubstringTest) {
    // The last argument is true for case-sensitive, the opposite sense of icase in the two
    // matchers above.
    EXPECT_TRUE(dx_contains("Radio Bern", "BERN", false));
    EXPECT_FALSE(dx_contains("Radio Bern", "BERN", true));
    EXPECT_TRUE(dx_contains("anything", "", true));
    EXPECT_FALSE(dx_contains(nullptr, "x", false));
}

}  // namespace
