// The label databases: reading a list file line by line, saving the stored list, the
// masked-frequency table and the built-in EiBi list.
#include "rx/dx/dx.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "init/jsmn.h"
#include "rx/conn.h"
#include "rx/dx/dx_eibi.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cfg.h"
#include "rx/send_msg.h"
#include "rx/stream_env.h"
#include "support/board.h"
#include "support/log.h"
#include "support/sha256.h"
#include "support/str.h"
#include "support/timer.h"
#include "support/utils.h"

dx_db_t dx_dbs[DX_N_DB];
dx_db_t *dx_cur_db[DX_N_SLOTS];
// Taken again while held: dx_reload_text calls dx_resort, which calls dx_masked_update, and all
// three lock it. It has to stay re-entrant for its holder.
lock_t dx_lock;
u32 dx_list_changes;
u32 dx_config_resends;

namespace {

// Half-width and centre of each mode's default passband (Hz).
constexpr struct {
    // Rows are indexed by mode number, so their order matters. {1200, 1500} spans 300 to 2700 Hz.
    int w, c;
} mode_passband[N_MODES] = {
    {4900, 0},     {2500, 0}, {1200, 1500}, {1200, -1500}, {200, 0},  {30, 0},   {6000, 0}, {5000, 0}, {5000, 0},
    {1050, 1350},  {1050, -1350}, {4900, 0}, {4900, 0},   {4900, 0}, {4900, 0}, {4900, 0}, {3000, 0},
};

// The masked table: pairs (lower, upper) in Hz. Readers (audio and waterfall tasks) take
// the pointer once per frame; the table before the current one stays alive for them.
struct masked_t {
    int *lo_hi;
    int n;
};
// One table is current, the other is the one before it; masked_cur tells which, and
// dx_masked_update builds into the other slot.
masked_t masked_tabs[2];
std::atomic<int> masked_cur{0};
std::atomic<u32> masked_version{0};

// The functions here that take dx_lock call this first, so whichever runs first creates the lock,
// and only once even when several threads arrive together.
void lock_once() {
    static std::once_flag once;
    std::call_once(once, [] { lock_init(&dx_lock, "dx_lock", true); });
}

}  // namespace

// The mode number is split in the flags: the low four bits in one place and the 16 in DX_MODE_16.
// Mode 16 is stored as 0 plus that flag, and dx_mode_flags is the inverse.
int dx_mode(u4_t flags) { return (int) (flags & DX_MODE) + ((flags & DX_MODE_16) ? 16 : 0); }

u4_t dx_mode_flags(int mode) {
    // An unknown mode falls back to mode 0, which also keeps the table index in dx_mode_passband
    // within range.
    if (mode < 0 || mode >= N_MODES) mode = 0;
    return (u4_t) (mode & 15) | (mode >= 16 ? DX_MODE_16 : 0);
}

void dx_mode_passband(int mode, int *half_width, int *centre) {
    if (mode < 0 || mode >= N_MODES) mode = 0;
    *half_width = mode_passband[mode].w;
    *centre = mode_passband[mode].c;
}

void dx_entry_free(dx_t *e) {
    // free accepts null, so a partly filled entry is fine, and clearing the pointers afterwards
    // makes a second call harmless.
    free((void *) e->ident_enc);
    free((void *) e->ident);
    free((void *) e->notes_enc);
    free((void *) e->notes);
    free((void *) e->params);
    e->ident_enc = e->ident = e->notes_enc = e->notes = e->params = nullptr;
}

void dx_free_texts(dx_db_t *d) {
    // EiBi entries point into built-in tables and must not be freed; only the list array itself is
    // always from the heap.
    if (d->owns_texts)
        for (int i = 0; i < d->count; i++) dx_entry_free(&d->list[i]);
    free(d->list);
    d->list = nullptr;
    d->count = d->alloc = 0;
}

