// Helpers of the web server layer that need no sockets: texts, dates, forms, MIME types.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <strings.h>

#include "pkgs/mg/mg.h"
#include "support/str.h"

const char *mg_status_message(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 423: return "Locked";
        case 500: return "Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "OK";
    }
}

namespace {
struct mime_t {
    const char *ext;
    const char *type;
};
// Searched from the top without regard to case. Each key needs its leading dot and no other, since
// the lookup compares from the last dot of the path.
const mime_t mime_types[] = {
    {".html", "text/html"},          {".htm", "text/html"},
    {".shtm", "text/html"},          {".shtml", "text/html"},
    {".css", "text/css"},            {".js", "application/javascript"},
    {".ico", "image/x-icon"},        {".gif", "image/gif"},
    {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
    {".png", "image/png"},           {".svg", "image/svg+xml"},
    {".txt", "text/plain"},          {".torrent", "application/x-bittorrent"},
    {".wav", "audio/x-wav"},         {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"},           {".m3u", "audio/x-mpegurl"},
    {".ogg", "application/ogg"},     {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"},            {".ttf", "application/x-font-ttf"},
    {".json", "application/json"},   {".xslt", "application/xml"},
    {".xsl", "application/xml"},     {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"},  {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"}, {".xls", "application/excel"},
    {".tgz", "application/x-tar-gz"}, {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"}, {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-rar-compressed"}, {".rtf", "application/rtf"},
    {".pdf", "application/pdf"},     {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"},          {".webm", "video/webm"},
    {".mpeg", "video/mpeg"},         {".mov", "video/quicktime"},
    {".mp4", "video/mp4"},           {".m4v", "video/x-m4v"},
    {".asf", "video/x-ms-asf"},      {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},           {".woff", "application/font-woff"},
    {".woff2", "font/woff2"},        {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
};

}  // namespace

const char *mg_get_mime_type(const char *path, const char *default_mime_type) {
    if (!path) return default_mime_type;
    // Every extension of the table has one dot: only the name's last one can match.
    const char *dot = strrchr(path, '.');
    // A path that is nothing but ".html" counts as a name without an extension. For "a.tar.gz" the
    // lookup uses ".gz"; a dot in a directory name, as in "x.d/file", gives ".d/file", which
    // matches no entry.
    if (!dot || dot == path) return default_mime_type;
    for (const mime_t &m : mime_types)
        if (strcasecmp(dot, m.ext) == 0) return m.type;
    return default_mime_type;
}

int mg_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len, int is_form) {
    return pct_decode(src, src_len, dst, dst_len, is_form ? PCT_FORM : 0);
}

size_t mg_url_encode(const char *src, size_t src_len, char *dst, size_t dst_len) {
    return pct_encode(src, src_len, dst, dst_len);
}

// Looks in the query string, and in the request body only when query_string is null. Returns -1
// when the name is not found and -2 when dst has no room at all or decoding fails; dst is an empty
// string from the start, so it is terminated even when nothing is found.
int mg_get_var(const web_conn *mc, const char *name, char *dst, size_t dst_len) {
    if (!dst || !dst_len) return -2;
    dst[0] = '\0';
    const char *buf = mc->query_string;
    size_t len;
    if (buf) {
        len = strlen(buf);
    } else {
        buf = mc->content;
        len = mc->content_len;
    }
    if (!buf || !name) return -1;
    size_t nl = strlen(name);
    const char *end = buf + len;
    // p + nl < end keeps the test of p[nl] inside the buffer, which matters for the body, whose
    // end is given by a length.
    for (const char *p = buf; p + nl < end; p++) {
        // A name counts only at the start or right after '&'. Looking for "id" in "uid=1&id=2",
        // the match at index 1 follows 'u' and is passed over; the one at index 6 follows '&' and
        // gives "2".
        if ((p == buf || p[-1] == '&') && p[nl] == '=' && strncasecmp(name, p, nl) == 0) {
            const char *v = p + nl + 1;
            const char *e = (const char *) memchr(v, '&', end - v);
            if (!e) e = end;
            int r = mg_url_decode(v, e - v, dst, dst_len, 1);
            return r < 0 ? -2 : r;
        }
    }
    return -1;
}

// Reads the part at the start of buf and returns the offset of the next boundary line, so a caller
// can go through the parts by calling again at buf plus the result. 0 means that no complete part
// is there, which is also the outcome at the closing boundary. *data points into buf and lives
// only as long as buf does; the two names are copied and cut to fit.
int mg_parse_multipart(const char *buf, int buf_len, char *var_name, int var_name_len, char *file_name,
                       int file_name_len, const char **data, int *data_len) {
    if (var_name_len > 0) var_name[0] = '\0';
    if (file_name_len > 0) file_name[0] = '\0';
    *data = nullptr;
    *data_len = 0;
    if (buf_len < 4 || buf[0] != '-' || buf[1] != '-') return 0;
    const char *end = buf + buf_len;
    const char *eol = (const char *) memmem(buf, buf_len, "\r\n", 2);
    if (!eol) return 0;
    size_t blen = eol - buf;  // "--boundary"
    // The search starts at the boundary line's own CRLF, so a part without headers is found too;
    // the header loop then has nothing to do.
    const char *hdr_end = (const char *) memmem(eol, end - eol, "\r\n\r\n", 4);
    if (!hdr_end) return 0;
    // Part headers: Content-Disposition carries name= and filename=.
    for (const char *h = eol + 2; h < hdr_end;) {
        // hdr_end points at the CRLF of the last header, so the window reaches two bytes past it
        // to find that one as well.
        const char *he = (const char *) memmem(h, hdr_end + 2 - h, "\r\n", 2);
        if (!he) he = hdr_end;
        if ((size_t) (he - h) > 20 && strncasecmp(h, "Content-Disposition:", 20) == 0) {
            auto field = [&](const char *key, char *out, int out_len) {
                size_t kl = strlen(key);
                for (const char *p = h; p + kl < he; p++) {
                    if (strncasecmp(p, key, kl) != 0) continue;
                    // "filename=" contains "name=". The letter before the inner match rules it
                    // out, so a file name is not taken for the field's name.
                    if (p > h && (isalnum((unsigned char) p[-1]) || p[-1] == '_')) continue;
                    const char *v = p + kl;
                    const char *ve;
                    if (*v == '"') {
                        v++;
                        ve = (const char *) memchr(v, '"', he - v);
                    } else {
                        ve = v;
                        while (ve < he && *ve != ';' && *ve != ' ') ve++;
                    }
                    // A missing closing quote lets the value run to the end of the header line.
                    if (!ve) ve = he;
                    if (out_len > 0) snprintf(out, out_len, "%.*s", (int) (ve - v), v);
                    return;
                }
            };
            field("name=", var_name, var_name_len);
            field("filename=", file_name, file_name_len);
        }
        h = he + 2;
    }
    const char *body = hdr_end + 4;
    // The part ends at CRLF + "--boundary".
    for (const char *p = body; p + 2 + blen <= end; p++) {
        if (p[0] == '\r' && p[1] == '\n' && memcmp(p + 2, buf, blen) == 0) {
            *data = body;
            *data_len = (int) (p - body);
            // Steps over the CRLF but not the boundary, because the next call expects buf to start
            // with "--". The CRLF is not counted in *data_len either.
            return (int) (p + 2 - buf);
        }
    }
    return 0;
}

// Works in place: p writes and s reads, and p never overtakes s, so the result is at most as long
// as the input. After a separator, further separators and the segments "." and ".." are dropped.
// ".." does not remove the segment before it: "/a/../b" becomes "/a/b".
void mg_clean_path(char *s) {
    char *p = s;
    while (*s) {
        *p++ = *s++;
        if (s[-1] != '/' && s[-1] != '\\') continue;
        // Repeats because one removal can expose the next: in "/.//../x" everything between the
        // first slash and the x goes. A name such as "..." matches no case and stays.
        for (;;) {
            if (s[0] == '/' || s[0] == '\\') {
                s++;
            } else if (s[0] == '.' && (s[1] == '/' || s[1] == '\\' || s[1] == '\0')) {
                // Only the dot is skipped; a separator after it falls to the next round, and a
                // terminator ends the loop.
                s += 1;
            } else if (s[0] == '.' && s[1] == '.' && (s[2] == '/' || s[2] == '\\' || s[2] == '\0')) {
                s += 2;
            } else {
                break;
            }
        }
    }
    *p = '\0';
}

void mg_gmt_time_string(char *buf, size_t buf_len, time_t t) {
    static const char days[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Every reply carries two of these: the calendar by arithmetic, the text by hand
    // (gmtime_r takes the time-zone lock, snprintf parses its format).
    s64 secs = (s64) t;
    // Rounds down, where plain division would round towards zero. For -1 this gives day -1 and
    // second 86399, that is 23:59:59 on 31 December 1969.
    s64 dn = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    s64 sod = secs - dn * 86400;
    // Days since 1970 to year, month, day (proleptic Gregorian, eras of 400 years).
    s64 z = dn + 719468;
    // 146097 days make 400 years. Subtracting 146096 first makes the division round down for
    // negative days, so doe stays within 0 to 146096.
    s64 era = (z >= 0 ? z : z - 146096) / 146097;
    s64 doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. Years here begin in March, which puts the
    // leap day at the very end. For 1970-01-01, z is 719468, era 4 and doe 135080, which gives yoe
    // 369 and doy 306.
    s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on have 153 days, and mp 0 is March. doy 306 gives mp 10, so January,
    // and day 1; as January and February belong to the March year before, year gets 1 added: 369 +
    // 1600 + 1 = 1970.
    s64 mp = (5 * doy + 2) / 153;
    int mday = (int) (doy - (153 * mp + 2) / 5 + 1);
    int mon = (int) (mp < 10 ? mp + 3 : mp - 9);
    s64 year = yoe + era * 400 + (mon <= 2);
    // The remainder is negative for days before 1970, and adding 7 brings it back into range: day
    // -1 gives 6, "Wed".
    int wday = (int) (((dn % 7) + 7) % 7);
    int hh = (int) (sod / 3600), mm = (int) (sod / 60 % 60), ss = (int) (sod % 60);
    // The writing by hand below has no bounds checks: it needs a four-digit year and room for 29
    // characters and the terminator.
    if (year < 0 || year > 9999 || buf_len < 30) {
        // Fixed English names: the locale must not change a protocol text.
        snprintf(buf, buf_len, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT", days + 3 * wday, mday,
                 months + 3 * (mon - 1), (long long) year, hh, mm, ss);
        return;
    }
    char *o = buf;
    // Takes 0 to 99 only, which is why the year is written in two halves.
    auto two = [&](int v) {
        *o++ = (char) ('0' + v / 10);
        *o++ = (char) ('0' + v % 10);
    };
    memcpy(o, days + 3 * wday, 3);
    o += 3;
    *o++ = ',';
    *o++ = ' ';
    two(mday);
    *o++ = ' ';
    memcpy(o, months + 3 * (mon - 1), 3);
    o += 3;
    *o++ = ' ';
    two((int) (year / 100));
    two((int) (year % 100));
    *o++ = ' ';
    two(hh);
    *o++ = ':';
    two(mm);
    *o++ = ':';
    two(ss);
    // The fifth byte is the terminator.
    memcpy(o, " GMT", 5);
}

// Returns 0 for text it cannot read. No form reads a zone after the time, so the fields are taken
// as GMT.
time_t mg_parse_date_string(const char *s) {
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!s) return 0;
    char mon[4] = "";
    int day = 0, year = 0, h = 0, m = 0, sec = 0;
    // A form counts only when all six fields were read, so values left behind by a failed attempt
    // are overwritten by the one that succeeds. "Sun, 06 Nov 1994 08:49:37 GMT" is read by the
    // third.
    if (sscanf(s, "%d/%3s/%d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6 &&
        sscanf(s, "%d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6 &&
        sscanf(s, "%*3s, %d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6 &&
        sscanf(s, "%d-%3s-%d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6)
        return 0;
    int mi = -1;
    for (int i = 0; i < 12; i++)
        if (strcmp(mon, months[i]) == 0) mi = i;
    // Years up to 1970, two-digit ones included, give 0. The years that remain are positive, so
    // the divisions below need no rounding for negative values.
    if (mi < 0 || year <= 1970) return 0;
    // Days from the civil date in 64 bits: with a 32-bit time_t, timegm fails (-1) for
    // dates from 2038 on, and such a date is later than every file time, not earlier.
    long long y = year - (mi < 2), mp = (mi + 10) % 12;
    long long era = y / 400, yoe = y - era * 400;
    // The reverse of the arithmetic in mg_gmt_time_string, again with years from March. 1 January
    // 2000 has y 1999, mp 10, era 4, yoe 399 and doy 306, which makes days 10957.
    long long doy = (153 * mp + 2) / 5 + day - 1;
    long long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    long long t = days * 86400 + h * 3600LL + m * 60LL + sec;
    if (t > (long long) std::numeric_limits<time_t>::max()) return std::numeric_limits<time_t>::max();
    // %d accepts a minus sign, so a negative day or hour can still lead to a time before 1970.
    if (t < 0) return 0;
    return (time_t) t;
}
