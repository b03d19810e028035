// The browser's label commands: window and step lists, the administrator list, searches,
// the label editor and the listener's filter.
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/dx/dx.h"
#include "rx/dx/dx_match.h"
#include "rx/rx_cfg.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "support/board.h"
#include "support/log.h"
#include "support/str.h"

namespace {

// Default behind dx_time_now. header() compares the hook with this function's address to tell the
// real clock from a replaced one.
time_t clock_now() { return time(nullptr); }

// EiBi types start at 16, so types 16 to 27 map to the twelve counters 0 to 11 that header()
// reports.
constexpr int EIBI_TYPE0 = 16, EIBI_N_TYPES = 12;

// Set when a slot changes list and cleared by the next label that the thinning in dx_marker_window
// keeps. One flag serves all slots, so touch it only with dx_lock held.
bool first_window;

void send_default(conn_t *c, const std::string &s) { send_msg(c, false, "%s", s.c_str()); }
void send_text(conn_t *c, const std::string &s) { dx_send_hook(c, s); }

bool is_admin_stream(const conn_t *c) { return c && (c->type == STREAM_ADMIN || c->type == STREAM_MFG); }

// Gives an index that is valid for dx_cur_db whatever the connection: a null one, an admin stream
// or a channel outside 0 to 15 all share the last slot, 16.
int slot_of(const conn_t *c) {
    if (!c || is_admin_stream(c)) return DX_SLOT_ADMIN;
    return c->rx_channel >= 0 && c->rx_channel < DX_SLOT_ADMIN ? c->rx_channel : DX_SLOT_ADMIN;
}

const char *db_name(int db) { return db == DB_STORED ? "stored" : db == DB_EiBi ? "EiBi" : "community"; }

// Points the slot at a list; the caller holds dx_lock. An unknown number from a client falls back
// to the stored list, and a slot not used before starts there. Nothing is redone when the slot
// already has that list; on a real change the type counts are marked stale so that header()
// recounts them.
void select_db(int slot, int db) {
    if (db < 0 || db >= DX_N_DB) db = DB_STORED;
    if (!dx_cur_db[slot]) dx_cur_db[slot] = &dx_dbs[DB_STORED];
    if (dx_cur_db[slot] == &dx_dbs[db]) return;
    if (db == DB_EiBi) dx_eibi_init();
    dx_cur_db[slot] = &dx_dbs[db];
    dx_dbs[db].tcount_valid = false;
    first_window = true;
    if (dx_print & 0x80) log_printf("DX_MKR: db SWITCHED to %s\n", db_name(db));
}

// The position a label is searched and shown by, in kHz: the carrier plus the offset, which is in
// Hz. A carrier of 7000 with an offset of 1500 gives 7001.5.
double key_of(const dx_t &e) { return e.freq + e.offset / 1000.0; }

// The list header; false (and the short form in *out) for an empty stored or community list.
bool header(std::string &out, dx_db_t *d, int t, conn_t *c) {
    // The short form is a complete array, so the caller must return it as it is and add nothing.
    // The administrator list passes t 0 and gets the full header even when the list is empty.
    if (d->db != DB_EiBi && d->count == 0 && t != 0) {
        out = "[{\"t\":4}]";
        return false;
    }
    struct timeval tv;
    time_t now = dx_time_now();
    int ms = 0;
    // With the real clock, seconds and milliseconds are taken from one reading so that they belong
    // together. A replaced clock keeps its own seconds and reports 0 milliseconds.
    if (dx_time_now == clock_now && gettimeofday(&tv, nullptr) == 0) now = tv.tv_sec, ms = (int) (tv.tv_usec / 1000);
    // Bit 0 tells the browser that the ident pattern failed to compile, bit 1 the notes pattern; 3
    // means both.
    int ferr = c ? ((c->dx_err_preg_ident ? 1 : 0) | (c->dx_err_preg_notes ? 2 : 0)) : 0;
    strf_append(out, "[{\"t\":%d,\"n\":%d,\"s\":%ld,\"m\":%d,\"f\":%d,\"pe\":%d,\"fe\":%d", t, d->count, (long) now, ms, ferr,
           d->json_parse_errors, d->dx_format_errors);
    if (d->db == DB_EiBi) {
        // Counted from the list in use: the browser's type menu shows them beside each type.
        int ec[EIBI_N_TYPES] = {};
        for (int i = 0; i < d->count; i++) {
            int ty = dx_type(d->list[i].flags) - EIBI_TYPE0;
            // Types outside the twelve are left uncounted; without the range test they would index
            // past the array.
            if (ty >= 0 && ty < EIBI_N_TYPES) ec[ty]++;
        }
        out += ",\"ec\":[";
        for (int i = 0; i < EIBI_N_TYPES; i++) strf_append(out, "%s%d", i ? "," : "", ec[i]);
    } else {
        // The counts are kept between requests. A change of list in select_db or an edit in
        // dx_upd_locked clears the flag, and the next header pays for one pass over the list.
        if (!d->tcount_valid) {
            memset(d->tcount, 0, sizeof(d->tcount));
            for (int i = 0; i < d->count; i++) {
                int ty = dx_type(d->list[i].flags);
                if (ty < DX_N_TYPES) d->tcount[ty]++;
            }
            d->tcount_valid = true;
        }
        out += ",\"tc\":[";
        for (int i = 0; i < DX_N_TYPES; i++) strf_append(out, "%s%d", i ? "," : "", d->tcount[i]);
    }
    // Closes the counts and the header object but leaves the outer array open: callers append
    // entries, each with a leading comma, and then the last bracket.
    out += "]}";
    return true;
}

// Empty times and day masks are repaired where they are read.
void repair(dx_t &e, const char *tag) {
    // With both times 0 the interval would be empty and on_air() could never accept the label. An
    // end of 2400 covers the whole day, since the end is exclusive and the latest time is 2359.
    // The entry itself is changed, so the caller must hold dx_lock.
    if (e.begin == 0 && e.end == 0) {
        e.end = 2400;
        if (dx_print & 0x40) log_printf("%s why is b=e=0? idx=%d f=%.2f\n", tag, e.idx, e.freq);
    }
    // Without a day bit the label would be off the air on every day, so an empty mask is read as
    // all seven.
    if (!(e.flags & DX_DOW)) {
        e.flags |= DX_DOW;
        if (dx_print & 0x40) log_printf("%s why is dow=0? idx=%d f=%.2f\n", tag, e.idx, e.freq);
    }
}

// One moment in UTC, with the two days as single bits placed as in the flags of an entry, so that
// on_air() can test them with a plain AND.
struct tod_t {
    u4_t today, yesterday;
    int hhmm;
};
tod_t tod_now() {
    time_t t = dx_time_now();
    struct tm tm;
    gmtime_r(&t, &tm);
    // tm_wday counts from Sunday as 0, while the flags run downwards from Monday: Monday (1) gives
    // bit 15, Saturday (6) bit 10, and Sunday needs its own case to land on bit 9.
    auto bit = [](int wday) { return 1u << (wday == 0 ? DX_DOW_SFT : DX_DOW_SFT + 7 - wday); };
    // Adding 6 modulo 7 steps back one day without going negative: Sunday 0 becomes Saturday 6.
    // The time 14:05 becomes 1405.
    return {bit(tm.tm_wday), bit((tm.tm_wday + 6) % 7), tm.tm_hour * 100 + tm.tm_min};
}

// Tests day and time together, with the begin included and the end excluded. Expects an entry that
// repair() has already been through.
bool on_air(const dx_t &e, const tod_t &now) {
    bool wraps = e.end < e.begin;
    // A broadcast over midnight belongs to the day it began. For 2200 to 0200, at 2300 today's bit
    // counts, but at 0100 the label is on the air only if yesterday's bit is set.
    u4_t day = (!wraps || now.hhmm >= e.begin) ? now.today : now.yesterday;
    if (!(e.flags & day)) return false;
    if (!wraps) return e.begin <= now.hhmm && now.hhmm < e.end;
    return now.hhmm >= e.begin || now.hhmm < e.end;
}

// Both texts must match when both are set; an empty one puts no condition on the label. Without a
// connection, or with no text set, every label passes. The pattern mode wins over the wildcard
// mode, and plain substring search is what remains.
bool filter_pass(const conn_t *c, const dx_t &e) {
    if (!c) return true;
    bool has_i = c->dx_filter_ident && *c->dx_filter_ident, has_n = c->dx_filter_notes && *c->dx_filter_notes;
    if (!has_i && !has_n) return true;
    const char *ident = e.ident ? e.ident : "", *notes = e.notes ? e.notes : "";
    bool cs = c->dx_filter_case;
    if (c->dx_filter_grep) {
        // A pattern that did not compile is skipped rather than treated as a mismatch, so the list
        // stays visible while the header's "f" field reports the error.
        if (c->dx_has_preg_ident && has_i && !dx_pattern_match(c->dx_preg_ident, ident)) return false;
        if (c->dx_has_preg_notes && has_n && !dx_pattern_match(c->dx_preg_notes, notes)) return false;
        return true;
    }
    if (c->dx_filter_wild) {
        // The wildcard matcher takes the inverse of the case flag, whereas dx_contains below takes
        // the flag itself.
        if (has_i && !dx_wild_match(c->dx_filter_ident, ident, !cs)) return false;
        if (has_n && !dx_wild_match(c->dx_filter_notes, notes, !cs)) return false;
        return true;
    }
    if (has_i && !dx_contains(ident, c->dx_filter_ident, cs)) return false;
    if (has_n && !dx_contains(notes, c->dx_filter_notes, cs)) return false;
    return true;
}

// Appends one entry; the leading comma relies on the header object standing before it. "f" already
// includes the offset, and the flags are passed separately because they may carry the off-air
// mark. The texts go in without further escaping, so they must be in their encoded form. Notes and
// parameters are left out when null.
void entry_json(std::string &out, const dx_t &e, u4_t flags) {
    strf_append(out, ",{\"g\":%d,\"f\":%.3f,\"lo\":%d,\"hi\":%d,\"o\":%d,\"s\":%d,\"fl\":%u,\"b\":%d,\"e\":%d,\"c\":\"%.3s\","
                "\"l\":\"%.3s\",\"t\":\"%.3s\",\"i\":\"%s\"",
           e.idx, key_of(e), e.lo, e.hi, e.offset, e.sig_bw, flags, e.begin, e.end, e.country, e.language, e.target,
           e.ident_enc ? e.ident_enc : "");
    if (e.notes_enc) out += ",\"n\":\"" + std::string(e.notes_enc) + "\"";
    if (e.params) out += ",\"p\":\"" + std::string(e.params) + "\"";
    out += "}";
}

// Whether an entry passes the mask, day/time and filter tests; *flags gets the off-air mark.
bool passes(const dx_db_t *d, dx_t &e, const tod_t &now, u4_t eibi_mask, int filter_tod, const conn_t *c,
            u4_t *flags) {
    if (d->db == DB_EiBi) {
        int ty = dx_type(e.flags);
        // The mask's bit 0 stands for type 16, so type 18 needs bit 2. Types below 16 are rejected
        // first, as the shift would otherwise be negative.
        if (ty < 16 || !(eibi_mask & (1u << (ty - 16)))) return false;
    }
    // Has to come before the flags are copied and the time is tested, since both use the repaired
    // values.
    repair(e, "$DX_MKRS");
    *flags = e.flags;
    // The mark goes only into the caller's copy of the flags, never into the list. Labels off the
    // air are dropped only if the listener asked for the time filter; otherwise they are sent with
    // the mark.
    if (!on_air(e, now)) {
        *flags |= DX_FLAG_OFF_AIR;
        if (filter_tod) return false;
    }
    return filter_pass(c, e);
}

// Percent-encodes the characters that would end a JSON string in a reply.
char *params_safe(const char *p) {
    std::string s;
    for (const char *q = p; *q; q++) {
        unsigned char ch = (unsigned char) *q;
        if (ch == '"' || ch == '\\' || ch < 0x20) {
            // Room for the percent sign, two hex digits and the terminator: a double quote becomes
            // %22.
            char b[4];
            snprintf(b, sizeof(b), "%%%02x", ch);
            s += b;
        } else {
            s += (char) ch;
        }
    }
    // A heap copy, which becomes the property of the entry it is stored in.
    return strdup(s.c_str());
}

// Removes the closing character that a text field carries. A %ms conversion fails on an empty
// field, so an empty text has to arrive as one character; chopping turns it back into an empty
// string. Null is passed through.
char *chop_last(char *s) {
    if (s && *s) s[strlen(s) - 1] = '\0';
    return s;
}

// Replaces the texts of an entry. The old ones are released first, so the entry must hold either
// its own heap texts or nulls. Ident and notes are decoded and then encoded again, which makes the
// stored encoding the server's own whatever the client sent. The three arguments are shortened in
// place but stay with the caller.
void upd_texts(dx_t &e, char *i, char *n, char *p) {
    dx_entry_free(&e);
    char *ident = strdup(chop_last(i) ? i : "");
    str_decode_inplace(ident);
    e.ident = ident;
    e.ident_enc = str_encode(ident);
    char *notes = strdup(chop_last(n) ? n : "");
    str_decode_inplace(notes);
    e.notes = notes;
    // Null rather than an empty string, because the replies use it to decide whether to write "n"
    // at all.
    e.notes_enc = *notes ? str_encode(notes) : nullptr;
    chop_last(p);
    // Parameters are kept encoded and never decoded here; only characters that would break a JSON
    // string are replaced.
    e.params = p && *p ? params_safe(p) : nullptr;
}

// Returns false if either file cannot be opened or a write falls short. A failed copy can leave a
// partial target behind.
bool copy_file(const std::string &from, const std::string &to) {
    FILE *a = fopen(from.c_str(), "rb");
    if (!a) return false;
    FILE *b = fopen(to.c_str(), "wb");
    if (!b) {
        fclose(a);
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), a)) > 0)
        if (fwrite(buf, 1, n, b) != n) ok = false;
    fclose(a);
    // Buffered data may reach the file only at this point, so a full disk can show up here
    // although each fwrite succeeded.
    if (fclose(b) != 0) ok = false;
    return ok;
}