namespace {

// What one load carries from line to line: the number for error messages and the running hash over
// the accepted lines.
struct line_ctx_t {
    dx_db_t *d;
    int line_no;
    sha256_ctx_t sha;
};

void format_error(line_ctx_t &cx, const char *why, const char *line) {
    log_printf("DX ERROR: line=%d %s\n", cx.line_no, why);
    log_printf("DX ERROR: %s\n", line);
    cx.d->dx_format_errors++;
}

std::string tok_text(const char *line, const jsmntok_t &t) { return std::string(line + t.start, t.end - t.start); }

void trim_in_place(char *s) {
    size_t a = 0, b = strlen(s);
    while (a < b && isspace((unsigned char) s[a])) a++;
    while (b > a && isspace((unsigned char) s[b - 1])) b--;
    // The text moves to the front instead of the pointer moving, so the caller can still free the
    // same pointer.
    memmove(s, s + a, b - a);
    s[b - a] = 0;
}

// Plain text from a file's (encoded) text; its encoded form from the plain one. The trim
// comes after the decoding: an encoded blank at an end ("%20") would otherwise be saved
// as a plain one and trimmed on the next load.
void set_texts(const std::string &raw, bool trim, const char **plain, const char **enc, bool null_when_empty) {
    // Both results are heap strings that dx_entry_free releases later. The encoded form is made
    // from the decoded and trimmed copy, so the two agree.
    char *p = strdup(raw.c_str());
    str_decode_inplace(p);
    if (trim) trim_in_place(p);
    *plain = p;
    *enc = (null_when_empty && !*p) ? nullptr : str_encode(p);
}

bool int_of(const char *line, const jsmntok_t &t, int *v) {
    if (t.type != JSMN_PRIMITIVE) return false;
    std::string s = tok_text(line, t);
    char *end;
    long x = strtol(s.c_str(), &end, 10);
    // strtol takes no digits from a text such as ".5", which strtod then reads and the cast cuts
    // to 0. On this path the 2e9 bound keeps the result within int, so ".3e10" is refused. On
    // failure *v stays as it was.
    if (end == s.c_str()) {
        double f = strtod(s.c_str(), &end);
        if (end == s.c_str() || !std::isfinite(f) || fabs(f) > 2e9) return false;
        x = (long) f;
    }
    *v = (int) x;
    return true;
}

// One label line; true when it was accepted into the list.
bool read_line(line_ctx_t &cx, char *line) {
    dx_db_t *d = cx.d;
    // The array, its four fixed fields and the options object take 6 tokens, which leaves 25: room
    // for 12 options with plain values. More makes the parser return JSMN_ERROR_NOMEM and the line
    // is refused.
    jsmntok_t tok[31];
    jsmn_parser p;
    jsmn_init(&p);
    size_t len = strlen(line);
    int n = jsmn_parse(&p, line, len, tok, 31);
    if (n == JSMN_ERROR_NOMEM) {
        format_error(cx, "too many JSON tokens", line);
        return false;
    }
    if (n < 0) {
        const char *why = n == JSMN_ERROR_INVAL ? "invalid character inside JSON string"
                          : n == JSMN_ERROR_PART ? "the string is not a full JSON packet, more bytes expected"
                                                 : "(unknown error)";
        log_printf("DX ERROR: line=%d position=%d token=%d %s\n", cx.line_no, (int) p.pos, (int) p.toknext, why);
        log_printf("DX ERROR: %s\n", line);
        log_printf("DX ERROR: %*s JSON error position\n", (int) p.pos + 1, "^");
        d->json_parse_errors++;
        return false;
    }
    if (n < 1 || tok[0].type != JSMN_ARRAY) return format_error(cx, "enclosing array missing", line), false;
    double freq = 0;
    bool freq_ok = false;
    if (n >= 2 && tok[1].type == JSMN_PRIMITIVE) {
        std::string s = tok_text(line, tok[1]);
        char *end;
        freq = strtod(s.c_str(), &end);
        // The whole token has to be a number: "7100x" stops strtod early and is refused.
        freq_ok = end != s.c_str() && *end == '\0' && std::isfinite(freq);
    }
    if (!freq_ok) return format_error(cx, "expected frequency number (1st parameter)", line), false;
    // Equal frequencies pass. After a refusal the mark drops to 0 so that one stray value does not
    // reject all that follows: of 7000, 6000, 6500 only 6000 is lost, and 6500 becomes the new
    // mark.
    if (freq < d->last_freq) {
        d->last_freq = 0;
        return format_error(cx, "frequency sort error", line), false;
    }
    d->last_freq = freq;
    if (n < 3 || tok[2].type != JSMN_STRING) return format_error(cx, "expected mode string (2nd parameter)", line), false;
    if (n < 4 || tok[3].type != JSMN_STRING) return format_error(cx, "expected ident string (3rd parameter)", line), false;
    if (n < 5 || tok[4].type != JSMN_STRING) return format_error(cx, "expected notes string (4th parameter)", line), false;

    dx_t e;
    // Zero in lo, hi, offset and sig_bw means "not given" to the table builder and the writer, so
    // the entry has to start cleared.
    memset((void *) &e, 0, sizeof(e));
    e.freq = freq;
    e.end = 2400;
    int mode = rx_mode_from_name(tok_text(line, tok[2]).c_str());
    u4_t dow = DX_DOW_BASE, type = 0;
    int begin = 0, end = 2400;
    std::string params;
    bool have_params = false;

    if (n >= 6) {
        if (tok[5].type != JSMN_OBJECT) return format_error(cx, "expected options array", line), false;
        // jsmn gives an object's size as its number of keys, and each key token is followed by its
        // value; hence the step of 2 from token 6.
        int members = tok[5].size;
        int i = 6;
        for (int m = 0; m < members && i + 1 < n; m++, i += 2) {
            const jsmntok_t &k = tok[i], &v = tok[i + 1];
            if (k.type != JSMN_STRING) return format_error(cx, "expected options key", line), false;
            std::string key = tok_text(line, k);
            // iv stays 0 when the value is not a number. For lo, hi, o and s that equals leaving
            // the option out, and d0 then falls back to DX_DOW_BASE.
            int iv = 0;
            bool num = int_of(line, v, &iv);
            if (key == "lo") e.lo = iv;
            else if (key == "hi") e.hi = iv;
            else if (key == "o") e.offset = iv;
            else if (key == "s") e.sig_bw = iv;
            else if (key == "d0") dow = num && iv != 0 ? (u4_t) iv & DX_DOW_BASE : DX_DOW_BASE;
            else if (key == "b0") begin = iv;
            else if (key == "e0") end = iv;
            else if (key == "p") {
                if (v.type == JSMN_STRING) {
                    params = tok_text(line, v);
                    have_params = true;
                }
            } else if (key == "PB") {
            } else {
                // Remaining keys are type flags, by name or as T0 to T31. A flag counts only with
                // a nonzero value, and of several the last one wins. An unknown key is logged, but
                // the label is still accepted.
                static const struct {
                    const char *k;
                    int t;
                } types[] = {{"WL", 1}, {"SB", 2}, {"DG", 3}, {"NoN", 4}, {"SE", 4}, {"XX", 5}, {"MK", DX_MASKED}};
                int t = -1;
                for (auto &x : types)
                    if (key == x.k) t = x.t;
                int tn;
                char c;
                // The trailing %c catches extra characters: "T5" converts one item and is taken,
                // "T5x" converts two and is not.
                if (t < 0 && sscanf(key.c_str(), "T%d%c", &tn, &c) == 1 && tn >= 0 && tn <= 31) t = tn;
                if (t < 0) {
                    std::string ident = tok_text(line, tok[3]);
                    log_printf("%.2f \"%s\": unknown dx flag \"%s\"\n", freq, ident.c_str(), key.c_str());
                } else if (num && iv != 0) {
                    type = (u4_t) t;
                }
            }
            // A member whose value is a container: skip its inner tokens.
            if (v.type == JSMN_OBJECT || v.type == JSMN_ARRAY) {
                // Tokens are ordered by start, so those starting before v.end lie inside the
                // container. For the value [1,2] skip becomes 2, and the loop's own step of 2 then
                // lands on the next key.
                int skip = 0, j = i + 2;
                while (j < n && tok[j].start < v.end) j++, skip++;
                i += skip;
            }
        }
    }
    e.begin = (u2_t) begin;
    e.end = (u2_t) end;
    e.flags = dx_mode_flags(mode < 0 ? 0 : mode) | (type << DX_TYPE_SFT) | (dow << DX_DOW_SFT);
    // Texts are allocated only after the last refusal above, so a refused line leaves nothing to
    // free. An empty ident keeps an empty encoded form, while empty notes get a null one.
    set_texts(tok_text(line, tok[3]), true, &e.ident, &e.ident_enc, false);
    set_texts(tok_text(line, tok[4]), false, &e.notes, &e.notes_enc, true);
    e.params = have_params ? strdup(params.c_str()) : nullptr;

    if (d->count >= d->alloc) {
        d->alloc += DX_GROW;
        d->list = (dx_t *) realloc(d->list, sizeof(dx_t) * d->alloc);
        if (!d->list) panic("dx list");
    }
    // The struct copy hands its text pointers to the list, which frees them through dx_free_texts.
    d->list[d->count++] = e;
    // Only accepted lines enter the hash, without their line end and separating comma; editing a
    // comment line leaves the checksum alone.
    sha256_update(&cx.sha, line, len);
    return true;
}

}  // namespace

