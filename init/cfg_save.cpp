// Configuration editing in place (cut and splice of members), defaults, and saving.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/utf8.h"
#include "support/board.h"
#include "support/log.h"
#include "support/str.h"
#include "support/utils.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text with the values of secret members replaced, for the edit trace.
std::string masked(const char *s) {
    std::string out;
    const char *p = s;
    while (*p) {
        if (*p != '"') {
            out += *p++;
            continue;
        }
        const char *k = p + 1;
        const char *q = k;
        while (*q && *q != '"') q += (*q == '\\' && q[1]) ? 2 : 1;
        std::string key(k, q - k);
        out.append(p, *q ? q + 1 - p : q - p);
        p = *q ? q + 1 : q;
        const char *c = p;
        while (*c == ' ' || *c == '\t') c++;
        if (*c != ':' || !cfg_secret_id(key.c_str())) continue;
        c++;
        while (*c == ' ' || *c == '\t') c++;
        out.append(p, c - p);
        if (*c == '"') {
            const char *e = c + 1;
            while (*e && *e != '"') e += (*e == '\\' && e[1]) ? 2 : 1;
            out += "\"***\"";
            p = *e ? e + 1 : e;
        } else {
            const char *e = c;
            while (*e && *e != ',' && *e != '}' && !blank(*e)) e++;
            out += "***";
            p = e;
        }
    }
    return out;
}

void debug_edit(cfg_t *c, const char *what, int pos) {
    if (!(c->flags & CFG_DEBUG_EDIT)) return;
    std::string m = masked(c->json);
    if (pos < 0) log_printf("%s <<%s>>\n", what, m.c_str());
    else log_printf("%s %d <<%s>>\n", what, pos, m.c_str());
}

// A string member's value must not end the string early nor hold raw control characters;
// these become percent sequences, which the getters decode back.
std::string string_value(const char *v) {
    std::string out;
    for (const unsigned char *p = (const unsigned char *) v; *p; p++) {
        if (*p == '"' || *p == '\\' || *p < 0x20) {
            char b[4];
            snprintf(b, sizeof(b), "%%%02x", *p);
            out += b;
        } else {
            out += (char) *p;
        }
    }
    return out;
}

// True when `v` is exactly one JSON value.
bool one_value(const char *v) {
    jsmn_parser p;
    jsmn_init(&p);
    size_t len = strlen(v);
    int n = jsmn_parse(&p, v, len, nullptr, 0);
    if (n < 1) return false;
    jsmntok_t *t = (jsmntok_t *) calloc(n, sizeof(jsmntok_t));
    jsmn_init(&p);
    int r = jsmn_parse(&p, v, len, t, (unsigned) n);
    bool ok = r >= 1;
    if (ok) {
        int end = t[0].end + (t[0].type == JSMN_STRING ? 1 : 0);
        int start = t[0].start - (t[0].type == JSMN_STRING ? 1 : 0);
        for (int i = 0; i < start; i++)
            if (!blank(v[i])) ok = false;
        for (size_t i = end; i < len; i++)
            if (!blank(v[i])) ok = false;
    }
    free(t);
    return ok;
}

const char *const setter_names[] = {"_cfg_set_int", "_cfg_set_float", "_cfg_set_bool", "_cfg_set_string",
                                    "_cfg_set_object"};

enum { K_INT, K_FLOAT, K_BOOL, K_STRING, K_OBJECT };

bool value_of_kind(cfg_t *c, jsmntok_t *t, int kind) {
    char ch = c->json[t->start];
    if (t->type == JSMN_PRIMITIVE && strncmp(c->json + t->start, "null", 4) == 0) return true;
    switch (kind) {
        case K_INT: return t->type == JSMN_PRIMITIVE && (ch == '-' || (ch >= '0' && ch <= '9'));
        case K_FLOAT: return t->type == JSMN_PRIMITIVE && (ch == '.' || ch == '-' || (ch >= '0' && ch <= '9'));
        case K_BOOL: return t->type == JSMN_PRIMITIVE && (ch == 't' || ch == 'f');
        case K_STRING: return t->type == JSMN_STRING;
        default: return t->type == JSMN_OBJECT;
    }
}