// Replies are collected and sent once the list lock is released: a send waits for the web
// layer's lock, which the web server task may hold while it waits for ours (an upload).
void dx_upd_locked(conn_t *c, char *cmd, std::vector<std::string> &out) {
    int g = 0, lo = 0, hi = 0, o = 0, s = 0, b = 0, e = 0;
    unsigned fl = 0;
    double f = 0;
    char *ti = nullptr, *tn = nullptr, *tp = nullptr;
    // Twelve values are an add or a change, two (g and f) are enough for a removal. Each %ms stops
    // at white space, so spaces in the texts must arrive encoded; it also allocates its buffer, up
    // to 1024 characters plus the terminator.
    int n = sscanf(cmd, "SET DX_UPD g=%d f=%lf lo=%d hi=%d o=%d s=%d fl=%u b=%d e=%d i=%1024ms n=%1024ms p=%1024ms", &g,
                   &f, &lo, &hi, &o, &s, &fl, &b, &e, &ti, &tn, &tp);
    // Releases the scanned texts on every way out of the function. Those that sscanf did not reach
    // are still null, which free() accepts.
    struct frees_t {
        char **p[3];
        ~frees_t() {
            for (char **x : p) free(*x);
        }
    } fr{{&ti, &tn, &tp}};
    if (!c->auth_admin) {
        log_printf("DX_UPD NO ADMIN AUTH %s\n", c->remote_ip);
        return;
    }
    // A command that was only partly understood is refused before anything is changed.
    if (n != 2 && n != 12) {
        log_printf("DX_UPD n=%d ?\n", n);
        return;
    }
    // Every listener's label list would carry it, and no browser parses "nan".
    if (!std::isfinite(f)) {
        log_printf("DX_UPD f is not a number, refused\n");
        return;
    }
    int slot = slot_of(c);
    lock_guard_t lk(&dx_lock);
    if (!dx_cur_db[slot]) dx_cur_db[slot] = &dx_dbs[DB_STORED];
    dx_db_t *d = dx_cur_db[slot];
    // Indexes are meaningful only within one list. If the connection is looking at another list,
    // its g would hit an unrelated stored label.
    if (d->db != DB_STORED) {
        log_printf("#### DANGER: CMD_DX_UPD with dx_db->db != DB_STORED, IGNORED!!!\n");
        return;
    }
    // While an admin connection is open, edits from other streams are turned away; the browser is
    // told why and asked to fetch its labels again.
    if (!is_admin_stream(c) && rx_conn_count(CONN_COUNT_ADMIN, 0, nullptr) > 0) {
        out.push_back("MSG no_admin_conns=1");
        out.push_back("MSG request_dx_update");
        return;
    }
    if (dx_print & 0x08)
        log_printf("DX_UPD g=%d f=%.2f n=%d count=%d\n", g, f, n, d->count);
    // An index of -9 asks for the conversion by the frequency offset instead of an edit. The list
    // file is copied before the save overwrites it, and the restart comes last.
    if (g == -9) {
        if (freq_offset == 0) {
            log_printf("DX_LABEL_FOFF_CONVERT requested, but freq offset is zero. Ignored!\n");
            return;
        }
        copy_file(board_path("/root/config/dx.json"), board_path("/root/config/dx.pre_convert.json"));
        dx_save_as_json(DB_STORED, true);
        dx_restart();
        return;
    }
    bool resort = false;
    if (g == -1 && n == 12) {
        // Growing may move the whole array, so references to entries are taken only after this
        // block.
        if (d->count >= d->alloc) {
            d->alloc += DX_GROW;
            d->list = (dx_t *) realloc(d->list, sizeof(dx_t) * d->alloc);
            if (!d->list) panic("dx list");
        }
        d->spare_in_use = true;
        dx_t &x = d->list[d->count];
        // After a removal this slot can still hold text pointers that were moved to the entry
        // before it or already released. Zeroing keeps upd_texts() from freeing them a second
        // time.
        memset((void *) &x, 0, sizeof(x));
        d->count++;
        // From here on the new entry is handled like a change of an existing one. It sits at the
        // end whatever its frequency, which is why a sort is forced.
        g = d->count - 1;
        resort = true;
    } else if (g >= 0 && g < d->count && n == 2 && f == -1) {
        // Removed by its index: a label above the old "sorts last" frequency stays.
        dx_entry_free(&d->list[g]);
        // Closes the gap: with 5 entries and g 1, entries 2 to 4 move to 1 to 3. The order is
        // untouched, so dx_resort() is told not to sort and only receives the new count.
        memmove((void *) &d->list[g], (void *) &d->list[g + 1], sizeof(dx_t) * (d->count - g - 1));
        dx_resort(DB_STORED, false, d->count - 1);
        dx_save_as_json(DB_STORED, false);
        out.push_back("MSG request_dx_update");
        return;
    } else if (g >= 0 && g < d->count && n == 12) {
        resort = d->list[g].freq != f;
    } else {
        // An index outside the list or an unsupported combination changes nothing, but the browser
        // is made to fetch the list again in case its copy is out of date.
        out.push_back("MSG request_dx_update");
        return;
    }
    dx_t &x = d->list[g];
    x.freq = f;
    x.lo = lo, x.hi = hi, x.offset = o, x.sig_bw = s;
    // The browser may send back flags it got in a reply. The off-air mark describes that moment
    // only and must not end up in the list.
    x.flags = fl & ~DX_FLAG_OFF_AIR;
    if (b == 0 && e == 0) e = 2400;
    x.begin = (u2_t) b, x.end = (u2_t) e;
    upd_texts(x, ti, tn, tp);
    // Sorting comes before saving so that the file is written in list order. Afterwards x may
    // refer to a different label and must not be used.
    dx_resort(DB_STORED, resort, d->count);
    dx_save_as_json(DB_STORED, false);
    d->spare_in_use = false;
    // The edit may have added a label or changed a type, so the next header has to count again.
    d->tcount_valid = false;
    out.push_back("MSG request_dx_update");
}

