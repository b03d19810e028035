// The lenient JSON tokenizer: token tables, error codes, and agreement with Python's json.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "init/jsmn.h"
#include "support/types.h"
#include "tests/test_util.h"

namespace {
using testutil::hex;

struct tok {
    int type, start, end, size;
    bool operator==(const tok &o) const {
        return type == o.type && start == o.start && end == o.end && size == o.size;
    }
};

// On failure rc is negative, the loop does not run and the result is empty, so the reason is found
// in rc alone. n is the number of token slots offered to the parser.
std::vector<tok> tokenize(const std::string &s, int *rc, unsigned n = 256) {
    std::vector<jsmntok_t> t(n);
    jsmn_parser p;
    jsmn_init(&p);
    *rc = jsmn_parse(&p, s.data(), s.size(), t.data(), n);
    std::vector<tok> out;
    for (int i = 0; i < *rc; i++) out.push_back({t[i].type, t[i].start, t[i].end, t[i].size});
    return out;
}

constexpr int O = JSMN_OBJECT, A = JSMN_ARRAY, S = JSMN_STRING, P = JSMN_PRIMITIVE;

TEST(InitJsmn, TokenTables) {
    // end is one past the last character, and strings exclude their quotes. In {"a":1} the object
    // is 0 to 7, a is 2 to 3 and 1 is 5 to 6. size counts direct members: an object its keys, a
    // key its one value, a plain value 0.
    struct tcase {
        const char *text;
        std::vector<tok> want;
    } cases[] = {
        {"{}", {{O, 0, 2, 0}}},
        {"{\"a\":1}", {{O, 0, 7, 1}, {S, 2, 3, 1}, {P, 5, 6, 0}}},
        {"{\"a\":[1,\"x\"],\"b\":{}}",
         {{O, 0, 20, 2}, {S, 2, 3, 1}, {A, 5, 12, 2}, {P, 6, 7, 0}, {S, 9, 10, 0}, {S, 14, 15, 1}, {O, 17, 19, 0}}},
        {" [ true , null ,-2.5e3 ] ", {{A, 1, 24, 3}, {P, 3, 7, 0}, {P, 10, 14, 0}, {P, 16, 22, 0}}},
        // Lenient: bare words are primitives, a key may be one too.
        {"{abc:def}", {{O, 0, 9, 1}, {P, 1, 4, 1}, {P, 5, 8, 0}}},
        {"{\"s\":\"q\\\"\\u00e9\"}", {{O, 0, 17, 1}, {S, 2, 3, 1}, {S, 6, 15, 0}}},
    };
    for (const tcase &c : cases) {
        int rc;
        std::vector<tok> got = tokenize(c.text, &rc);
        EXPECT_EQ(rc, (int) c.want.size()) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(InitJsmn, ErrorCodes) {
    // JSMN_ERROR_PART means that the text stops while something is still open, JSMN_ERROR_INVAL
    // that more text could not mend it. "[[[]]" opens three arrays and closes two.
    struct ecase {
        const char *text;
        int rc;
    } cases[] = {
        {"{", JSMN_ERROR_PART},
        {"}", JSMN_ERROR_INVAL},
        {"[1}", JSMN_ERROR_INVAL},
        {"{\"a\":\"\\x\"}", JSMN_ERROR_INVAL},
        {"{\"a\":\"\\u12g4\"}", JSMN_ERROR_INVAL},
        {"{\"a\":\"abc", JSMN_ERROR_PART},
        {"{\"a\":1]", JSMN_ERROR_INVAL},
        {"{\"a\":\x01}", JSMN_ERROR_INVAL},
        {"{\"a\":x\xc3\xa9}", JSMN_ERROR_INVAL},
        {"[[[]]", JSMN_ERROR_PART},
    };
    for (const ecase &c : cases) {
        int rc;
        tokenize(c.text, &rc);
        EXPECT_EQ(rc, c.rc) << c.text;
    }
    // Too few slots; counting mode needs none.
    int rc;
    // The text needs four tokens, the array and three numbers, one more than the slots given. With
    // a null array the same four are only counted.
    tokenize("[1,2,3]", &rc, 3);
    EXPECT_EQ(rc, JSMN_ERROR_NOMEM);
    jsmn_parser p;
    jsmn_init(&p);
    EXPECT_EQ(jsmn_parse(&p, "[1,2,3]", 7, nullptr, 0), 4);
}

TEST(InitJsmn, ErrorPositionAtOpeningQuote) {
    std::vector<jsmntok_t> t(16);
    jsmn_parser p;
    jsmn_init(&p);
    const char *s = "{\"a\":\"\\q\"}";
    EXPECT_EQ(jsmn_parse(&p, s, strlen(s), t.data(), 16), JSMN_ERROR_INVAL);
    // The bad escape starts at offset 6, but pos goes back to 5, the quote that opens the string.
    EXPECT_EQ(p.pos, 5u);
}

TEST(InitJsmn, DeepNestingBeyondStack) {
    // Deeper than the tokenizer's stack of open containers: falls back, same result.
    std::string s(600, '[');
    s += std::string(600, ']');
    int rc;
    std::vector<tok> got = tokenize(s, &rc, 1000);
    ASSERT_EQ(rc, 600);
    EXPECT_EQ(got[0], (tok{A, 0, 1200, 1}));
    // The innermost array opens at 599 and closes at 600, so end is 601; with nothing inside, size
    // is 0.
    EXPECT_EQ(got[599], (tok{A, 599, 601, 0}));
    tokenize(std::string(600, '[') + std::string(599, ']'), &rc, 1000);
    EXPECT_EQ(rc, JSMN_ERROR_PART);
    tokenize(std::string(300, '[') + "}" , &rc, 1000);
    EXPECT_EQ(rc, JSMN_ERROR_INVAL);
}

// Random valid JSON with escapes, UTF-8 text, numbers of all forms and nesting.
struct gen_t {
    std::mt19937 rng;
    explicit gen_t(unsigned seed) : rng(seed) {}
    int pick(int n) { return (int) (rng() % (unsigned) n); }
    std::string str() {
        // The pieces are JSON source text, with each escape kept whole so that they can be joined
        // in any order. Brackets, colons and commas are among them because inside a string they
        // must not end or split a token.
        static const char *pieces[] = {"a", "Z", "0", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b", "\\f", "\\r",
                                       "\\u00e9", "\\u20AC", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "%20", "x:y", "{}[],"};
        std::string s = "\"";
        int n = pick(8);
        for (int i = 0; i < n; i++) s += pieces[pick(ARRAY_LEN(pieces))];
        return s + "\"";
    }
    std::string num() {
        static const char *nums[] = {"0", "-0", "7", "-12", "3.25", "-0.5", "1e3", "2E-2", "6.02e+23", "123456789"};
        return nums[pick(ARRAY_LEN(nums))];
    }
    std::string ws() {
        static const char *w[] = {"", "", " ", "\n", "\t", "\r\n  "};
        return w[pick(ARRAY_LEN(w))];
    }
    std::string value(int depth) {
        // Beyond depth 4 only the four scalar kinds are drawn, which ends the recursion:
        // containers are opened at depths 0 to 4.
        int k = pick(depth > 4 ? 4 : 7);
        switch (k) {
            case 0: return str();
            case 1: return num();
            case 2: return pick(2) ? "true" : "false";
            case 3: return "null";
            case 4:
            case 5: {
                std::string s = "{" + ws();
                int n = pick(5);
                for (int i = 0; i < n; i++) {
                    if (i) s += "," + ws();
                    // Numbered keys are unique within an object. Python's json by default keeps
                    // only the last of equal keys, while the tokenizer keeps them all.
                    s += "\"k" + std::to_string(i) + "\"" + ws() + ":" + ws() + value(depth + 1) + ws();
                }
                return s + "}";
            }
            default: {
                std::string s = "[" + ws();
                int n = pick(5);
                for (int i = 0; i < n; i++) {
                    if (i) s += "," + ws();
                    s += value(depth + 1) + ws();
                }
                return s + "]";
            }
        }
    }
};

TEST(InitJsmn, SameTreeAsPythonJson) {
    testutil::TempRoot root;
    std::string file = root.dir() + "/docs.txt";
    std::ofstream out(file);
    gen_t g(12345);
    const int N = 600;
    for (int i = 0; i < N; i++) {
        // Every fifth document is wrapped in an object; the others may be a lone string or number
        // at the top level.
        std::string doc = g.ws() + (i % 5 ? g.value(0) : "{\"top\":" + g.value(0) + "}") + g.ws();
        int rc;
        std::vector<tok> t = tokenize(doc, &rc, 4096);
        ASSERT_GT(rc, 0) << doc;
        // Each document takes one line: hex hides the newlines and blanks it may contain, which
        // would break the line apart.
        out << hex(doc) << ' ';
        for (const tok &x : t) out << x.type << ',' << x.start << ',' << x.end << ',' << x.size << ';';
        out << '\n';
    }
    // Closing writes out what is still buffered; the Python script opens the file by name and
    // could otherwise miss the end.
    out.close();
    int rc;
    std::string res =
        testutil::run(std::string("python3 ") + testutil::source_dir() + "/tests/init/py/check_tokens.py " + file, &rc);
    EXPECT_EQ(res, "checked " + std::to_string(N) + " bad 0\n");
}

// Depth has no limit and no cost of its own: each container closes at its own bracket,
// members count into their own container, and a bracket of the wrong kind deep inside is
// still found.
TEST(InitJsmn, DeepDocuments) {
    const int depth = 200000;
    std::string s = "{\"a\":";
    // Even levels are arrays and odd ones objects. On the way out each array gets a second member,
    // 2, after its nested one, so a member counted into the wrong container shows.
    for (int i = 0; i < depth; i++) s += (i & 1) ? "{\"k\":" : "[";
    s += "1";
    for (int i = depth - 1; i >= 0; i--) s += (i & 1) ? "}" : ",2]";
    s += ",\"z\":3}";
    int rc;
    // Each level takes two tokens and the rest five, so 400005 of the 800000 slots are used.
    std::vector<tok> t = tokenize(s, &rc, 4 * depth);
    ASSERT_GT(rc, 0);
    EXPECT_EQ(t[0].end, (int) s.size());
    EXPECT_EQ(t[0].size, 2);  // "a" and "z"
    EXPECT_EQ(t[2].type, A);
    EXPECT_EQ(t[2].size, 2);  // the object inside and 2
    EXPECT_EQ(t[rc - 1].type, P);
    EXPECT_EQ(s.substr(t[rc - 1].start, 1), "3");
    std::string bad = s;
    bad[bad.size() - 9] = '}';  // the outermost array closed by a brace
    tokenize(bad, &rc, 4 * depth);
    EXPECT_EQ(rc, JSMN_ERROR_INVAL);
    // The last 8 characters are ],"z":3} and without them the outermost array and object stay
    // open.
    std::string open = s.substr(0, s.size() - 8);
    tokenize(open, &rc, 4 * depth);
    EXPECT_EQ(rc, JSMN_ERROR_PART);
}

}  // namespace