// A value's text as it stands in the document, a string's quotes included.
std::string value_text(cfg_t *c, jsmntok_t *t) {
    int q = t->type == JSMN_STRING ? 1 : 0;
    return std::string(c->json + t->start - q, t->end - t->start + 2 * q);
}

void reparse(cfg_t *c) { cfg_parse_json(c, true); }

void restore(cfg_t *c, const std::string &before) {
    if ((int) before.size() + 1 > c->json_size) cfg_grow_json(c, (int) before.size() + 1);
    memcpy(c->json, before.c_str(), before.size() + 1);
    reparse(c);
}

// A lenient document can turn a cut or an insert into text that no longer parses; the
// edit is then refused (set_member puts the text back) instead of ending the process.
bool still_parses(cfg_t *c, const char *name, const char *id) {
    if (cfg_parse_json(c, false)) return true;
    log_printf("%s: %s: the edit of %s would break this document, not changed\n", c->filename, name, id);
    return false;
}

// What the cut checks: the key is preceded (blanks aside) by ',' or '{'.
bool cut_possible(cfg_t *c, jsmntok_t *t) {
    if (t - 1 < c->tokens || (t - 1)->start < 2) return false;
    const char *s = c->json + (t - 1)->start - 2;
    while (s > c->json && blank(*s)) s--;
    return s >= c->json && (*s == '{' || *s == ',');
}

void save_or_reparse(cfg_t *c, u32 flags) {
    if (!(flags & CFG_SAVE)) {
        reparse(c);
        return;
    }
    // A refused save leaves the tokens of the text before the edit: bring them up to date.
    if (!cfg_save_json(c, c->json)) cfg_parse_json(c, false);
}

// The text changes of an edit (a member replaced is cut, then inserted where it was), the
// tokens brought up to date after each. Returns where the member went or was cut, or 0 when
// refused; the text may then be half edited, and set_member puts it back. Saves nothing.
int edit_member(cfg_t *c, const char *id, int kind, const char *value, u32 flags, int pos) {
    const char *name = setter_names[kind] + 1;
    if (!c->init || !c->json || !(c->flags & CFG_PARSED) || c->ntok < 1 || c->tokens[0].type != JSMN_OBJECT) {
        log_printf("%s: %s: the document is not a parsed JSON object, %s not changed\n", c->filename, name, id);
        return 0;
    }
    int mode = (flags & CFG_NO_DOT) ? CFG_OPT_NO_DOT : CFG_OPT_NONE;
    jsmntok_t *t = _cfg_lookup_json(c, id, mode);
    bool exists = t && t != CFG_LOOKUP_LVL1;

    if (flags & CFG_REMOVE) {
        if (!exists) {
            log_printf("%s: %s(CFG_REMOVE) a parameter that doesn't exist: %s\n", c->filename, name, id);
            return 0;
        }
        // The cut needs the member to follow a ',' or the '{'. A lenient document (a bare
        // word before the member, as a hand edit may leave) is left as it is, not ended on.
        if (!cut_possible(c, t)) {
            log_printf("%s: %s: %s does not follow ',' or '{', not changed\n", c->filename, name, id);
            return 0;
        }
        // The cut works for any kind of value, so a member of another kind is removed too.
        if (!value_of_kind(c, t, kind))
            log_printf("%s: %s(CFG_REMOVE) unexpected value: %s\n", c->filename, name, id);
        int at = _cfg_cut(c, t, t->type == JSMN_STRING ? 2 : 0);
        return still_parses(c, name, id) ? at : 0;
    }
    if (!(flags & (CFG_SET | CFG_AT_POS))) panic(setter_names[kind]);

    if (exists) {
        int at = edit_member(c, id, kind, nullptr, CFG_REMOVE | (flags & CFG_NO_DOT), 0);
        if (at <= 0) return 0;
        return edit_member(c, id, kind, value, CFG_AT_POS | (flags & CFG_NO_DOT), at);
    }

    const char *mname = id;
    if (t == CFG_LOOKUP_LVL1) mname = strchr(id, '.') + 1;
    // The name goes into the text as it is: a quote, a backslash or a control character
    // would break the document.
    for (const char *q = mname; *q; q++)
        if (*q == '"' || *q == '\\' || (unsigned char) *q < 0x20) {
            log_printf("%s: %s: member name not usable in JSON, not changed: %s\n", c->filename, name, id);
            return 0;
        }
    std::string member = std::string("\"") + mname + "\":" + value;
    int at;
    if (flags & CFG_AT_POS) {
        at = pos;
    } else if (t == CFG_LOOKUP_LVL1) {
        jsmntok_t *scope = _cfg_lookup_json(c, id, CFG_OPT_ID1);
        at = scope->start + 1;
    } else {
        at = c->tokens[0].end - 1;
    }
    int len = (int) strlen(c->json);
    if (at < 0 || at > len) at = c->tokens[0].end - 1;
    if (len + (int) member.size() + 2 > c->json_size) cfg_grow_json(c, len + (int) member.size() + 2);
    _cfg_insert(c, at, member.c_str());
    return still_parses(c, name, id) ? at : 0;
}