void dx_upd(conn_t *c, char *cmd) {
    std::vector<std::string> out;
    dx_upd_locked(c, cmd, out);
    for (const std::string &m : out) send_text(c, m);
}

// Tells the request forms apart by how many values sscanf fills: a step request matches only the
// db value of the window form and falls through to the next test. The reply builders take dx_lock
// themselves and have released it by the time the text is sent.
void marker(conn_t *c, char *cmd) {
    int db, zoom, width, filter_tod, anti_clutter, dir, idx1, idx2, idx;
    unsigned mask;
    double min, max, freq;
    char *pat = nullptr;
    int slot = slot_of(c);
    if (sscanf(cmd, "SET MARKER db=%d min=%lf max=%lf zoom=%d width=%d eibi_types_mask=0x%x filter_tod=%d anti_clutter=%d",
               &db, &min, &max, &zoom, &width, &mask, &filter_tod, &anti_clutter) == 8) {
        send_text(c, "MSG mkr=" + dx_marker_window(slot, db, min, max, zoom, width, mask, filter_tod, anti_clutter, c));
    } else if (sscanf(cmd, "SET MARKER db=%d dir=%d freq=%lf eibi_types_mask=0x%x filter_tod=%d", &db, &dir, &freq,
                      &mask, &filter_tod) == 5) {
        send_text(c, "MSG mkr=" + dx_marker_step(slot, db, dir, freq, mask, filter_tod, c));
    } else if (sscanf(cmd, "SET MARKER idx1=%d idx2=%d", &idx1, &idx2) == 2) {
        send_text(c, "MSG admin_mkr=" + dx_marker_admin(idx1, idx2));
    } else if (sscanf(cmd, "SET MARKER search_freq=%lf", &freq) == 1) {
        int pos;
        {
            // The braces end the lock before the reply goes out. The position is -1 for an empty
            // list.
            lock_guard_t lk(&dx_lock);
            pos = dx_binary_search(&dx_dbs[DB_STORED], freq);
        }
        send_text(c, "MSG mkr_search_pos=0," + std::to_string(pos));
    } else if (sscanf(cmd, "SET MARKER idx=%d search_ident=%64ms", &idx, &pat) == 2 ||
               sscanf(cmd, "SET MARKER idx=%d search_notes=%64ms", &idx, &pat) == 2) {
        bool notes = strstr(cmd, "search_notes=") != nullptr;
        str_decode_inplace(pat);
        int found = -1;
        {
            lock_guard_t lk(&dx_lock);
            const dx_db_t *d = &dx_dbs[DB_STORED];
            // strcasestr() finds an empty text in any string, so without this test an empty search
            // would report the first label it looked at.
            if (*pat && d->count > 0) {
                int start = idx < 0 ? 0 : idx > d->count ? d->count : idx;
                // Searches from the starting index to the end, then wraps to the part before it.
                // With 10 labels and a start of 7 the order is 7 to 9, then 0 to 6. The result is
                // -1 if neither pass finds the text.
                for (int pass = 0; pass < 2 && found < 0; pass++) {
                    int a = pass ? 0 : start, z = pass ? start : d->count;
                    for (int i = a; i < z && found < 0; i++) {
                        const char *t = notes ? d->list[i].notes : d->list[i].ident;
                        if (t && strcasestr(t, pat)) found = i;
                    }
                }
            }
        }
        free(pat);
        send_text(c, std::string("MSG mkr_search_pos=") + (notes ? "2," : "1,") + std::to_string(found));
        if (dx_print & 0x10) log_printf("DX search %s -> %d\n", notes ? "notes" : "ident", found);
    } else {
        free(pat);
        log_printf("CMD_MARKER: unknown varient [%s]\n", cmd);
    }
}

}  // namespace

