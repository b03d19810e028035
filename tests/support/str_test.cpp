// Encodings and string helpers, with urllib as the reference for percent-encoding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"
#include "support/str.h"
#include "tests/test_util.h"

namespace {
// Pins down the exact bytes produced by the string helpers: encoding and decoding, HTML escaping,
// splitting, replacing, bounded copying and formatting. Most tests run a table of inputs and
// wanted outputs through one helper, while one compares the percent-encoder with Python's urllib
// on random strings. Many cases sit on a limit, to fix what is cut, refused or moved to the heap.
// The death tests call log_to_stderr first, because gtest matches only the dying process's stderr
// and the panic text is printed on stdout.
void log_to_stderr() {
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// str_encode returns a heap string that the caller must free, so it is copied into a std::string
// first.
std::string enc(const char *s, int flags = 0) {
    char *e = str_encode(s, flags);
    std::string r = e;
    free(e);
    return r;
}

}  // namespace

TEST(SupportStr, EncodeExamples) {
    EXPECT_EQ(enc("a b&c"), "a%20b%26c");
    EXPECT_EQ(enc("._-$,;~()AZaz09"), "._-$,;~()AZaz09");
    EXPECT_EQ(enc("\xc3\xa9/"), "%c3%a9%2f");
    EXPECT_EQ(enc(nullptr), "null");
    EXPECT_EQ(enc(""), "");
    EXPECT_EQ(enc("x\ny\xc3", STR_ENC_VISIBLE), "x<0a>y<c3>");
    // Visible form leaves 0x20 to 0x7e alone, so space and '~' stay while 0x7f becomes <7f>.
    EXPECT_EQ(enc("\x7f ~", STR_ENC_VISIBLE), "<7f> ~");
    // Every byte in visible form: four bytes each, and the buffer holds it.
    std::string all;
    for (int c = 1; c < 32; c++) all += (char) c;
    EXPECT_EQ(enc(all.c_str(), STR_ENC_VISIBLE).size(), 31u * 4);
}

TEST(SupportStr, EncodeAgreesWithUrllib) {
    // The fixed seed gives the same 200 inputs on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<std::string> inputs;
    for (int i = 0; i < 200; i++) {
        int len = (int) (rng() % 64);
        std::string b;
        for (int j = 0; j < len; j++) b += (char) (1 + rng() % 255);  // C strings: no zero byte
        inputs.push_back(b);
    }
    std::string in_path = testing::TempDir() + "/rtc_str_encode_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(in_path);
        // Hex keeps one input on one line even if it contains newline bytes. An empty input
        // becomes a blank line, which the script answers with a blank line. The inner scope closes
        // the file before Python reads it.
        for (auto &b : inputs) f << testutil::hex(b) << "\n";
    }
    // urllib prints upper-case hex; the server's form is lower-case, so only the %hh are folded.
    std::string py =
        "import sys, re, urllib.parse\n"
        "for line in open(sys.argv[1]):\n"
        "    q = urllib.parse.quote_from_bytes(bytes.fromhex(line.strip()), safe='._-$,;~()')\n"
        "    print(re.sub(r'%[0-9A-F]{2}', lambda m: m.group(0).lower(), q))\n";
    std::string py_path = in_path + ".py";
    {
        std::ofstream f(py_path);
        f << py;
    }
    int rc = -1;
    std::string out = testutil::run("python3 '" + py_path + "' '" + in_path + "'", &rc);
    // Removed before the assertion, which leaves the test at once on failure.
    unlink(in_path.c_str());
    unlink(py_path.c_str());
    ASSERT_EQ(rc, 0) << "python3 failed";
    std::istringstream lines(out);
    std::string want;
    size_t i = 0;
    while (std::getline(lines, want)) {
        ASSERT_LT(i, inputs.size());
        EXPECT_EQ(enc(inputs[i].c_str()), want) << "input " << testutil::hex(inputs[i]);
        i++;
    }
    // Catches a script that printed too few lines; the check inside the loop catches too many.
    EXPECT_EQ(i, inputs.size());
}