// Every edit: the text before it is kept once, and an edit refused on the way, or a set
// whose member does not read back (a lenient document, with a value run into the next
// member or a name twice, can take it elsewhere), gets that text back whole.
int set_member(cfg_t *c, const char *id, int kind, const char *value, u32 flags, int pos) {
    lock_guard_t g(&c->lock);
    std::string before = c->json ? c->json : "";
    int at = edit_member(c, id, kind, value, flags, pos);
    if (at > 0 && !(flags & (CFG_REMOVE | CFG_AT_POS))) {
        int mode = (flags & CFG_NO_DOT) ? CFG_OPT_NO_DOT : CFG_OPT_NONE;
        jsmntok_t *t = _cfg_lookup_json(c, id, mode);
        // The look-up must find the very text inserted, not another member of that name.
        if (!t || t == CFG_LOOKUP_LVL1 || value_text(c, t) != value) {
            log_printf("%s: %s: %s does not read back in this document, not changed\n", c->filename,
                       setter_names[kind] + 1, id);
            at = 0;
        }
    }
    if (at <= 0) {
        if (c->json && before != c->json) restore(c, before);
        return at;
    }
    if (flags & CFG_SAVE) save_or_reparse(c, flags);
    return at;
}

// ---- file writing

// Replaces `path` by a file holding data (+ newline): temporary file, fsync, rename, so a
// crash at any moment leaves either the old or the new file, never a partial one. The new
// file keeps the mode and owner of the one it replaces (admin.json holds passwords); a
// file that did not exist yet gets `new_mode`.
enum { WR_OK, WR_OPEN, WR_WRITE };
int write_file_atomic(const std::string &path, const char *data, size_t len, bool nl, mode_t new_mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".tmp";
    struct stat old;
    bool had = stat(path.c_str(), &old) == 0;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return WR_OPEN;
    bool ok = true;
    if (had) {
        // Ownership can only be kept by a privileged server; the mode always is.
        if (fchown(fd, old.st_uid, old.st_gid) < 0) {}
        if (fchmod(fd, old.st_mode & 07777) < 0) ok = false;
    } else if (fchmod(fd, new_mode) < 0) {
        ok = false;
    }
    auto put = [&](const char *p, size_t n) {
        while (ok && n > 0) {
            ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else p += w, n -= w;
        }
    };
    put(data, len);
    if (nl) put("\n", 1);
    if (ok && fsync(fd) < 0) ok = false;
    if (close(fd) < 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) < 0) ok = false;
    if (!ok) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return WR_WRITE;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return WR_OK;
}