time_t (*dx_time_now)() = clock_now;
void (*dx_send_hook)(conn_t *, const std::string &) = send_default;
void (*dx_restart)() = norva_restart;

// Index of the last entry at or below the key, 0 if the key lies below all of them and -1 for an
// empty list. The list must be in ascending order of key_of(). For positions 10, 20, 30 and key
// 25, the middle entry 20 becomes lo, and the loop ends with index 1. Among equal positions the
// last one is returned.
int dx_binary_search(const dx_db_t *d, double key) {
    if (d->count <= 0) return -1;
    if (key < key_of(d->list[0])) return 0;
    int lo = 0, hi = d->count - 1;
    if (key >= key_of(d->list[hi])) return hi;
    // Invariant: value(lo) <= key < value(hi).
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        if (key_of(d->list[mid]) <= key) lo = mid;
        else hi = mid;
    }
    return lo;
}

// A label's place across the window in pixels, held where an int holds it whatever the
// numbers (a client's window, a stored label): converting out of range is undefined.
static int layout_x(double freq, double min, double max, int width) {
    // A label at 7100 in a window from 7000 to 7200 that is 1000 pixels wide lands on 500.
    double x = (freq - min) / (max - min) * width;
    // A window of zero width divides by zero; the result is placed far to the left instead of
    // being converted.
    if (!std::isfinite(x)) return -1000000;
    return (int) std::clamp(x, -1e6, 1e6);
}