TEST(SupportStr, EncodeStaticAndDecode) {
    EXPECT_STREQ(str_encode_static("a b"), "a%20b");
    // Every space grows to three bytes, so 170 of them give 510, the longest result that passes
    // the length check; one more input byte panics, as the death test shows.
    std::string at_limit(170, ' ');
    EXPECT_EQ(strlen(str_encode_static(at_limit.c_str())), 510u);

    // Only %20 and %41 are decoded. In %2G and %+c a character is not a hex digit, and the last
    // '%' has nothing after it, so these stay as they are.
    char s[] = "a%20b%2G%+c%41%";
    str_decode_inplace(s);
    EXPECT_STREQ(s, "a b%2G%+cA%");
    EXPECT_STREQ(str_decode_static("x%3dy", 2), "x=y");
    std::string longtext(600, 'z');
    // Decoding cuts overlong text to 511 characters, where encoding would panic.
    EXPECT_EQ(strlen(str_decode_static(longtext.c_str(), 1)), 511u);
}

TEST(SupportStrDeathTest, EncodeStaticTooLongAndBadBuffer) {
    // An 'a' needs no escape, so the result would be only 171 bytes. The check goes by the worst
    // case of three bytes for each input byte: 171 * 3 = 513.
    std::string t(171, 'a');
    EXPECT_DEATH(
        {
            log_to_stderr();
            str_encode_static(t.c_str());
        },
        "\\(slen \\* ENCODE_EXPANSION_FACTOR\\) < N_DST_STATIC_BUF");
    EXPECT_DEATH(
        {
            log_to_stderr();
            str_decode_static("x", 4);
        },
        "which < N_DST_STATIC");
}

TEST(SupportStr, DecodeSelective) {
    // Controls, quote, percent, backslash, 0x7f and bytes from 0x80 up stay encoded with either
    // flag; the markup characters are decoded only when it is true. The last case shows a single
    // pass: "%4%41%" becomes "%4A%", and the "%4A" formed that way is not decoded again.
    struct {
        const char *in;
        bool flag;
        const char *want;
    } cases[] = {
        {"%22%25%5c%5C%7f%00%1f", false, "%22%25%5c%5C%7f%00%1f"},
        {"%3C%3e%26%27%2b%3b%60", false, "%3C%3e%26%27%2b%3b%60"},
        {"%3C%3e%26%27%2b%3b%60", true, "<>&'+;`"},
        {"%C3%a9", true, "%C3%a9"},
        {"%20%21%23%24%28%29%2a%2c%2d%2e%2f%30%3a%3d%3f%40%41%5b%5d%5e%5f%61%7b%7c%7d%7e", false,
         " !#$()*,-./0:=?@A[]^_a{|}~"},
        {"%4%41%", false, "%4A%"},
    };
    for (auto &c : cases) {
        char buf[256];
        strcpy(buf, c.in);
        str_decode_selective(buf, c.flag);
        EXPECT_STREQ(buf, c.want) << c.in << " flag=" << c.flag;
    }
}

TEST(SupportStr, VisibleTable) {
    str_visible_init();
    // Caret names add 0x40 to the control code: 0x00 gives '@', 0x01 gives 'A' and 0x1f gives '_'.
    EXPECT_STREQ(str_visible_char(0x00), "^@");
    EXPECT_STREQ(str_visible_char(0x01), "^A");
    EXPECT_STREQ(str_visible_char(0x1f), "^_");
    // The backslash names win over the caret form, which would be ^H here.
    EXPECT_STREQ(str_visible_char(0x08), "\\b");
    EXPECT_STREQ(str_visible_char(0x09), "\\t");
    EXPECT_STREQ(str_visible_char(0x0a), "\\n");
    EXPECT_STREQ(str_visible_char(0x0d), "\\r");
    EXPECT_STREQ(str_visible_char(0x1b), "\\e");
    EXPECT_STREQ(str_visible_char('A'), "A");
    // From 0x7f up the form is two bare hex digits, so in visible text a byte 0xc3 looks the same
    // as the letters "c3".
    EXPECT_STREQ(str_visible_char(0x7f), "7f");
    EXPECT_STREQ(str_visible_char(0xff), "ff");
    EXPECT_STREQ(str_visible_static("a\tb\x01\xc3"), "a\\tb^Ac3");
}