void dx_reload_text(int db, const char *text, size_t len) {
    lock_once();
    lock_guard_t g(&dx_lock);
    dx_db_t *d = &dx_dbs[db];
    // Only the stored list may be loaded again; for another database a list already present trips
    // the check.
    if (db != DB_STORED && d->list) check(!d->list);
    // Has to come before owns_texts is set, because the old flag decides whether the old texts may
    // be freed. It also resets count and alloc, so read_line grows a fresh list.
    dx_free_texts(d);
    d->db = db;
    d->owns_texts = true;
    d->lines = d->json_parse_errors = d->dx_format_errors = 0;
    d->last_freq = 0;
    d->spare_in_use = false;
    d->tcount_valid = false;
    d->file_size = (int) len;

    line_ctx_t cx;
    cx.d = d;
    cx.line_no = 0;
    sha256_init(&cx.sha);
    std::string line;
    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        const char *nl = (const char *) memchr(text + pos, '\n', len - pos);
        // A last line without a newline runs to the end of the text.
        size_t e = nl ? (size_t) (nl - text) : len;
        line.assign(text + pos, e - pos);
        pos = e + 1;
        cx.line_no++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first line is the list's opening "{"dx":[": a file of bare label lines has none,
        // and its first label is read like the others.
        if (first) {
            first = false;
            size_t a = line.find_first_not_of(" \t");
            if (a != std::string::npos && line.compare(a, 1, "{") == 0) continue;
        }
        // Labels are separated by a comma at the line end; without it each line is a JSON array
        // that read_line can parse alone.
        if (!line.empty() && line.back() == ',') line.pop_back();
        if (line.compare(0, 2, "//") == 0) continue;
        if (line == "]}") break;
        d->lines++;
        read_line(cx, line.data());
    }
    u1_t digest[SHA256_BLOCK_SIZE];
    sha256_final(&cx.sha, digest);
    // Four bytes of the digest give 8 hex digits, which with the terminator fill the 9 bytes
    // dx_file_status copies.
    snprintf(d->cksum, sizeof(d->cksum), "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);

    std::string msg = "DX: " + std::to_string(d->count) + " label entries";
    if (d->json_parse_errors)
        msg += ", " + std::to_string(d->json_parse_errors) + " JSON parse error" + (d->json_parse_errors == 1 ? "" : "s");
    if (d->dx_format_errors)
        msg += ", " + std::to_string(d->dx_format_errors) + " label format error" + (d->dx_format_errors == 1 ? "" : "s");
    log_printf("%s\n", msg.c_str());
    log_printf("DX: file = %d,%s,%d\n", d->count, d->cksum, d->file_size);
    // Only the stored list is sorted here; another one keeps its file order and just gets its
    // entries numbered.
    dx_resort(db, db == DB_STORED, d->count);
}

