// The "/DX" label upload: a JSON label file as it is, or a CSV table converted line by
// line, written by a child process and then put in place of dx.json.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pkgs/mg/mg.h"
#include "net/net.h"
#include "rx/ajax.h"
#include "rx/dx/dx.h"
#include "support/board.h"
#include "support/child.h"
#include "support/log.h"
#include "support/str.h"
#include "support/timer.h"
#include "web/web.h"

namespace {

// Turns an uploaded form part into the text of a new label file and puts it in place of the stored
// one. JSON text is kept as it came after a parse check; CSV text goes through the converter,
// which splits each line, parses its fields and builds one JSON row from them. The result is
// checked before any write, then a child process writes it to this temporary path, the file is
// renamed over dx.json, and after that the list in memory is reloaded. A non-zero rc stops the
// chain at its step and goes back to the client with the line and field count.
const char *UPLOAD_PATH = "/root/config/upload.dx.json";

// Splits on sep outside double quotes; at most 15 fields, each trimmed.
std::vector<std::string> split_fields(const std::string &line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    auto push = [&] {
        size_t a = 0, b = cur.size();
        while (a < b && isspace((unsigned char) cur[a])) a++;
        while (b > a && isspace((unsigned char) cur[b - 1])) b--;
        out.push_back(cur.substr(a, b - a));
        cur.clear();
    };
    for (char ch : line) {
        // The quote stays in the field for the later parsing. A doubled quote flips the state
        // twice and so changes nothing: "a"";b" remains one field although it holds a separator.
        if (ch == '"') quoted = !quoted;
        if (ch == sep && !quoted) {
            push();
            // The rest of the line is dropped here. A valid row has 12 or 13 fields, so 15 is
            // already enough for the converter to refuse it.
            if (out.size() >= 15) return out;
            continue;
        }
        cur += ch;
    }
    // The last field is pushed even when empty, so "a;b;" gives three fields.
    push();
    return out;
}

// A field as a JSON string: its own surrounding quotes taken off, then every quote,
// backslash and control character escaped, so that no field can end the string early.
std::string quoted(const std::string &s) {
    // Both ends must carry a quote and the length must be at least 2; a lone quote character is
    // kept and escaped instead.
    std::string in = s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
    std::string out = "\"";
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
    // signed char and be taken for control characters below 0x20.
    for (unsigned char ch : in) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char) ch;
        } else if (ch < 0x20 || ch == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", ch);
            out += b;
        } else {
            out += (char) ch;
        }
    }
    return out + "\"";
}

// A borrowed view of the text, not a copy: the string behind it must stay alive until the child
// has written it.
struct upload_t {
    const char *data;
    size_t len;
};

// Runs in the child and ends it by exit code: 0 for a complete file, 3 when opening, writing or
// closing fails. dx_upload_write_file hands that code on as the upload's rc.
void dx_upload_write(void *param) {
    const upload_t *u = (const upload_t *) param;
    std::string path = board_path(UPLOAD_PATH);
    FILE *f = fopen(path.c_str(), "w");
    if (!f) child_exit(3);
    bool ok = fwrite(u->data, 1, u->len, f) == u->len;
    // Buffered bytes are flushed here, so a full disk may show up only at the close.
    if (fclose(f) != 0) ok = false;
    child_exit(ok ? 0 : 3);
}

}  // namespace

// Returns 0 when the field is accepted, 1 when it is refused. Kind 0 stores a float; kinds 1 and 2
// store a heap string that the caller must free, also when an empty required field is refused. An
// empty field gives 0 or a pair of quotes and sets *missing.
int _dx_parse_csv_field(int kind, char *field, void *out, bool required, bool *missing) {
    if (missing) *missing = false;
    if (kind == 0) {
        float *v = (float *) out;
        *v = 0;
        const char *s = field;
        // A leading apostrophe is skipped, so '0600 reads as 600 and an apostrophe alone counts as
        // an empty field.
        if (*s == '\'') s++;
        if (!*s) {
            if (missing) *missing = true;
            return required ? 1 : 0;
        }
        char *end;
        *v = strtof(s, &end);
        if (end != s && !std::isfinite(*v)) {  // "nan", "inf", 1e99: no label holds them
            *v = 0;
            return 1;
        }
        return end == s ? 1 : 0;
    }
    if (kind != 1 && kind != 2) panic("_dx_parse_csv_field");
    char **res = (char **) out;
    // Two quote characters in a row are one.
    std::string t;
    for (const char *p = field; *p; p++) {
        t += *p;
        // The first character is left out because it opens the field, and a pair at the very end
        // because its second quote closes it. Thus "a""b" becomes "a"b", whose outer quotes are
        // taken off later.
        if (p[0] == '"' && p[1] == '"' && p != field && p[2]) p++;
    }
    if (t.empty()) {
        if (missing) *missing = true;
        *res = strdup("\"\"");
        return required ? 1 : 0;
    }
    if (kind == 2) {
        // Surrounding quotes are set aside and put back afterwards, so the decoding and encoding
        // see the inner text alone.
        bool q = t.size() >= 2 && t.front() == '"' && t.back() == '"';
        std::string inner = q ? t.substr(1, t.size() - 2) : t;
        char *dec = strdup(inner.c_str());
        str_decode_inplace(dec);
        char *enc = str_encode(dec);
        free(dec);
        str_decode_selective(enc);
        t = q ? "\"" + std::string(enc) + "\"" : std::string(enc);
        free(enc);
    }
    *res = strdup(t.c_str());
    return 0;
}

