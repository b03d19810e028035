// Helpers of the web server layer that need no sockets: paths, forms, dates, MIME types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "pkgs/mg/mg.h"

// Dot segments are dropped, not resolved: in "/a/./b/../c" the ".." does not take "b" away, so the
// result is "/a/b/c". That is enough to keep a path from climbing above its root. A name that
// merely starts with dots, such as "..x" after a slash that follows another name, is kept.
TEST(MgUtil, CleanPath) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a/b", "/a/b"},
        {"//a///b", "/a/b"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/./b/../c", "/a/b/c"},
        {"/a\\..\\..\\b", "/a\\b"},
        {"/..", "/"},
        {"/.hidden/..x", "/.hidden/..x"},
        {"/a/.", "/a/"},
    };
    for (auto &c : cases) {
        // The path is cleaned in place, so the literal is first copied into writable memory.
        char buf[64];
        strcpy(buf, c.in);
        mg_clean_path(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(MgUtil, EncodeDecodeDatesMime) {
    char buf[64];
    // Three plain characters and two escapes of three make 3 + 2 * 3 = 9; the terminator is not
    // counted.
    EXPECT_EQ(mg_url_encode("a b&c", 5, buf, sizeof(buf)), 9u);
    EXPECT_STREQ(buf, "a%20b%26c");
    mg_url_encode("._-$,;~()/", 10, buf, sizeof(buf));
    EXPECT_STREQ(buf, "._-$,;~()%2f");
    // The last argument 1 turns "+" into a space. Broken escapes such as "%zz", or "%4" cut off by
    // the end, are copied as they are.
    EXPECT_EQ(mg_url_decode("a%20b+c%zz%4", 12, buf, sizeof(buf), 1), 10);
    EXPECT_STREQ(buf, "a b c%zz%4");
    // Six characters and a terminator do not fit into 4 bytes, which gives -1 instead of a cut
    // string.
    EXPECT_EQ(mg_url_decode("abcdef", 6, buf, 4, 0), -1);

    mg_gmt_time_string(buf, sizeof(buf), 1700000000);
    EXPECT_STREQ(buf, "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(mg_parse_date_string(buf), 1700000000);
    // The calendar by hand agrees with the C library's across leap days, centuries and
    // times before 1970.
    for (s64 t : {(s64) 0, (s64) -1, (s64) 951782400, (s64) 951868799, (s64) 4107542400, (s64) 4102444799,
                  (s64) -2208988800, (s64) 1709208000, (s64) 253402300799}) {
        time_t tt = (time_t) t;
        struct tm tm;
        // Times that this platform's time_t or gmtime_r cannot hold are skipped.
        if ((s64) tt != t || !gmtime_r(&tt, &tm)) continue;
        char want[64];
        strftime(want, sizeof(want), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        mg_gmt_time_string(buf, sizeof(buf), tt);
        EXPECT_STREQ(buf, want) << t;
    }
    EXPECT_EQ(mg_parse_date_string("01 Jan 1971 00:00:00"), 365 * 86400);
    // The true value would be 31535999; dates within 1970 come back as 0.
    EXPECT_EQ(mg_parse_date_string("31 Dec 1970 23:59:59"), 0);
    EXPECT_EQ(mg_parse_date_string("Thu, 29 Feb 2024 12:00:00 GMT"), 1709208000);
    EXPECT_EQ(mg_parse_date_string("31 Feb 2024 00:00:00"), 1709337600);  // 2 March, as timegm
    // Past a 32-bit time_t (Debian armhf) a date is the latest one there is, not -1.
    EXPECT_EQ(mg_parse_date_string("Fri, 01 Jan 2100 00:00:00 GMT"),
              (time_t) std::min<long long>(4102444800LL, std::numeric_limits<time_t>::max()));

    EXPECT_STREQ(mg_get_mime_type("x/y.JS", "d"), "application/javascript");
    EXPECT_STREQ(mg_get_mime_type("a.png", "d"), "image/png");
    EXPECT_STREQ(mg_get_mime_type("a.cjson", "text/plain"), "text/plain");
}

TEST(MgUtil, Multipart) {
    std::string b = "--XyZ\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n"
                    "Content-Type: image/jpeg\r\n\r\nJPEG\r\nDATA\r\n--XyZ--\r\n";
    char var[32], file[32];
    const char *data;
    int len;
    // The boundary is taken from the body's own first line, as no header is passed in. The CRLF
    // inside the data belongs to it, the one before the closing boundary does not.
    int n = mg_parse_multipart(b.data(), (int) b.size(), var, sizeof(var), file, sizeof(file), &data, &len);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(var, "photo");
    EXPECT_STREQ(file, "p.jpg");
    EXPECT_EQ(std::string(data, len), "JPEG\r\nDATA");
    // Without a boundary line nothing is consumed and the result is 0.
    EXPECT_EQ(mg_parse_multipart("junk", 4, var, sizeof(var), file, sizeof(file), &data, &len), 0);
}