bool _dx_reload_file(int db) {
    cfg_t *c = db == DB_STORED ? dx : dxcomm;
    std::string path = board_path(c->filename ? c->filename
                                              : db == DB_STORED ? "/root/config/dx.json" : "/root/config/dx_community.json");
    std::string text;
    if (!norva_file_read_all(path, text)) {
        // A missing file is an ordinary case and returns false, but one that exists and cannot be
        // read stops the program rather than pass for an empty list.
        if (access(path.c_str(), F_OK) == 0) sys_panic("_dx_reload_file fopen");
        return false;
    }
    log_printf("DX: reading %s\n", c->filename ? c->filename : path.c_str());
    dx_reload_text(db, text.data(), text.size());
    return true;
}

void dx_resort(int db, bool resort, int new_count) {
    lock_once();
    lock_guard_t g(&dx_lock);
    dx_db_t *d = &dx_dbs[db];
    // The caller may have changed the number of entries; the sort, the numbering and the masked
    // table below all rely on this count. The sort is stable, so labels on one frequency keep
    // their order, and idx always matches the position afterwards.
    d->count = new_count;
    if (db == DB_STORED && resort)
        std::stable_sort(d->list, d->list + d->count, [](const dx_t &a, const dx_t &b) { return a.freq < b.freq; });
    for (int i = 0; i < d->count; i++) d->list[i].idx = i;
    d->tcount_valid = false;
    if (db == DB_STORED) {
        // Goes before the table is rebuilt, because dx_masked_update reads freq_offset.
        freq_offset_update();
        dx_masked_update(nullptr, 0);
    }
}