// Returns 0, or the code of the first line refused, leaving *out untouched. Code 10 is a wrong
// field count, 11 to 20 are the first ten columns, 21 is a malformed days field, and 22 to 24 are
// the last three columns. *line_no counts blank and heading lines too, so it matches what an
// editor shows.
int dx_csv_convert(const char *data, size_t len, std::string *out, int *line_no, int *nfields) {
    std::vector<std::string> lines;
    char sep = 0;
    size_t pos = 0;
    *line_no = 0;
    *nfields = 0;
    while (pos < len) {
        const char *nl = (const char *) memchr(data + pos, '\n', len - pos);
        size_t e = nl ? (size_t) (nl - data) : len;
        std::string line(data + pos, e - pos);
        pos = e + 1;
        (*line_no)++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool blank = true;
        for (char ch : line)
            if (!isspace((unsigned char) ch)) blank = false;
        if (blank) continue;
        std::vector<std::string> f;
        // The separator is fixed by the first line that splits into 12 or 13 fields, semicolon
        // tried before comma. Until then both are tried on each line.
        if (!sep) {
            f = split_fields(line, ';');
            if (f.size() == 12 || f.size() == 13) {
                sep = ';';
            } else {
                f = split_fields(line, ',');
                if (f.size() == 12 || f.size() == 13) sep = ',';
            }
        } else {
            f = split_fields(line, sep);
        }
        *nfields = (int) f.size();
        // Tested before the field count, so a heading line may have a different number of columns.
        if (!f.empty() && strncasecmp(f[0].c_str(), "freq", 4) == 0) continue;
        if (f.size() != 12 && f.size() != 13) return 10;

        float freq, lo, hi, offset, begin, end, sig_bw = 0;
        char *mode = nullptr, *ident = nullptr, *notes = nullptr, *params = nullptr, *type = nullptr, *days = nullptr;
        bool m_type, m_days, m_params, m_begin, m_end;
        // Frees the six strings on every way out of the loop body, the early returns included. It
        // holds the addresses of the pointers because they are filled in later; those still null
        // cost nothing.
        struct frees_t {
            char **p[6];
            ~frees_t() {
                for (char **x : p) free(*x);
            }
        } fr{{&mode, &ident, &notes, &params, &type, &days}};
        auto fld = [&](int i) { return f[i].data(); };
        if (_dx_parse_csv_field(0, fld(0), &freq, true, nullptr)) return 11;
        if (_dx_parse_csv_field(1, fld(1), &mode, true, nullptr)) return 12;
        if (_dx_parse_csv_field(2, fld(2), &ident, true, nullptr)) return 13;
        if (_dx_parse_csv_field(2, fld(3), &notes, false, nullptr)) return 14;
        if (_dx_parse_csv_field(2, fld(4), &params, false, &m_params)) return 15;
        if (_dx_parse_csv_field(1, fld(5), &type, false, &m_type)) return 16;
        if (_dx_parse_csv_field(0, fld(6), &lo, false, nullptr)) return 17;
        if (_dx_parse_csv_field(0, fld(7), &hi, false, nullptr)) return 18;
        if (_dx_parse_csv_field(0, fld(8), &offset, false, nullptr)) return 19;
        if (_dx_parse_csv_field(1, fld(9), &days, false, &m_days)) return 20;
        if (_dx_parse_csv_field(0, fld(10), &begin, false, &m_begin)) return 22;
        if (_dx_parse_csv_field(0, fld(11), &end, false, &m_end)) return 23;
        if (f.size() == 13 && _dx_parse_csv_field(0, fld(12), &sig_bw, false, nullptr)) return 24;
        // A missing end means the end of the day. With begin missing too, the pair is 0 and 2400,
        // which is left out of the row below.
        if (m_end) end = 2400;

        int d0 = 0;
        if (!m_days) {
            size_t dl = strlen(days);
            // Needs exactly seven positions inside quotes. Each one that is not an underscore sets
            // a bit, the first being bit 6: "MTWTF__" gives 64+32+16+8+4 = 124.
            if (dl != 9 || days[0] != '"' || days[8] != '"') return 21;
            for (int i = 0; i < 7; i++)
                if (days[1 + i] != '_') d0 |= 1 << (6 - i);
        }
        std::string opt;
        char buf[128];
        auto add = [&](const std::string &m) {
            if (!opt.empty()) opt += ", ";
            opt += m;
        };
        if (!m_type) add(quoted(type) + ":1");
        if (lo != 0 || hi != 0) snprintf(buf, sizeof(buf), "\"lo\":%.0f, \"hi\":%.0f", lo, hi), add(buf);
        if (offset != 0) snprintf(buf, sizeof(buf), "\"o\":%.0f", offset), add(buf);
        if (d0) snprintf(buf, sizeof(buf), "\"d0\":%d", d0), add(buf);
        if (!(begin == 0 && end == 2400)) snprintf(buf, sizeof(buf), "\"b0\":%.0f, \"e0\":%.0f", begin, end), add(buf);
        if (sig_bw != 0) snprintf(buf, sizeof(buf), "\"s\":%.0f", sig_bw), add(buf);
        if (!m_params) add("\"p\":" + quoted(params));
        snprintf(buf, sizeof(buf), "[%.2f, ", freq);
        std::string l = buf + quoted(mode) + ", " + quoted(ident) + ", " + quoted(notes);
        if (!opt.empty()) l += ", {" + opt + "}";
        l += "]";
        lines.push_back(l);
    }
    *out = "{\"dx\":[\n";
    // The last row gets no comma, since JSON allows none before the closing bracket.
    for (size_t i = 0; i < lines.size(); i++) *out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    *out += "]}\n";
    return 0;
}