// The configuration folder's files onto the SD card, each replaced atomically.
void copy_config_to_sd() {
    std::string src = board_path("/root/config");
    std::string dst = board_path("/media/mmcblk0p1/config");
    struct stat st;
    if (stat(dst.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return;
    DIR *d = opendir(src.c_str());
    if (!d) return;
    std::string data;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string from = src + "/" + e->d_name;
        if (stat(from.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) continue;
        if (!norva_file_read_all(from, data)) continue;
        std::string to = dst + "/" + e->d_name;
        if (write_file_atomic(to, data.data(), data.size(), false, st.st_mode & 07777) != WR_OK)
            log_printf("cfg_save_json: SD card copy of %s failed: %s\n", e->d_name, strerror(errno));
    }
    closedir(d);
}

}  // namespace

// ---- cut and insert

int _cfg_cut(cfg_t *c, jsmntok_t *t, int extra) {
    debug_edit(c, "PRE-CUT", -1);
    char *json = c->json;
    jsmntok_t *key = t - 1;
    char *s = json + key->start - 1;  // the key's opening quote
    s--;
    while (s > json && blank(*s)) s--;
    check(*s == '{' || *s == ',');
    int start = (int) (s - json) + 1;
    int value_start = t->start - (extra ? 1 : 0);
    int end = value_start + (t->end - t->start) + extra;
    while (json[end] == ',' || json[end] == ' ' || json[end] == '\n' || json[end] == '\r' || json[end] == '\t') end++;
    if (json[end] == '}' && *s == ',') start = (int) (s - json);
    memmove(json + start, json + end, strlen(json + end) + 1);
    debug_edit(c, "POST-CUT", start);
    return start;
}

void _cfg_insert(cfg_t *c, int pos, const char *member) {
    debug_edit(c, "PRE-INS", -1);
    char *json = c->json;
    // Blanks before a closing brace belong to that brace: no comma may end up before it.
    int b = pos;
    while (json[b] && blank(json[b])) b++;
    if (json[b] == '}') pos = b;
    char *tail = json + pos;
    size_t mlen = strlen(member), tlen = strlen(tail);
    if (*tail == '}') {
        int q = pos - 1;
        while (q >= 0 && blank(json[q])) q--;
        if (q >= 0 && json[q] == '{') {
            memmove(tail + mlen, tail, tlen + 1);
            memcpy(tail, member, mlen);
        } else {
            memmove(tail + mlen + 1, tail, tlen + 1);
            tail[0] = ',';
            memcpy(tail + 1, member, mlen);
        }
    } else {
        memmove(tail + mlen + 1, tail, tlen + 1);
        memcpy(tail, member, mlen);
        tail[mlen] = ',';
    }
    debug_edit(c, "POST-INS", -1);
}

// ---- setters

int _cfg_set_int(cfg_t *c, const char *id, int val, u32 flags, int pos) {
    return set_member(c, id, K_INT, strf("%d", val).c_str(), flags, pos);
}

int _cfg_set_float(cfg_t *c, const char *id, double val, u32 flags, int pos) {
    return set_member(c, id, K_FLOAT, strf("%g", val).c_str(), flags & ~CFG_NO_DOT, pos);
}

int _cfg_set_bool(cfg_t *c, const char *id, int val, u32 flags, int pos) {
    return set_member(c, id, K_BOOL, val ? "true" : "false", flags, pos);
}

int _cfg_set_string(cfg_t *c, const char *id, const char *val, u32 flags, int pos) {
    std::string v = "\"" + (val ? string_value(val) : std::string("null")) + "\"";
    return set_member(c, id, K_STRING, v.c_str(), flags & ~CFG_NO_DOT, pos);
}

int _cfg_set_object(cfg_t *c, const char *id, const char *val, u32 flags, int pos) {
    if (val && !(flags & CFG_REMOVE) && !one_value(val)) {
        log_printf("%s: cfg_set_object %s: the value is not valid JSON, not set\n", c->filename, id);
        return 0;
    }
    return set_member(c, id, K_OBJECT, val ? val : "null", flags & ~CFG_NO_DOT, pos);
}

// ---- defaults

int _cfg_default_int(cfg_t *c, const char *id, int val, bool *changed) {
    lock_guard_t g(&c->lock);
    bool err;
    int v = cfg_int(c, id, &err);
    if (!err) return v;
    _cfg_set_int(c, id, val, CFG_SET);
    if (changed) *changed = true;
    return val;
}

double _cfg_default_float(cfg_t *c, const char *id, double val, bool *changed) {
    lock_guard_t g(&c->lock);
    bool err;
    double v = cfg_float(c, id, &err);
    if (!err) return v;
    _cfg_set_float(c, id, val, CFG_SET);
    if (changed) *changed = true;
    return val;
}

int _cfg_default_bool(cfg_t *c, const char *id, int val, bool *changed) {
    lock_guard_t g(&c->lock);
    bool err;
    int v = cfg_bool(c, id, &err);
    if (!err) return v;
    _cfg_set_bool(c, id, val ? 1 : 0, CFG_SET);
    if (changed) *changed = true;
    return val ? 1 : 0;
}

void _cfg_default_string(cfg_t *c, const char *id, const char *val, bool *changed) {
    lock_guard_t g(&c->lock);
    bool err;
    char *s = cfg_string(c, id, &err);
    if (err) {
        _cfg_set_string(c, id, val, CFG_SET);
        if (changed) *changed = true;
        return;
    }
    if (c == cfg) {
        const char *bad = utf8_check(s);
        if (bad) {
            log_printf("NOT VALID UTF-8: pos=%d %s=<%s>\n", (int) (bad - s), id,
                       cfg_secret_id(id) ? "(not shown)" : s);
            utf8_repair(s, '?');
            char *enc = str_encode(s);
            str_decode_selective(enc);
            _cfg_set_string(c, id, enc, CFG_SET);
            free(enc);
            if (changed) *changed = true;
        }
    }
    cfg_string_free(c, s);
}

void _cfg_default_object(cfg_t *c, const char *id, const char *val, bool *changed) {
    lock_guard_t g(&c->lock);
    bool err;
    char *s = cfg_object(c, id, &err);
    cfg_string_free(c, s);
    if (!err) return;
    _cfg_set_object(c, id, val, CFG_SET);
    if (changed) *changed = true;
}

int _cfg_add_missing(cfg_t *c, const cfg_member_t *m, int n, bool *changed) {
    lock_guard_t g(&c->lock);
    if (!c->init || !c->json || !(c->flags & CFG_PARSED) || c->ntok < 1 || c->tokens[0].type != JSMN_OBJECT) return 0;
    std::vector<std::pair<std::string, std::string>> add;
    for (int k = 0; k < n; k++) {
        const char *id = m[k].id;
        bool usable = *id;
        for (const char *q = id; *q; q++)
            if (*q == '.' || *q == '"' || *q == '\\' || (unsigned char) *q < 0x20) usable = false;
        if (!usable || _cfg_lookup_json(c, id, CFG_OPT_NONE)) continue;
        bool twice = false;
        for (auto &a : add) twice |= a.first == id;
        if (twice) continue;
        std::string v;
        switch (m[k].kind) {
            case cfg_member_t::INT: v = strf("%d", m[k].num); break;
            case cfg_member_t::BOOL: v = m[k].num ? "true" : "false"; break;
            case cfg_member_t::TEXT: v = "\"" + (m[k].text ? string_value(m[k].text) : std::string("null")) + "\""; break;
            case cfg_member_t::OBJECT: v = m[k].text && one_value(m[k].text) ? m[k].text : "{}"; break;
        }
        add.emplace_back(id, v);
    }
    if (add.empty()) return 0;
    std::string text;
    for (auto &a : add) text += (text.empty() ? "\"" : ",\"") + a.first + "\":" + a.second;
    std::string before = c->json;
    int len = (int) before.size(), at = c->tokens[0].end - 1;
    if (at < 0 || at > len) return 0;
    if (len + (int) text.size() + 2 > c->json_size) cfg_grow_json(c, len + (int) text.size() + 2);
    _cfg_insert(c, at, text.c_str());
    // As each setter checks: the document still parses and every member reads back as written.
    bool ok = cfg_parse_json(c, false);
    for (size_t k = 0; ok && k < add.size(); k++) {
        jsmntok_t *t = _cfg_lookup_json(c, add[k].first.c_str(), CFG_OPT_NONE);
        ok = t && t != CFG_LOOKUP_LVL1 && value_text(c, t) == add[k].second;
    }
    if (!ok) {
        restore(c, before);
        return 0;
    }
    if (changed) *changed = true;
    return (int) add.size();
}

int _cfg_set_int_if_changed(cfg_t *c, const char *id, int val, bool *changed) {
    lock_guard_t g(&c->lock);
    bool err;
    int v = cfg_int(c, id, &err);
    if (err || v != val) {
        _cfg_set_int(c, id, val, CFG_SET);
        if (changed) *changed = true;
    }
    return val;
}

// ---- saving

int cfg_saves;

// A stored document is one JSON object and nothing after it.
static bool one_object(const cfg_t *t) {
    if (t->ntok < 1 || t->tokens[0].type != JSMN_OBJECT) return false;
    for (int i = 1; i < t->ntok; i++)
        if (t->tokens[i].start >= t->tokens[0].end) return false;
    return true;
}

int cfg_save_json(cfg_t *c, const char *text) {
    lock_guard_t g(&c->lock);
    if (!c->filename) return 0;
    size_t len = strlen(text);
    // The working copy is the check object's text: it owns the copy and the check's
    // tokens, and frees whatever it still holds on every way out.
    cfg_t tc;
    memset((void *) &tc, 0, sizeof(tc));
    tc.json = (char *) malloc(len + 1);
    if (!tc.json) panic("cfg_save_json malloc");
    memcpy(tc.json, text, len + 1);
    tc.json_size = (int) len + 1;
    const char *copy = tc.json;

    // Check a copy before anything changes: a document that does not parse is refused and
    // the object's text and its file stay as they were.
    bool checked = false;
    if (!(c->flags & CFG_NO_CHECK)) {
        lock_init(&tc.lock, "&cfg->lock", true);
        std::string tname = std::string("tcfg:") + c->basename;
        tc.name_buf = strdup(tname.c_str());
        tc.filename = tc.basename = tc.name_buf;
        tc.tok_size = c->tok_size;
        if (!cfg_parse_json(&tc, false) || !one_object(&tc)) {
            log_printf("cfg_save_json: %s JSON PARSE ERROR -- FILE SAVE ABORTED!\n", c->filename);
            return 0;
        }
        checked = true;
        len = strlen(copy);
    }

    // A save applies only once written: a failed write puts the text before it back.
    std::string before = c->json && !(c->flags & CFG_IN_MEMORY) ? std::string(c->json) : std::string();
    if (text != c->json) {
        if (c->json_size < (int) len + 1) {
            free(c->json);
            c->json = (char *) calloc(1, len + 1);
            c->json_size = (int) len + 1;
        }
    }
    // The checked copy is the document now (its comment lines are gone).
    memcpy(c->json, copy, len + 1);

    if (c->flags & CFG_SAVE_NO_REPARSE) {
        c->flags &= ~CFG_PARSED;
    } else if (checked) {
        // Same text, same tokens: take the check's array instead of tokenizing again.
        free(c->tokens);
        c->tokens = tc.tokens;
        tc.tokens = nullptr;
        c->tok_size = tc.tok_size;
        c->ntok = tc.ntok;
        c->flags |= CFG_PARSED;
        cfg_index_drop(c);
    } else {
        cfg_parse_json(c, true);
    }

    int ok = 1;
    if (!(c->flags & CFG_IN_MEMORY)) {
        std::string path = board_path(c->filename);
        // A new admin.json holds passwords: only the server may read it.
        int w = write_file_atomic(path, copy, len, true, c == adm ? 0600 : 0644);
        if (w != WR_OK) {
            log_printf("cfg_save_json: %s: write failed (%s), file left as it was\n", c->filename, strerror(errno));
            ok = 0;
            if (!before.empty() && before != copy) {
                if (c->json_size < (int) before.size() + 1) {
                    free(c->json);
                    c->json = (char *) calloc(1, before.size() + 1);
                    c->json_size = (int) before.size() + 1;
                }
                memcpy(c->json, before.c_str(), before.size() + 1);
                cfg_parse_json(c, true);
            }
        }
        if (ok) {
            cfg_saves++;
            sd_card_rw(true);
            copy_config_to_sd();
            sd_card_rw(false);
        }
    }
    return ok;
}