TEST(SupportStr, HtmlEscapeAndControls) {
    int count = -1, high = -1;
    char a[] = "<b a='1'>\"x\" & \x01y\x7f\xc3\xa9";
    char *e = str_html_escape(a, &count, &high);
    ASSERT_NE(e, nullptr);
    // The control bytes 0x01 and 0x7f are dropped, while the two bytes of the UTF-8 letter pass
    // through and are what high counts.
    EXPECT_STREQ(e, "&lt;b a=&apos;1&apos;&gt;&quot;x&quot; &amp; y\xc3\xa9");
    EXPECT_EQ(count, (int) strlen(e));
    EXPECT_EQ(high, 2);
    free(e);

    char plain[] = "ab\r\ncd\x7f";
    // A null result means that nothing needed escaping, not a failure. The controls, CR and LF
    // included, are still removed from the caller's own buffer, and count gives its new length.
    EXPECT_EQ(str_html_escape(plain, &count, &high), nullptr);
    EXPECT_STREQ(plain, "abcd");
    EXPECT_EQ(count, 4);
    EXPECT_EQ(high, 0);

    char q[] = "say \\\"hi\\\" it\\'s \\n";
    // Only a backslash before a quote is removed; the one before 'n' stays.
    str_unescape_quotes(q);
    EXPECT_STREQ(q, "say \"hi\" it's \\n");
}

TEST(SupportStr, Split) {
    struct Tok {
        const char *s;
        char d;
    };
    // Each wanted token carries the delimiter that ended it, or 0 at the end of the text; an empty
    // token kept by SPLIT_KEEP_EMPTY also has 0. With room for 2, "a,b,c,d" gives a and b and the
    // rest is dropped. Quotes are honored with the single delimiter "," but not with the pair ",
    // ", where "a,b" is split inside its quotes.
    struct {
        const char *in;
        const char *delims;
        int flags;
        int n;
        std::vector<Tok> want;
    } cases[] = {
        {"a,,b", ",", 0, 8, {{"a", ','}, {"b", 0}}},
        {"a,,b", ",", SPLIT_KEEP_EMPTY, 8, {{"a", ','}, {"", 0}, {"b", 0}}},
        {"a b;c", " ;", 0, 8, {{"a", ' '}, {"b", ';'}, {"c", 0}}},
        {"a,b,c,d", ",", 0, 2, {{"a", ','}, {"b", ','}}},
        {"x,\"a,b\",\"c\"\"d,e\",f", ",", SPLIT_HONOR_QUOTES, 8,
         {{"x", ','}, {"\"a,b\"", ','}, {"\"c\"\"d,e\"", ','}, {"f", 0}}},
        {"x,\"a,b\"", ", ", SPLIT_HONOR_QUOTES, 8, {{"x", ','}, {"\"a", ','}, {"b\"", 0}}},
        {"", ",", 0, 8, {}},
    };
    for (auto &c : cases) {
        char *copy = nullptr;
        // One entry more than the largest limit of 8. The null end marker is expected only when
        // fewer than n tokens were found.
        str_split_t out[9];
        int n = str_split(c.in, &copy, c.delims, out, c.n, c.flags);
        ASSERT_EQ(n, (int) c.want.size()) << c.in;
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(out[i].str, c.want[i].s) << c.in << " #" << i;
            EXPECT_EQ(out[i].delim, c.want[i].d) << c.in << " #" << i;
        }
        if (n < c.n) {
            EXPECT_EQ(out[n].str, nullptr);
        }
        // Freed only after the tokens have been checked, since they may point into this copy.
        free(copy);
    }
}