int dx_upload_write_file(const std::string &text) {
    upload_t u{text.data(), text.size()};
    int st = child_task("norva.dx", dx_upload_write, 250, &u);
    // -1 is no wait status, so it is tested first. A child ended by a signal has no exit code and
    // counts as a failed write.
    if (st == -1 || !WIFEXITED(st)) return 3;
    return WEXITSTATUS(st);
}

char *dx_ajax_upload(web_conn *mc) {
    if (!ajax_key_take(mc->query_string)) return strdup("{\"rc\":1}");
    u32 start = timer_ms();
    log_printf("DX UPLOAD: START saving to dx.json\n");
    char var[64] = "", file[256] = "";
    const char *data = nullptr;
    int data_len = 0;
    if (mg_parse_multipart(mc->content, (int) mc->content_len, var, sizeof(var), file, sizeof(file), &data,
                           &data_len) <= 0) {
        // No whole part (its closing boundary missing): nothing to store, and never an
        // empty list in place of the stored one.
        data = "";
        data_len = 0;
        // The emptied name matches neither "json" nor "csv", so the chain below ends with rc 4 and
        // nothing is written.
        var[0] = '\0';
    }
    int rc = 0, line = 0, nfields = 0;
    std::string text;
    // The limit is 2097151 bytes, tested before the data is copied or converted.
    if (data_len > 0x1fffff) {
        rc = 2, line = 1;
    } else if (strcmp(var, "json") != 0 && strcmp(var, "csv") != 0) {
        rc = 4, line = 1;
    } else if (strcmp(var, "json") == 0) {
        text.assign(data, data_len);
        if (!dx_json_parses(text.data(), text.size())) rc = 5, line = 1;  // stored, it would break every load
    } else {
        rc = dx_csv_convert(data, (size_t) data_len, &text, &line, &nfields);
        // What replaces the file must read back as a label list, line by line as it is loaded.
        if (rc == 0 && !dx_text_is_label_list(text.data(), text.size())) rc = 5, line = 1;
    }
    if (rc == 0) rc = dx_upload_write_file(text);
    if (rc == 0) {
        std::string from = board_path(UPLOAD_PATH), to = board_path("/root/config/dx.json");
        // A rename replaces the name in one step, so a reader opening dx.json gets the old list or
        // the new one whole; when it fails, the old file stays.
        if (rename(from.c_str(), to.c_str()) < 0) {
            rc = 3;
        } else {
            // The list in memory follows the new file: a later edit saves what was uploaded.
            _dx_reload_file(DB_STORED);
        }
    }
    const char *client = web_remote_ip(mc);
    log_printf("DX UPLOAD: \"%s\" \"%s\" data_len=%d %s %s rc=%d line=%d nfields=%d\n", var, file, data_len, client,
               rc == 0 ? "OK" : "ERROR", rc, line, nfields);
    log_printf("DX UPLOAD: DONE %.3f sec\n", (timer_ms() - start) / 1000.0);
    char body[96];
    snprintf(body, sizeof(body), "{\"rc\":%d, \"line\":%d, \"nfields\":%d}", rc, line, nfields);
    return strdup(body);
}