std::string dx_marker_window(int slot, int db, double min, double max, int zoom, int width, u4_t eibi_mask,
                             int filter_tod, int anti_clutter, conn_t *c) {
    lock_guard_t lk(&dx_lock);
    select_db(slot, db);
    dx_db_t *d = dx_cur_db[slot];
    std::string out;
    if (!header(out, d, 4, c)) return out;
    tod_t now = tod_now();
    // Labels up to 10 kHz outside either edge are included. The search returns the entry at or
    // below the lower limit, so one label just before that margin can be sent too.
    int pos = dx_binary_search(d, min - 10);
    int prev_x = -1000000;
    bool clutter = anti_clutter && zoom < 6 && max > min;
    int shown = 0;
    // An empty list gives -1, which is turned into a start at the end so that the loop body never
    // runs.
    for (int i = pos < 0 ? d->count : pos; i < d->count; i++) {
        dx_t &e = d->list[i];
        if (key_of(e) > max + 10) break;
        u4_t flags;
        if (!passes(d, e, now, eibi_mask, filter_tod, c, &flags)) continue;
        if (clutter) {
            int x = layout_x(e.freq, min, max, width);
            int gap = x - prev_x;
            // Drops a label less than 10 pixels to the right of the last one kept. With stored
            // labels at 100, 105 and 112, 105 is dropped and 112 stays, because its gap is
            // measured from 100. EiBi entries on the same pixel, gap 0, are kept. A negative gap,
            // possible since x ignores the offset that the order includes, also keeps the label.
            if (!first_window && gap >= (d->db == DB_EiBi ? 1 : 0) && gap <= 9) continue;
            first_window = false;
            prev_x = x;
        }
        entry_json(out, e, flags);
        shown++;
    }
    out += "]";
    if (dx_print & 0x01) log_printf("DX_MKR db=%d %.2f-%.2f z=%d shown=%d\n", d->db, min, max, zoom, shown);
    return out;
}