void dx_masked_update(const dx_t *list, int count) {
    lock_once();
    lock_guard_t g(&dx_lock);
    // A null list stands for the stored database, which is how the callers here ask for a plain
    // rebuild.
    if (!list) {
        list = dx_dbs[DB_STORED].list;
        count = dx_dbs[DB_STORED].count;
    }
    int n = 0;
    for (int i = 0; i < count; i++)
        if (dx_type(list[i].flags) == DX_MASKED) n++;
    // Sized for all masked labels; those outside the receiver's range are skipped below, so k may
    // end smaller than n. With no masked label t stays null and the loop writes nothing.
    int *t = n ? (int *) malloc(sizeof(int) * 2 * n) : nullptr;
    int k = 0;
    for (int i = 0; i < count; i++) {
        const dx_t &e = list[i];
        if (dx_type(e.flags) != DX_MASKED) continue;
        if (e.freq < freq_offset || e.freq > freq_offmax_kHz) continue;
        int w, c;
        dx_mode_passband(dx_mode(e.flags), &w, &c);
        // kHz to Hz above the range's bottom. With freq_offset 7000, a label at 7100.5 gives dd
        // 100500; for a mode of {1200, 1500} without lo and hi the pair becomes 100800 and 103200.
        // An edge of 0 counts as not given.
        int dd = (int) lround((e.freq - freq_offset) * 1000);
        // Given edges are relative to the carrier; the mode's centre places only the default.
        t[k * 2] = dd + (e.lo ? e.lo : c - w);
        t[k * 2 + 1] = dd + (e.hi ? e.hi : c + w);
        k++;
    }
    // The table before the current one is not in use any more: a reader holds a table for
    // one frame, and edits are seconds apart.
    int next = masked_cur.load() ^ 1;
    free(masked_tabs[next].lo_hi);
    masked_tabs[next].lo_hi = t;
    masked_tabs[next].n = k;
    // Published only after pointer and count are filled in, so a reader that sees the new index
    // finds a finished table.
    masked_cur.store(next);
    masked_version++;
    dx_list_changes++;
}

