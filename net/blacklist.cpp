// The proxy IP blacklist: the table the web server checks, the firewall chain "NORVA"
// that iptables-restore loads, and the list download.
#include "net/blacklist.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "init/jsmn.h"
#include "net/http_get.h"
#include "net/net.h"
#include "net/services.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/runner.h"
#include "support/sha256.h"

// Only e[0] to e[count - 1] are in use. The order matters, because ip_blacklist_check stops at the
// first match.
struct bl_table_t {
    int count = 0;
    ip_blacklist_entry_t e[N_IP_BLACKLIST];  // newest first
};

namespace {

// The table in force. Readers copy the pointer under the lock and scan outside it; a
// writer publishes a complete new table, so no reader ever sees one half-shifted.
std::mutex table_lock;
// Starts as an empty table, so a reader needs no null check before the first publish.
std::shared_ptr<bl_table_t> table_now = std::make_shared<bl_table_t>();
// Writers (the download, the admin page, the login limiter) one at a time.
std::mutex writer_lock;

// Eight hex digits and the terminator; empty until a list has been downloaded.
char hash_text[9];  // under table_lock

// The returned pointer shares ownership, so a table replaced during a scan lives until that reader
// lets go of it.
std::shared_ptr<bl_table_t> current() {
    std::lock_guard<std::mutex> g(table_lock);
    return table_now;
}

void publish(std::shared_ptr<bl_table_t> t) {
    std::lock_guard<std::mutex> g(table_lock);
    // The swap leaves the old table in the parameter, which outlives the lock guard, so a large
    // table is not freed with the lock held.
    table_now.swap(t);
}  // the old table goes here, or with its last reader

// Copies field by field because the atomic members rule out plain assignment. Relaxed order is
// enough: the counters guard no other data.
void copy_entry(ip_blacklist_entry_t &d, const ip_blacklist_entry_t &s) {
    d.drops.store(s.drops.load(std::memory_order_relaxed), std::memory_order_relaxed);
    d.ip_masked = s.ip_masked;
    memcpy(d.octets, s.octets, 4);
    d.mask = s.mask;
    d.nbits = s.nbits;
    d.whitelist = s.whitelist;
    d.last.store(s.last.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Digits only, at most `max_digits`, value <= max; advances *p.
bool read_number(const char **p, int max_digits, int max, int *v) {
    const char *s = *p;
    int n = 0, val = 0;
    while (isdigit((unsigned char) s[n]) && n < max_digits) val = val * 10 + (s[n++] - '0');
    // A digit left over after max_digits means the number is too long, so "1234" is refused as an
    // octet rather than read as 123. *p moves only on success.
    if (n == 0 || isdigit((unsigned char) s[n]) || val > max) return false;
    *v = val;
    *p = s + n;
    return true;
}

// Dotted IPv4 at *p; advances past it.
bool read_ip4(const char **p, u1_t oct[4]) {
    const char *s = *p;
    if (strncmp(s, "::ffff:", 7) == 0) s += 7;
    for (int i = 0; i < 4; i++) {
        int v;
        // The dot is expected, and consumed, only before the second to fourth octets.
        if (i && *s++ != '.') return false;
        if (!read_number(&s, 3, 255, &v)) return false;
        oct[i] = (u1_t) v;
    }
    *p = s;
    return true;
}

u32 octets_u32(const u1_t o[4]) { return ((u32) o[0] << 24) | ((u32) o[1] << 16) | ((u32) o[2] << 8) | o[3]; }

// The maker's web server's first address, 0 until its look-up has found one.
u32 server_ip(std::string *text) {
    ip_lookup_t &r = net.ips_www;
    // The acquire load keeps the reads of count and the addresses from running ahead of the done
    // flag.
    if (!__atomic_load_n(&r.done, __ATOMIC_ACQUIRE) || r.count < 1 || !r.ip[0]) return 0;
    if (text) *text = r.ip_list[0] ? r.ip_list[0] : "";
    return r.ip[0];
}

// Refused silently unless the server-address or full-table rule says otherwise.
bool entry_for(bl_table_t *t, const char *text, ip_blacklist_entry_t *e) {
    if (!ip_blacklist_parse(text, e)) return false;
    std::string srv;
    u32 s = server_ip(&srv);
    if (s && (s & e->mask) == e->ip_masked) {
        log_printf("DANGER: blacklist entry %s would contain server ip of %s, IGNORED!!!\n", text, srv.c_str());
        return false;
    }
    // This limit is what lets push_front and ip_blacklist_add move entries up one slot without
    // leaving the array.
    if (t->count >= N_IP_BLACKLIST) {
        log_printf("ip_blacklist_add: >= N_IP_BLACKLIST(%d)\n", N_IP_BLACKLIST);
        return false;
    }
    return true;
}

// Shifts from the back, so each entry is copied before it is overwritten. The caller must have
// checked for a free slot through entry_for.
void push_front(bl_table_t *t, const ip_blacklist_entry_t &e) {
    for (int i = t->count; i > 0; i--) copy_entry(t->e[i], t->e[i - 1]);
    copy_entry(t->e[0], e);
    t->e[0].drops = 0;
    t->e[0].last = 0;
    t->count++;
}

// Only the chain is the server's: the restore keeps the rest of the filter table
// (--noflush), and the jump into the chain goes in only where it is missing.
const char *header = "*filter\n:NORVA - [0:0]\n";
// Kept apart from the header because apply() inserts it only when the firewall lacks the jump;
// adding it each time would pile up duplicates.
const char *jump = "-A INPUT -j NORVA\n";

}  // namespace

bool ip_blacklist_ip4(const char *text, u32 *ip) {
    u1_t o[4];
    const char *p = text;
    if (!p || !read_ip4(&p, o) || *p) return false;
    if (ip) *ip = octets_u32(o);
    return true;
}

bool ip_blacklist_parse(const char *text, ip_blacklist_entry_t *e) {
    if (!text) return false;
    const char *p = text;
    bool white = *p == '+';
    if (white) p++;
    u1_t o[4];
    if (!read_ip4(&p, o)) return false;
    int n = 32;
    if (*p == '/') {
        p++;
        if (*p && !read_number(&p, 2, 99, &n)) return false;
    }
    // Refusing 0 also keeps the shift below within 0 to 31; shifting a 32-bit value by 32 is
    // undefined.
    if (*p || n < 1 || n > 32) return false;
    memcpy(e->octets, o, 4);
    e->nbits = (u1_t) n;
    e->mask = 0xffffffffu << (32 - n);
    e->ip_masked = octets_u32(o) & e->mask;
    e->whitelist = white;
    e->drops = 0;
    e->last = 0;
    return true;
}

// -I puts each rule at the head of the chain, so the last one written is tested first, the same
// newest-first order as the table.
std::string ip_blacklist_rule(const ip_blacklist_entry_t &e) {
    char line[80];
    snprintf(line, sizeof(line), "-I NORVA -s %d.%d.%d.%d/%d -j %s\n", e.octets[0], e.octets[1], e.octets[2],
             e.octets[3], e.nbits, e.whitelist ? "RETURN" : "DROP");
    return line;
}

ip_blacklist_build_t::ip_blacklist_build_t() : t(new bl_table_t), rules(header) {}
ip_blacklist_build_t::~ip_blacklist_build_t() { delete t; }

// Table and rule text grow together, so a refused entry appears in neither. Duplicates are not
// filtered out.
int ip_blacklist_build_t::add(const char *text) {
    ip_blacklist_entry_t e;
    if (!entry_for(t, text, &e)) return -1;
    push_front(t, e);
    rules += ip_blacklist_rule(e);
    return 0;
}

// A missing setting adds nothing. The words are copied out, so the setting's text can be freed
// before they are added, and a word that add() refuses does not stop the rest.
void ip_blacklist_build_t::init_list(const char *key) {
    char *list = cfg_string(adm, key);
    if (!list) return;
    std::vector<std::string> words;
    const char *p = list;
    while (*p && (int) words.size() < N_IP_BLACKLIST) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
        const char *s = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
        // Trailing blanks end in an empty word, which is dropped here.
        if (p > s) words.emplace_back(s, p - s);
    }
    log_printf("ip_blacklist_init_list: %d entries: %s\n", (int) words.size(), list);
    cfg_string_free(adm, list);
    for (const std::string &w : words) add(w.c_str());
}

std::string ip_blacklist_build_t::apply() {
    // Appended after all the -I rules, so it stays last in the chain: an address that matched
    // nothing goes back to INPUT.
    rules += "-A NORVA -j RETURN\nCOMMIT\n";
    {
        std::lock_guard<std::mutex> w(writer_lock);
        publish(std::shared_ptr<bl_table_t>(t));
        // The published table now belongs to the shared pointer. The destructor deletes whatever t
        // holds, so t needs a table of its own or the live one would be freed twice.
        t = new bl_table_t;
    }
    // -C only asks whether the jump exists; a non-zero status puts it right behind the header,
    // ahead of the chain's rules.
    if (run_argv({"iptables", "-C", "INPUT", "-j", "NORVA"}, true).status != 0)
        rules.insert(strlen(header), jump);
    run_result_t r = run_argv_input({"iptables-restore", "--noflush"}, rules);
    // A failed restore is only logged: the new table is already in force for ip_blacklist_check.
    if (r.wait_status < 0) perror("popen");
    else if (r.status != 0) log_printf("iptables-restore exited with status %d\n", r.status < 0 ? r.wait_status : r.status);
    return rules;
}

// Changes the table only; ip_blacklist_add_iptables adds the matching firewall rule. The writer
// lock is held from reading the old table to publishing the new one, so two writers cannot lose
// each other's entries.
int ip_blacklist_add(const char *text, bool *whitelist) {
    std::lock_guard<std::mutex> w(writer_lock);
    std::shared_ptr<bl_table_t> old = current();
    ip_blacklist_entry_t e;
    if (!entry_for(old.get(), text, &e)) return -1;
    auto t = std::make_shared<bl_table_t>();
    for (int i = 0; i < old->count; i++) copy_entry(t->e[i + 1], old->e[i]);
    t->count = old->count;
    copy_entry(t->e[0], e);
    t->count++;
    publish(t);
    if (whitelist) *whitelist = e.whitelist;
    return 0;
}

// The local list is loaded second and so ends up in front: where both lists match an address, the
// local entry decides.
void ip_blacklist_init_from_config() {
    ip_blacklist_build_t b;
    b.init_list("ip_blacklist");
    b.init_list("ip_blacklist_local");
    b.apply();
}

// Downloads and checks the list, then compares it with the stored setting. A changed list is
// stored and put into force, or only reported with 1 when restart_only is set. Without
// restart_only, an unchanged list or a failed download falls through to a rebuild from the stored
// settings.
int ip_blacklist_get(int restart_only) {
    char *host = cfg_string(adm, "download_server");
    bool have_host = host && *host;
    std::string url = std::string("https://") + (host ? host : "") + "/webconfig/ip_blacklist3.cjson";
    cfg_string_free(adm, host);
    std::string joined;
    std::vector<std::string> elems;
    bool ok = false;
    int status = -1;
    kstr body = have_host ? http_get_kstr(url.c_str(), 5, &status) : nullptr;
    if (!have_host) {
        log_printf("ip_blacklist_get: no download server set (admin \"download_server\")\n");
    } else if (!body) {
        log_printf("ip_blacklist_get: failed for %s\n", url.c_str());
    } else {
        const char *txt = kstr_sp(body);
        size_t len = strlen(txt);
        sha256_ctx_t ctx;
        u1_t d[SHA256_BLOCK_SIZE];
        sha256_init(&ctx);
        sha256_update(&ctx, txt, len);
        sha256_final(&ctx, d);
        char h[9];
        // The version text is the first four digest bytes, so digest bytes 0a 1b 2c 3d read
        // "0a1b2c3d".
        snprintf(h, sizeof(h), "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
        {
            std::lock_guard<std::mutex> g(table_lock);
            memcpy(hash_text, h, sizeof(h));
        }
        log_printf("ip_blacklist_get: ip_blacklist_hash = %s\n", h);
        jsmn_parser jp;
        jsmn_init(&jp);
        // The first pass counts the tokens to size the array and the second fills it. The parser
        // is reset in between because counting leaves pos at the end of the text.
        int n = jsmn_parse(&jp, txt, len, nullptr, 0);
        std::vector<jsmntok_t> tok(n > 0 ? n : 1);
        jsmn_init(&jp);
        if (n > 0) n = jsmn_parse(&jp, txt, len, tok.data(), (unsigned) n);
        if (n <= 0) {
            log_printf("ip_blacklist_get: JSON parse failed for %s\n", url.c_str());
        } else if (tok[0].type != JSMN_ARRAY) {
            log_printf("ip_blacklist_get: JSON token error for %s\n", url.c_str());
        } else {
            ok = true;
            for (int i = 1; i < n && ok; i++) {
                if (tok[i].type != JSMN_STRING) continue;
                std::string s(txt + tok[i].start, tok[i].end - tok[i].start);
                ip_blacklist_entry_t e;
                // One malformed string rejects the whole download. Only the form is checked here;
                // the server-address and table-size rules apply later, in add().
                if (!ip_blacklist_parse(s.c_str(), &e)) {
                    log_printf("ip_blacklist_get: ip address parse fail for %s\n", log_peer_text(s.c_str()).c_str());
                    ok = false;
                    break;
                }
                // Joined with single blanks, the form init_list splits again and the stored
                // setting is compared in.
                joined += (joined.empty() ? "" : " ") + s;
                elems.push_back(s);
            }
        }
        kstr_free(body);
    }
    if (ok) {
        char *stored = cfg_string(adm, "ip_blacklist");
        std::string st = stored ? stored : "";
        cfg_string_free(adm, stored);
        // A plain text comparison, so the same entries in another order count as a change.
        bool diff = st != joined;
        log_printf("ip_blacklist_get: stored=%d downloaded=%d diff=%s download_diff_restart=%d\n", (int) st.size(),
                   (int) joined.size(), diff ? "YES" : "NO", restart_only);
        if (diff && restart_only) {
            log_printf("ip_blacklist_get: new blacklist available, need RESTART\n");
            // Nothing has been stored or applied at this point, and allow_admin_conns is left as
            // it was.
            return 1;
        }
        if (diff) {
            int now = (int) time(nullptr);
            _cfg_set_int(adm, "ip_blacklist_mtime", now);
            log_printf("ip_blacklist_get: mtime=%d\n", now);
            _cfg_set_string(adm, "ip_blacklist", joined.c_str(), CFG_SET | CFG_SAVE);
            log_printf("ip_blacklist_get: CFG SAVE DONE\n");
            log_printf("ip_blacklist_get: using DOWNLOADED blacklist from %s\n", url.c_str());
            ip_blacklist_build_t b;
            for (const std::string &s : elems) b.add(s.c_str());
            // Added after the downloaded entries to keep the local ones in front, as in
            // ip_blacklist_init_from_config.
            b.init_list("ip_blacklist_local");
            b.apply();
            allow_admin_conns = true;
            return 0;
        }
        // Same list and restart_only set: the table in force stays and nothing is rebuilt.
        if (restart_only) {
            allow_admin_conns = true;
            return 0;
        }
        log_printf("ip_blacklist_get: using STORED blacklist\n");
    } else {
        log_printf("ip_blacklist_get: FAILED to download blacklist from %s\n", url.c_str());
        if (restart_only) {
            allow_admin_conns = true;
            return 0;
        }
        log_printf("ip_blacklist_get: using previously stored blacklist\n");
    }
    ip_blacklist_init_from_config();
    // Set after the rebuild, so these logins open up only once the table has been swapped in.
    allow_admin_conns = true;
    return 0;
}

// The first matching entry decides, so a whitelist entry exempts an address only from entries
// behind it. Text that is not a plain IPv4 address gives 0.
int ip_blacklist_check(const char *ip, bool log) {
    u32 a;
    if (!ip_blacklist_ip4(ip, &a)) return 0;
    std::shared_ptr<bl_table_t> t = current();
    for (int i = 0; i < t->count; i++) {
        ip_blacklist_entry_t &e = t->e[i];
        if ((a & e.mask) != e.ip_masked) continue;
        // Whitelist matches are counted too, but last records only blocked addresses.
        e.drops.fetch_add(1, std::memory_order_relaxed);
        if (e.whitelist) return 0;
        e.last.store(a, std::memory_order_relaxed);
        if (log) log_printf("IP BLACKLISTED: %s\n", ip);
        return 1;
    }
    return 0;
}

// The table is changed before the firewall command runs, so with a non-zero exit status the entry
// still counts in ip_blacklist_check.
int ip_blacklist_add_iptables(const char *ip) {
    bool loopback = false;
    if (!ip) return -1;
    if (ip_is_private(ip, &loopback, nullptr) || loopback) {
        log_printf("ip_blacklist_add_iptables: DANGER! local ip ignored: %s\n", log_peer_text(ip).c_str());
        return -1;
    }
    bool white = false;
    if (ip_blacklist_add(ip, &white) != 0) return -1;
    ip_blacklist_entry_t e;
    // Cannot fail: ip_blacklist_add has just accepted the same text.
    ip_blacklist_parse(ip, &e);
    // The words come from the parsed numbers, never from the text given.
    char src[24];
    snprintf(src, sizeof(src), "%d.%d.%d.%d/%d", e.octets[0], e.octets[1], e.octets[2], e.octets[3], e.nbits);
    std::vector<std::string> argv{"iptables", "-I", "NORVA", "-s", src, "-j", white ? "RETURN" : "DROP"};
    // Started directly (no forked copy of the server in between), and the simulated board
    // answers without starting anything.
    run_result_t r = run_argv(argv, true);
    int rv = r.status;
    log_printf("ip_blacklist_add_iptables: \"iptables -I NORVA -s %s -j %s\" rv=%d\n", src, white ? "RETURN" : "DROP", rv);
    return rv;
}

void ip_blacklist_dump(bool all) {
    std::shared_ptr<bl_table_t> t = current();
    log_printf("\n");
    log_printf("PROXY IP BLACKLIST: %s\n", all ? "all entries" : "only entries with drops");
    log_printf("  dropped  ip\n");
    for (int i = 0; i < t->count; i++) {
        const ip_blacklist_entry_t &e = t->e[i];
        // Read once into locals, so the filter and the printed line use the same numbers while
        // look-ups go on counting.
        u32 drops = e.drops.load(std::memory_order_relaxed), last = e.last.load(std::memory_order_relaxed);
        if (!all && drops == 0) continue;
        char net_text[24];
        snprintf(net_text, sizeof(net_text), "%d.%d.%d.%d/%d", e.octets[0], e.octets[1], e.octets[2], e.octets[3],
                 e.nbits);
        log_printf("%9d  %18s %08x|%08x last=%d.%d.%d.%d|%08x %s\n", (int) drops, net_text, e.ip_masked, e.mask,
                   (int) (last >> 24), (int) (last >> 16) & 0xff, (int) (last >> 8) & 0xff, (int) last & 0xff, last,
                   e.whitelist ? " WHITELIST" : "");
    }
    log_printf("\n");
}

int ip_blacklist_count() { return current()->count; }

void ip_blacklist_reset() {
    std::lock_guard<std::mutex> w(writer_lock);
    publish(std::make_shared<bl_table_t>());
    // Taken only after publish() has returned, because publish() locks this same non-recursive
    // mutex.
    std::lock_guard<std::mutex> g(table_lock);
    hash_text[0] = 0;
}

const char *ip_blacklist_version() {
    // Each thread has its own copy, so the pointer stays valid after the lock is released; the
    // next call on the same thread overwrites it.
    static thread_local char copy[9];
    std::lock_guard<std::mutex> g(table_lock);
    memcpy(copy, hash_text, sizeof(copy));
    return copy;
}