std::string dx_marker_step(int slot, int db, int dir, double freq, u4_t eibi_mask, int filter_tod, conn_t *c) {
    lock_guard_t lk(&dx_lock);
    select_db(slot, db);
    dx_db_t *d = dx_cur_db[slot];
    std::string out;
    if (!header(out, d, 2, c)) return out;
    tod_t now = tod_now();
    // Any direction other than 1 steps downwards.
    int step = dir == 1 ? 1 : -1;
    // The nearest label beyond freq in the direction: none closer than it is skipped.
    int i = dx_binary_search(d, freq);
    for (; i >= 0 && i < d->count; i += step) {
        dx_t &e = d->list[i];
        // The search may start on a label at freq itself or on the wrong side of it. With labels
        // at 10, 20 and 30 and freq 20, it starts at 20 and passes over it, reaching 30 upwards or
        // 10 downwards.
        if (step > 0 ? key_of(e) <= freq : key_of(e) >= freq) continue;
        u4_t flags;
        if (!passes(d, e, now, eibi_mask, filter_tod, c, &flags)) continue;
        // A label with an offset can lie beyond freq while its carrier equals it; that one is
        // passed over as well.
        if (e.freq == freq) continue;
        entry_json(out, e, flags);
        break;
    }
    // If no label was found the reply holds only the header.
    out += "]";
    return out;
}