stream_masked_t stream_masked_list() {
    // The index is read once, so that pointer and count come from the same table even if a swap
    // happens in between.
    int cur = masked_cur.load();
    return {masked_tabs[cur].lo_hi, masked_tabs[cur].n, masked_version.load()};
}

// Writes the layout dx_reload_text reads: an opening line, one label per line and a closing "]}".
// Options at their default are left out, since reading puts the default back.
std::string dx_list_text(const dx_db_t *d, bool convert) {
    std::string s = "{\"dx\":[\n";
    char buf[512];
    for (int i = 0; i < d->count; i++) {
        const dx_t &e = d->list[i];
        double f = e.freq;
        // Conversion adds the offset only to labels up to 32000: with an offset of 100000, 7100
        // becomes 107100, while a label already at 107100 stays.
        if (convert && f <= 32000) {
            double nf = f + freq_offset;
            log_printf("DX CONVERT: %.2f => %.2f %s\n", f, nf, e.ident ? e.ident : "");
            f = nf;
        }
        std::string mode = rx_mode_name(dx_mode(e.flags)) ? rx_mode_name(dx_mode(e.flags)) : "am";
        for (char &c : mode) c = (char) toupper((unsigned char) c);
        // The decoder works in place, so it gets copies and the list's own texts stay encoded.
        char *ident = strdup(e.ident_enc ? e.ident_enc : "");
        char *notes = strdup(e.notes_enc ? e.notes_enc : "");
        str_decode_selective(ident);
        str_decode_selective(notes);
        // buf takes only short, formatted parts; ident and notes are appended to the string
        // directly, so their length is not limited by it.
        snprintf(buf, sizeof(buf), "[%.2f, \"%s\", \"", f, mode.c_str());
        s += buf;
        s += ident;
        s += "\", \"";
        s += notes;
        s += "\"";
        free(ident);
        free(notes);

        std::string opt;
        auto add = [&](const std::string &m) {
            if (!opt.empty()) opt += ", ";
            opt += m;
        };
        int type = dx_type(e.flags);
        // Types are always written by number: a label read with "WL" is saved as "T1".
        if (type) snprintf(buf, sizeof(buf), "\"T%d\":1", type), add(buf);
        if (e.lo) snprintf(buf, sizeof(buf), "\"lo\":%d", e.lo), add(buf);
        if (e.hi) snprintf(buf, sizeof(buf), "\"hi\":%d", e.hi), add(buf);
        if (e.offset) snprintf(buf, sizeof(buf), "\"o\":%d", e.offset), add(buf);
        if (e.sig_bw) snprintf(buf, sizeof(buf), "\"s\":%d", e.sig_bw), add(buf);
        u4_t dow = (e.flags & DX_DOW) >> DX_DOW_SFT;
        // Both left-out values read back as DX_DOW_BASE.
        if (dow != 0 && dow != DX_DOW_BASE) snprintf(buf, sizeof(buf), "\"d0\":%u", dow), add(buf);
        // Times 0 to 2400 and 0 to 0 are both left out, so the second reads back as 0 to 2400. Any
        // other pair is written whole, such as "b0":600, "e0":1800.
        if (!((e.begin == 0 && e.end == 2400) || (e.begin == 0 && e.end == 0)))
            snprintf(buf, sizeof(buf), "\"b0\":%d, \"e0\":%d", e.begin, e.end), add(buf);
        if (e.params) add(std::string("\"p\":\"") + e.params + "\"");
        if (!opt.empty()) s += ", {" + opt + "}";
        s += "]";
        if (i + 1 < d->count) s += ",";
        s += "\n";
    }
    s += "]}";
    return s;
}

