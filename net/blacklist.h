#pragma once
// The proxy IP blacklist: IPv4 networks dropped by the firewall chain "NORVA" and refused
// by the web server. "+a.b.c.d/n" entries are whitelist entries that exempt their network.
//
// The table is read by the web server for every request while other tasks rebuild it or
// add to it: a reader takes the current table under a short lock and scans it outside;
// writers build a new table aside and swap it in whole.
#include <atomic>
#include <string>

#include "support/types.h"

#define N_IP_BLACKLIST 512

struct ip_blacklist_entry_t {
    std::atomic<u32> drops{0};  // matching look-ups
    u32 ip_masked = 0;           // network address, host order
    u1_t octets[4] = {};         // as written, first octet first
    u32 mask = 0;
    u1_t nbits = 0;              // 1..32
    u1_t whitelist = 0;
    std::atomic<u32> last{0};    // the last address this entry blocked, host order
};

// Strict parse of one entry: an optional "+", a dotted IPv4 address (also after "::ffff:"),
// an optional "/n" (nothing after the slash: /32), and nothing else. False: refused.
bool ip_blacklist_parse(const char *text, ip_blacklist_entry_t *e);
// A dotted IPv4 address (or "::ffff:" form) with nothing else; false otherwise.
bool ip_blacklist_ip4(const char *text, u32 *ip);
// The firewall rule of an accepted entry, made from its numbers.
std::string ip_blacklist_rule(const ip_blacklist_entry_t &e);

// 0 accepted (now first in the table), -1 refused.
int ip_blacklist_add(const char *text, bool *whitelist);

// A rebuild: the new table and its iptables-restore text, put into force together.
struct bl_table_t;
struct ip_blacklist_build_t {
    bl_table_t *t;
    std::string rules;
    ip_blacklist_build_t();
    ~ip_blacklist_build_t();
    ip_blacklist_build_t(const ip_blacklist_build_t &) = delete;
    ip_blacklist_build_t &operator=(const ip_blacklist_build_t &) = delete;
    // 0 accepted (its rule appended), -1 refused.
    int add(const char *text);
    // Every entry of the admin setting `key` (blank-separated).
    void init_list(const char *key);
    // The closing lines; the table swapped in, then the text run through iptables-restore.
    // Returns the text given to iptables-restore.
    std::string apply();
};

void ip_blacklist_init_from_config();
// The download: 1 when a changed list needs a restart, else 0.
int ip_blacklist_get(int restart_only);

// 1 when the address is blocked, else 0.
int ip_blacklist_check(const char *ip, bool log);
// Exit status of the firewall command; -1 when nothing was added.
int ip_blacklist_add_iptables(const char *ip);
void ip_blacklist_dump(bool all);
int ip_blacklist_count();
// Empties the table (tests).
void ip_blacklist_reset();