// Lists stored labels from idx1 to idx2, both included, without filter or off-air mark. "f" is the
// plain carrier here, not the shifted value that the window reply sends.
std::string dx_marker_admin(int idx1, int idx2) {
    lock_guard_t lk(&dx_lock);
    dx_db_t *d = &dx_dbs[DB_STORED];
    std::string out;
    header(out, d, 0, nullptr);
    if (idx1 < 0) idx1 = 0;
    // With 150 labels, a request for 100 to 199 ends at 149. For an empty list the limit becomes
    // -1 and the loop is skipped.
    if (idx2 >= d->count) idx2 = d->count - 1;
    for (int i = idx1; i <= idx2; i++) {
        dx_t &e = d->list[i];
        repair(e, "$DX_ADM_MKRS");
        strf_append(out, ",{\"g\":%d,\"f\":%.3f,\"lo\":%d,\"hi\":%d,\"o\":%d,\"s\":%d,\"fl\":%u,\"b\":%d,\"e\":%d,\"i\":\"%s\"",
               e.idx, e.freq, e.lo, e.hi, e.offset, e.sig_bw, e.flags, e.begin, e.end, e.ident_enc ? e.ident_enc : "");
        if (e.notes_enc) out += ",\"n\":\"" + std::string(e.notes_enc) + "\"";
        if (e.params) out += ",\"p\":\"" + std::string(e.params) + "\"";
        out += "}";
    }
    out += "]";
    if (dx_print & 0x04) log_printf("DX_ADM_MKR %d-%d of %d\n", idx1, idx2, d->count);
    return out;
}

// Leaves every pointer null and every flag zero, so it can be called again and the connection then
// filters nothing. Clearing the error codes also stops the next header from reporting an old
// pattern.
void dx_filter_free(conn_t *c) {
    free(c->dx_filter_ident);
    free(c->dx_filter_notes);
    c->dx_filter_ident = c->dx_filter_notes = nullptr;
    dx_pattern_free(c->dx_preg_ident);
    dx_pattern_free(c->dx_preg_notes);
    c->dx_preg_ident = c->dx_preg_notes = nullptr;
    c->dx_has_preg_ident = c->dx_has_preg_notes = 0;
    c->dx_err_preg_ident = c->dx_err_preg_notes = 0;
}