void dx_save_as_json(int db, bool convert) {
    lock_once();
    lock_guard_t g(&dx_lock);
    dx_db_t *d = &dx_dbs[db];
    // The file written is the stored list's, so saving another database would overwrite it with
    // the wrong labels.
    if (d->db != DB_STORED) check(d->db == DB_STORED);
    if (convert && freq_offset == 0) {
        log_printf("dx_save_as_json: DX_LABEL_FOFF_CONVERT requested, but freq offset is zero. Ignored!\n");
        convert = false;
    }
    std::string text = dx_list_text(d, convert);
    if (!dx->filename) cfg_init(dx, CFG_SAVE_NO_REPARSE);
    // The database owns this buffer: it outlives the save and is released by the next one.
    free(d->json_buf);
    d->json_buf = strdup(text.c_str());
    cfg_save_json(dx, d->json_buf);
    d->file_size = (int) text.size() + 1;
}

bool dx_json_parses(const char *text, size_t len) {
    jsmn_parser p;
    jsmn_init(&p);
    // Without a token array jsmn only counts, which gives the size for the second parse. Errors
    // and text without any token end here.
    int n = jsmn_parse(&p, text, len, nullptr, 0);
    if (n < 1) return false;
    // Only a parse into tokens checks that every bracket closes what it should.
    std::vector<jsmntok_t> tok(n);
    jsmn_init(&p);
    if (jsmn_parse(&p, text, len, tok.data(), (unsigned) n) != n) return false;
    // The parser takes any bare word: a number must be one a browser reads ("nan", "inf"
    // or 1e999 would break every listener's label parse).
    for (const jsmntok_t &t : tok) {
        if (t.type != JSMN_PRIMITIVE) continue;
        std::string w(text + t.start, (size_t) (t.end - t.start));
        if (w == "true" || w == "false" || w == "null") continue;
        char *end;
        double v = strtod(w.c_str(), &end);
        // The first character test refuses forms strtod accepts but JSON does not, such as "+5"
        // and ".5"; the test of *end refuses trailing characters.
        if (end == w.c_str() || *end || !std::isfinite(v) || !(isdigit((unsigned char) w[0]) || w[0] == '-'))
            return false;
    }
    return true;
}

// Checks a text the way the loader will read it, line by line: the opening line, then lines that
// are valid JSON each on their own, then "]}". A list cut off before its closing line fails, and
// so does an empty text.
bool dx_text_is_label_list(const char *text, size_t len) {
    size_t pos = 0;
    bool first = true, closed = false;
    std::string line;
    while (pos < len) {
        const char *nl = (const char *) memchr(text + pos, '\n', len - pos);
        size_t e = nl ? (size_t) (nl - text) : len;
        line.assign(text + pos, e - pos);
        pos = e + 1;
        if (first) {
            if (line.compare(0, 7, "{\"dx\":[") != 0) return false;
            first = false;
            continue;
        }
        if (!line.empty() && line.back() == ',') line.pop_back();
        if (line.compare(0, 2, "//") == 0 || line.empty()) continue;
        if (line == "]}") {
            closed = true;
            break;
        }
        if (!dx_json_parses(line.data(), line.size())) return false;
    }
    return !first && closed;
}