TEST(SupportStr, Replace) {
    // A replacement no longer than its pattern is done in the caller's buffer, with malloced 0; a
    // longer one gives a heap string, with malloced 1. A pattern that is absent or empty gives
    // null.
    struct {
        const char *in, *pat, *rep, *want;
        int malloced;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c", 0},
        {"aXXbXX", "XX", "", "ab", 0},
        {"a-b", "-", "--", "a--b", 1},  // replacement holds the pattern: no endless loop
        {"aa", "a", "aa", "aaaa", 1},
        {"abab", "ab", "ab", "abab", 0},
        {"x%sy%s", "%s", "<%s>", "x<%s>y<%s>", 1},
        {"abc", "zz", "y", nullptr, 0},
        {"abc", "", "y", nullptr, 0},
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        // Starts at a value no case expects, so a call that leaves it unset fails.
        int m = -1;
        char *r = str_replace(buf, c.pat, c.rep, &m);
        if (!c.want) {
            EXPECT_EQ(r, nullptr) << c.in;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.in;
        EXPECT_STREQ(r, c.want) << c.in;
        EXPECT_EQ(m, c.malloced) << c.in;
        if (m) {
            EXPECT_STREQ(buf, c.in);  // the original is left alone
            free(r);
        } else {
            EXPECT_EQ(r, buf);
        }
    }
}

TEST(SupportStr, PrefixSuffixCopyLen) {
    EXPECT_TRUE(str_begins_with("SET mod=am", "SET "));
    EXPECT_FALSE(str_begins_with("SE", "SET "));
    EXPECT_FALSE(str_begins_with(nullptr, "x"));
    const char *s = "file.json";
    EXPECT_EQ(str_ends_with(s, ".json"), s + 4);
    EXPECT_EQ(str_ends_with(s, ".js"), nullptr);
    EXPECT_EQ(str_ends_with("a", "abc"), nullptr);
    EXPECT_STREQ(str_skip_prefix("SET x", "SET "), "x");
    EXPECT_EQ(str_skip_prefix(s, "SET "), s);

    char d[8];
    // Filled with 'Q' so that a missing terminator would show in the comparison.
    memset(d, 'Q', sizeof(d));
    // The 5 includes the terminator, so four characters are copied.
    str_ncpy(d, "abcdefghij", 5);
    EXPECT_STREQ(d, "abcd");
    EXPECT_EQ(str_nlen(nullptr, 5), 0);
    EXPECT_EQ(str_nlen("", 5), 0);
    EXPECT_EQ(str_nlen("abc", 5), 3);
    // Text longer than the limit gives limit + 1, here 6, so a caller can tell "too long" from
    // "exactly full"; strnlen would give 5.
    EXPECT_EQ(str_nlen("abcdefgh", 5), 6);

    char f[6];
    str_fill_field(f, sizeof(f), "ab");
    EXPECT_EQ(memcmp(f, "ab\0\0\0\0", 6), 0);
    char cat[8] = "abc";
    // The size is that of the whole buffer, not the space left as with strncat: three characters,
    // four more and the NUL fill all 8 bytes.
    str_ncat(cat, "defghij", sizeof(cat));
    EXPECT_STREQ(cat, "abcdefg");
    char rc[] = "a.b.c";
    str_replace_char(rc, '.', '/');
    EXPECT_STREQ(rc, "a/b/c");
    char bh[] = "<a href='x'>&\"";
    str_blank_html(bh);
    // Each markup character becomes one space, so the length does not change.
    EXPECT_STREQ(bh, " a href= x    ");
    char ct[8];
    // Here 3 counts characters only and the NUL comes on top, unlike str_ncpy above.
    EXPECT_STREQ(str_copy_term(ct, "hello", 3), "hel");
}

TEST(SupportStr, BoundedFormatting) {
    char buf[5];
    testing::internal::CaptureStdout();
    int n = norva_snprintf_int(buf, sizeof(buf), "%s", "0123456789");
    std::string out = testing::internal::GetCapturedStdout();
    // The return value is the number of characters stored, not the 10 that plain snprintf would
    // report, so it can be used as an offset.
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(buf, "0123");
    EXPECT_NE(out.find("WARNING norva_vsnprintf_int: n=10 buflen=5 RESULT TRUNCATED"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    n = norva_snprintf_int(buf, 0, "%s", "x");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 0);
    EXPECT_NE(out.find("WARNING norva_vsnprintf_int: buflen=0 which is < 1"), std::string::npos) << out;

    EXPECT_EQ(norva_snprintf_int(buf, sizeof(buf), "%d", 42), 2);
    EXPECT_STREQ(buf, "42");

    char eb[32];
    // The formatted text is encoded as a whole, so the '=' from the format string becomes %3d too:
    // "a b=1" gives nine characters.
    EXPECT_EQ(snprintf_encoded(eb, sizeof(eb), "%s=%d", "a b", 1), 9);
    EXPECT_STREQ(eb, "a%20b%3d1");
}

namespace {

// Every rule of the one percent codec that its callers (configuration store, web layer,
// client messages, selective decoding) rely on, as one table.
TEST(SupportStr, PercentCodecRules) {
    // The texts are std::string because some cases contain a NUL, which would end a C string
    // early.
    struct dcase {
        std::string in;
        int flags;
        std::string out;
    } dec[] = {
        {"a%20b%2", 0, std::string("a b%2")},            // a '%' without two digits stays
        {"%41%4a%4A", 0, "AJJ"},                          // either case
        {"%zz%4", 0, "%zz%4"},
        {"%", 0, "%"},
        {"a+b", 0, "a+b"},                                // '+' is itself...
        {"a+b%2B", PCT_FORM, "a b+"},                     // ...except in form fields
        {"%00x", 0, std::string("\0x", 2)},               // a NUL is decoded (callers check)
        {"%22%25%5c%0a%7f%c3%41", PCT_SAFE, "%22%25%5c%0a%7f%c3A"},  // unsafe bytes stay encoded
        {"%3C%26%27%2b%3b%3e%60", PCT_SAFE, "%3C%26%27%2b%3b%3e%60"},
        {"%3C%26%27%2b%3b%3e%60", PCT_SAFE | PCT_SAFE_MARKUP, "<&'+;>`"},
        {"%3C", PCT_SAFE_MARKUP, "<"},                    // the markup flag alone: all decoded
    };
    for (auto &c : dec) {
        EXPECT_EQ(pct_decode(c.in, c.flags), c.out) << c.in << " flags " << c.flags;
        std::string buf = c.in;  // in place
        // Source and destination may be the same buffer because decoding never lengthens the text;
        // the extra byte of size is for the terminator.
        int n = pct_decode(buf.data(), buf.size(), buf.data(), buf.size() + 1, c.flags);
        EXPECT_EQ(std::string(buf.data(), n), c.out) << c.in;
    }
    char small[4];
    EXPECT_EQ(pct_decode("abcdef", 6, small, sizeof(small)), -1);  // too small: -1, cut text
    EXPECT_STREQ(small, "abc");
    // The decoded length is what must fit: five input bytes become "abA", which with its NUL fills
    // the 4 bytes.
    EXPECT_EQ(pct_decode("ab%41", 5, small, sizeof(small)), 3);

    struct ecase {
        std::string in, out;
    } enc[] = {
        {"azAZ09._-$,;~()", "azAZ09._-$,;~()"},
        {"a b&c", "a%20b%26c"},
        {"+/%\"'\\<>", "%2b%2f%25%22%27%5c%3c%3e"},
        {std::string("\0\n\xc3\xff", 4), "%00%0a%c3%ff"},
    };
    for (auto &c : enc) {
        EXPECT_EQ(pct_encode(c.in), c.out) << c.out;
        EXPECT_EQ(pct_decode(pct_encode(c.in)), c.in) << c.out;  // round trip
        char *s = str_encode(c.in.c_str());  // the C form stops at a NUL
        EXPECT_EQ(std::string(s), pct_encode(std::string(c.in.c_str())));
        free(s);
    }
    char out[6];
    EXPECT_EQ(pct_encode("ab cd", 5, out, sizeof(out)), 5u);  // "ab%20" fits, 'c' does not
    EXPECT_STREQ(out, "ab%20");
    // After 'a' the space would need three more bytes plus the NUL, so the output stops before it.
    EXPECT_EQ(pct_encode("a b", 3, out, 3), 1u);  // never half a sequence
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(pct_encode("x", 1, out, 0), 0u);
}

std::string fmt_of(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    str_fmt_t t(fmt, ap);
    // The arguments end here, so str_fmt_t must have finished formatting in its constructor.
    va_end(ap);
    EXPECT_EQ((int) strlen(t.p), t.len);
    bool on_stack = t.p == t.stack;
    // The stack buffer must be used exactly when the text and its NUL fit in it, and the heap
    // otherwise.
    EXPECT_EQ(on_stack, t.len < (int) sizeof(t.stack));
    return std::string(t.p, t.len);
}

TEST(SupportStr, StackOrHeapFormatter) {
    EXPECT_EQ(fmt_of("%s=%d", "x", 5), "x=5");
    EXPECT_EQ(fmt_of("%s", ""), "");
    std::string big(5000, 'q');
    EXPECT_EQ(fmt_of("<%s>", big.c_str()), "<" + big + ">");
    // The two calls below format 1023 and then 1024 characters, and fmt_of checks the choice of
    // buffer for each.
    std::string edge(1023, 'e');
    EXPECT_EQ(fmt_of("%s", edge.c_str()), edge);
    EXPECT_EQ(fmt_of("%s!", edge.c_str()), edge + "!");
}

}  // namespace