// Keeps its own decoded copies of both texts, so the caller may free its arguments. The previous
// filter is released first.
void dx_filter_set(conn_t *c, const char *ident, const char *notes, int case_sens, int wild, int grep) {
    dx_filter_free(c);
    char *i = strdup(ident ? ident : ""), *n = strdup(notes ? notes : "");
    str_decode_inplace(i);
    str_decode_inplace(n);
    c->dx_filter_ident = i;
    c->dx_filter_notes = n;
    c->dx_filter_case = case_sens;
    c->dx_filter_wild = wild;
    c->dx_filter_grep = grep;
    if (grep) {
        int err = 0;
        c->dx_preg_ident = dx_pattern_compile(i, !case_sens, &err);
        c->dx_has_preg_ident = c->dx_preg_ident != nullptr;
        if (!c->dx_preg_ident) {
            c->dx_err_preg_ident = err;
            log_printf("regcomp ident %d\n", err);
        }
        c->dx_preg_notes = dx_pattern_compile(n, !case_sens, &err);
        c->dx_has_preg_notes = c->dx_preg_notes != nullptr;
        if (!c->dx_preg_notes) {
            c->dx_err_preg_notes = err;
            log_printf("regcomp notes %d\n", err);
        }
    }
    if (dx_print & 0x20)
        log_printf("DX_FILTER i=<%s> n=<%s> case=%d wild=%d grep=%d\n", i, n, case_sens, wild, grep);
}

int dx_common_cmd(int key, conn_t *c, char *cmd) {
    // The names continue from 7, giving the keys 7 to 11 in this order; a new name in the middle
    // would shift the later ones.
    enum { K_UPD = 7, K_FILTER, K_MARKER, K_GET, K_SET };
    switch (key) {
        case K_UPD:
            if (strncmp(cmd, "SET DX_UPD ", 11) != 0) return 0;
            dx_upd(c, cmd);
            return 1;
        case K_FILTER: {
            char *i = nullptr, *n = nullptr;
            int cs, w, g;
            // All five values are required. On a partial match the texts already allocated are
            // freed, and the filter in force stays as it was.
            if (sscanf(cmd, "SET DX_FILTER i=%256ms n=%256ms c=%d w=%d g=%d", &i, &n, &cs, &w, &g) != 5) {
                free(i);
                free(n);
                return 0;
            }
            chop_last(i);
            chop_last(n);
            dx_filter_set(c, i, n, cs, w, g);
            free(i);
            free(n);
            // The labels on the screen were chosen with the old filter, so the browser has to ask
            // for them again.
            dx_send_hook(c, "MSG request_dx_update");
            return 1;
        }
        case K_MARKER:
            if (strncmp(cmd, "SET MARKER ", 11) != 0) return 0;
            marker(c, cmd);
            return 1;
        case K_GET:
            if (strcmp(cmd, "SET GET_DX_SIZE") == 0) {
                int n;
                {
                    lock_guard_t lk(&dx_lock);
                    n = dx_dbs[DB_STORED].count;
                }
                dx_send_hook(c, "MSG dx_size=" + std::to_string(n));
                return 1;
            }
            if (strcmp(cmd, "SET GET_DX_LIST") == 0) {
                // Nothing is sent from here. Raising both counters makes dx_waterfall_tick() send
                // the configuration and the update request on each channel at its next call.
                dx_list_changes++;
                dx_config_resends++;
                return 1;
            }
            return 0;
        case K_SET:
            if (!c->auth_admin) log_printf("CMD_DX_SET NO ADMIN AUTH %s\n", cmd);
            return 1;
    }
    return 0;
}

// The waterfall task's view of the list: the change count it last saw, per channel.
bool dx_waterfall_tick(conn_t *conn, int ch) {
    static conn_t *owner[DX_N_SLOTS];
    static u32 seen[DX_N_SLOTS], seen_cfg[DX_N_SLOTS];
    if (ch < 0 || ch >= DX_SLOT_ADMIN) return false;
    // A channel taken over by another connection starts from 0, so any change counted so far, even
    // one before it connected, triggers a request at once.
    if (owner[ch] != conn) {
        owner[ch] = conn;
        seen[ch] = seen_cfg[ch] = 0;
    }
    if (seen_cfg[ch] != dx_config_resends) {
        seen_cfg[ch] = dx_config_resends;
        rx_send_config(conn);
    }
    // Only a difference matters, not its size: several changes between two calls lead to a single
    // request.
    if (seen[ch] == dx_list_changes) return false;
    seen[ch] = dx_list_changes;
    send_msg(conn, false, "MSG request_dx_update");
    return true;
}