void dx_eibi_init() {
    lock_once();
    lock_guard_t g(&dx_lock);
    dx_db_t *d = &dx_dbs[DB_EiBi];
    // The table is built once; later calls find the list and return.
    if (d->list) return;
    d->db = DB_EiBi;
    // ident and notes below point into built-in tables and a literal, so dx_free_texts must not
    // free them.
    d->owns_texts = false;
    d->count = d->alloc = dx_eibi_n;
    // At least one element is requested, as calloc of zero may return null and the list would then
    // look unbuilt.
    d->list = (dx_t *) calloc(d->count ? d->count : 1, sizeof(dx_t));
    for (int i = 0; i < d->count; i++) {
        const dx_eibi_row_t &r = dx_eibi_rows[i];
        dx_t &e = d->list[i];
        e.freq = r.freq;
        e.begin = r.begin;
        e.end = r.end;
        e.flags = r.flags;
        e.eibi_str = r.str;
        memcpy(e.country, r.country, 4);
        memcpy(e.language, r.language, 4);
        memcpy(e.target, r.target, 4);
        e.idx = i;
        e.ident = dx_eibi_texts[r.str];
        e.ident_enc = dx_eibi_texts_enc(r.str);
        e.notes = "";
        // These three types bring their own passband edges; for others lo and hi stay 0, which
        // means the mode's default.
        switch (dx_type(r.flags)) {
            case 19: e.lo = 600, e.hi = 2650; break;
            case 20: e.lo = 300, e.hi = 2600; break;
            case 24: e.lo = 800, e.hi = 3000; break;
        }
    }
    log_printf("DX_UPD dx_eibi_init: %d/%d EiBi entries\n", d->count, dx_eibi_n);
}

// Exists for its side effect: initialising it at program start registers dx_db_init to run when
// the configuration is loaded.
static const bool dx_hooked = (cfg_hook_add(CFG_HOOK_LOADED, dx_db_init), true);

void dx_db_init() {
    lock_once();
    for (int i = 0; i < DX_N_DB; i++) dx_dbs[i].db = i;
    // All slots start on the stored database.
    for (dx_db_t *&p : dx_cur_db) p = &dx_dbs[DB_STORED];
    cfg_init(dxcfg, CFG_LOAD_ONLY | CFG_SAVE_NO_REPARSE);
    // Comes before the reload, which takes its path from dx->filename.
    cfg_init(dx, CFG_SAVE_NO_REPARSE);
    if (_dx_reload_file(DB_STORED)) {
        cfg_init(dxcomm, CFG_SAVE_NO_REPARSE);
        // The community list is tried only after the stored one was read, and it needs both a
        // readable file and its own configuration.
        bool comm = access(board_path(dxcomm->filename).c_str(), R_OK) == 0;
        if (comm && cfg_init(dxcomm_cfg, CFG_LOAD_ONLY | CFG_SAVE_NO_REPARSE)) _dx_reload_file(DB_COMMUNITY);
    } else {
        log_printf("DX: no %s, the stored list is empty\n", dx->filename);
        // The reload would have rebuilt the masked table through dx_resort; without a file that
        // has to happen here.
        dx_masked_update(nullptr, 0);
    }
}

void dx_file_status(int *count, char *cksum9, int *size) {
    lock_once();
    lock_guard_t g(&dx_lock);
    const dx_db_t *d = &dx_dbs[DB_STORED];
    *count = d->count;
    // cksum9 needs room for 8 digits and the terminator. Before any load the checksum is empty and
    // "0" is reported.
    snprintf(cksum9, 9, "%s", d->cksum[0] ? d->cksum : "0");
    *size = d->file_size;
}

void dx_community_status_send(bool now) {
    // Kept between calls: a call with now set stamps the time, later ones repeat it, and until the
    // first stamp the text is "never".
    static time_t last;
    if (now) last = utc_time();
    bool on = cfg_bool(adm, "dx_comm_auto_download") == 1;
    char when[64] = "never";
    if (last) {
        struct tm tm;
        gmtime_r(&last, &tm);
        strftime(when, sizeof(when), "%a %b %d %H:%M:%S %Y UTC", &tm);
    }
    for (conn_t &c : conns) {
        // Only listeners' sound connections get the message, so one with several streams is not
        // told once per stream.
        if (!c.valid || c.type != STREAM_SOUND || c.internal_conn) continue;
        if (on) send_msg_encoded(&c, "MSG", "last_community_download", "Downloads enabled. Last checked: %s", when);
        else send_msg_encoded(&c, "MSG", "last_community_download", "Downloads disabled.");
    }
}

// A new frequency offset moves the masked ranges (they are kept from the range's bottom).
void dx_offset_changed() { dx_masked_update(nullptr, 0); }
