/*
 * Scans the machine's interfaces into one global record and judges other addresses by it: whether
 * a client shares a subnet with the server, whether an address text is private, and whose address
 * a proxied request carries. IPv4 values are kept in host byte order, so masks and shifts work on
 * them directly. The locality check runs a scan itself when the record is still empty. Name
 * look-ups fill a record of the caller's and set its done flag last, which is what a waiting task
 * polls.
 */
#include "net/net.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "pkgs/mg/mg.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "zynq/led.h"

net_t net;

namespace {
// The status LED spells the private address that the network record holds.
int led_private_address(char *ip, size_t n) {
    int valid = net.pvt_valid;
    // The precision caps the read at 63 characters, so the copy ends inside the field whatever its
    // last byte holds.
    snprintf(ip, n, "%.*s", (int) sizeof(net.pvt_ip) - 1, (const char *) net.pvt_ip);
    return valid;
}
// Only the side effect counts: the comma expression installs the LED hook during static
// initialisation and then yields true for the constant.
const bool led_hooked = (led_address = led_private_address, true);
}  // namespace

// Takes exactly four decimal parts, after an optional "::ffff:" prefix, and returns them in host
// order: octets 10, 0, 0, 1 give 0x0a000001. A failure returns 0, which is also the value of an
// all-zero address, so callers tell the two apart by *error. The octet outputs are written on
// success only.
u32 inet4_text_to_u32(const char *ip, bool *error, int *a, int *b, int *c, int *d) {
    if (error) *error = true;
    if (!ip) return 0;
    if (strncmp(ip, "::ffff:", 7) == 0) ip += 7;
    // By hand: every request's peer passes here, and sscanf was a visible share of a
    // static file's cost.
    int o[4];
    const char *s = ip;
    for (int i = 0; i < 4; i++) {
        if (i && *s++ != '.') return 0;
        int v = 0, n = 0;
        while (*s >= '0' && *s <= '9' && n < 4) v = v * 10 + (*s++ - '0'), n++;
        // The digit loop stops after four digits, so v cannot overflow: "1234" fails on its
        // length, "256" on its value and an empty part on n == 0. Leading zeros are read as
        // decimal, so "010" is 10.
        if (n == 0 || n > 3 || v > 255) return 0;
        o[i] = v;
    }
    // Anything after the fourth part, such as a port, makes the whole text invalid.
    if (*s) return 0;
    if (error) *error = false;
    if (a) *a = o[0];
    if (b) *b = o[1];
    if (c) *c = o[2];
    if (d) *d = o[3];
    return ((u32) o[0] << 24) | ((u32) o[1] << 16) | ((u32) o[2] << 8) | (u32) o[3];
}

std::string log_peer_text(const char *s, size_t max) {
    std::string out;
    if (!s) return out;
    for (; *s && out.size() < max; s++) {
        unsigned char c = (unsigned char) *s;
        // The backslash is escaped too, so a peer that sends a literal "\x0a" cannot pass it off
        // as an escape made here.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char) c;
        } else {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        }
    }
    // The dots show that the text was cut, not that it ended here.
    if (*s) out += "...";
    return out;
}

bool ip_is_private(const char *ip, bool *is_loopback, u32 *ip4) {
    bool err;
    u32 a = inet4_text_to_u32(ip, &err);
    if (!err) {
        if (is_loopback) *is_loopback = a == 0x7f000001;
        // Each shift leaves just the network bits: 8 for 10/8, 12 for 172.16/12 and 16 for
        // 192.168/16. The middle test compares with (172 << 4) | 1 = 0xac1, which matches second
        // octets 16 to 31, since these share the high nibble 1.
        bool pvt = (a >> 24) == 10 || (a >> 20) == ((172 << 4) | 1) || (a >> 16) == ((192 << 8) | 168);
        // A public address yields 0 here, so *ip4 is of use only when the result is true.
        if (ip4) *ip4 = pvt ? a : 0;
        return pvt;
    }
    if (ip4) *ip4 = 0;
    if (is_loopback) *is_loopback = ip && (strcmp(ip, "::1") == 0 || strcmp(ip, ":0:0:0:0:0:0:0:1") == 0);
    // The unique-local IPv6 range is recognised by the first two letters of the text, in either
    // case. A null text ends up here as well, because the parser rejects it, and gives false.
    return ip && strncasecmp(ip, "fd", 2) == 0;
}

const char *web_remote_ip(web_conn *mc) {
    const char *ip = mc->remote_ip;
    return strncmp(ip, "::ffff:", 7) == 0 ? ip + 7 : ip;
}

// Guards the list below, which can be replaced while requests are being checked against it.
static std::mutex proxies_mutex;
static std::vector<std::string> proxies;

// Replaces the whole list; null or an empty text leaves it empty. Blank items between commas are
// skipped.
void web_trusted_proxies_set(const char *list) {
    std::lock_guard<std::mutex> g(proxies_mutex);
    proxies.clear();
    std::string s = list ? list : "";
    size_t p = 0;
    // With <= an empty last item still gets its pass; p then becomes size + 1 and the loop ends.
    while (p <= s.size()) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        std::string item = s.substr(p, e - p);
        item.erase(0, item.find_first_not_of(" \t"));
        // For an item of blanks only, the line above has already emptied it; here npos + 1 wraps
        // to 0, and erasing from 0 is valid on an empty string.
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) proxies.push_back(item);
        p = e + 1;
    }
}

// Atomic because it is read without the proxies mutex.
static std::atomic<bool> tunnel_on{false};

void web_tunnel_trusted(bool on) { tunnel_on = on; }

// Any local program can relay to us: only the configured proxies, and the built-in tunnel
// (which reaches us over loopback) while it runs, speak for the client.
static bool peer_is_trusted(const char *peer) {
    bool loopback = false;
    ip_is_private(peer, &loopback, nullptr);
    // With the tunnel off, a loopback peer is trusted only if its address is in the list.
    if (loopback && tunnel_on) return true;
    std::lock_guard<std::mutex> g(proxies_mutex);
    // Entries match as exact text. The caller has already stripped "::ffff:" from the peer, so an
    // IPv4 proxy has to be listed in plain dotted form.
    for (auto &p : proxies)
        if (p == peer) return true;
    return false;
}

bool web_forwarded_ip(const char *, web_conn *mc, char *dst) {
    // The peer's address is copied first, so dst holds a terminated text on each return path,
    // whether or not a header replaces it.
    const char *peer = web_remote_ip(mc);
    size_t n = strnlen(peer, 63);
    memcpy(dst, peer, n);
    dst[n] = 0;
    // Anyone can send these headers: only a proxy in front of us speaks for the client.
    if (!peer_is_trusted(peer)) return false;
    char tok[65] = "";
    const char *h;
    // X-Real-IP wins when both headers are present; X-Forwarded-For is not consulted then, even if
    // the first one is blank.
    if ((h = mg_get_header(mc, "X-Real-IP")) != nullptr) {
        sscanf(h, " %64s", tok);
    } else if ((h = mg_get_header(mc, "X-Forwarded-For")) != nullptr) {
        while (*h == ' ') h++;
        // The header may hold a chain of addresses separated by commas; the first entry is the one
        // used.
        size_t n = strcspn(h, ", ");
        if (n > 64) n = 64;
        memcpy(tok, h, n);
        tok[n] = 0;
    }
    // A missing or blank value, or a proxy that names loopback itself, tells nothing about the
    // client, so the peer's address stays.
    if (!tok[0] || strcmp(tok, "127.0.0.1") == 0) return false;
    snprintf(dst, 64, "%s", tok);
    return true;
}

void inet4_u32_to_octets(u32 ip, int *a, int *b, int *c, int *d) {
    if (a) *a = (int) (ip >> 24) & 0xff;
    if (b) *b = (int) (ip >> 16) & 0xff;
    if (c) *c = (int) (ip >> 8) & 0xff;
    if (d) *d = (int) ip & 0xff;
}

// ---- own addresses

namespace {

int nm_bits_ip4(u32 mask) {
    if (!mask) return 0;
    // Counts the zeros at the low end, which gives the prefix length for a mask of contiguous
    // ones: 0xffffff00 has 8, so the result is 24. Zero is handled above because __builtin_ctz is
    // undefined for it.
    return 32 - __builtin_ctz(mask);
}

int nm_bits_ip6(const u1_t *m) {
    int n = 0;
    for (int i = 0; i < 16; i++) n += __builtin_popcount(m[i]);
    return n;
}

// dst must have room for 64 bytes. On failure it becomes an empty text, so callers can go on and
// log it.
void addr_text(const sockaddr *sa, char *dst) {
    // getnameinfo needs the length that belongs to the family; callers pass IPv4 or IPv6 addresses
    // only.
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = getnameinfo(sa, len, dst, 64, nullptr, 0, NI_NUMERICHOST);
    if (rc) {
        dst[0] = 0;
        log_printf("NET getnameinfo() failed: %s, fam=%d %s\n", gai_strerror(rc), sa->sa_family, "");
    }
}

std::string bytes_text(const u1_t *b) {
    std::string s;
    for (int i = 0; i < 16; i++) s += static_sprintf("%02x:", b[i]);
    return s;
}

}  // namespace

// Sorts the addresses of interfaces that are up into four slots: IPv4, IPv4-mapped, link-local and
// other IPv6. The first three keep the first address found, the last holds up to N_IP6. The
// argument only labels the log lines. The result is true once the record holds an address of some
// kind, including one from an earlier scan.
bool net_scan_local_ips(int retries) {
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) < 0) sys_panic("getifaddrs");
    for (ifaddrs *i = ifa; i; i = i->ifa_next) {
        // An interface can be listed without an address or a mask, and both are dereferenced
        // below.
        if (!i->ifa_addr || !i->ifa_netmask) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        if (strcmp(i->ifa_name, "lo") == 0 || strncmp(i->ifa_name, "usb", 3) == 0 ||
            strncmp(i->ifa_name, "SoftAp", 6) == 0)
            continue;
        if (fam == AF_INET) {
            if (net.ip4.valid) continue;
            u32 a = ntohl(((sockaddr_in *) i->ifa_addr)->sin_addr.s_addr);
            u32 m = ntohl(((sockaddr_in *) i->ifa_netmask)->sin_addr.s_addr);
            snprintf(net.ip4.intf, sizeof(net.ip4.intf), "%s", i->ifa_name);
            net.ip4.addr = a;
            net.ip4.netmask = m;
            net.ip4.nm_bits = nm_bits_ip4(m);
            net.ip4.avahi = str_ends_with(i->ifa_name, ":avahi") != nullptr;
            addr_text(i->ifa_addr, net.ip4.text);
            net.ip4.valid = 1;
            // Read once, from the first IPv4 interface taken; the width 31 leaves room for the
            // terminating zero in the 32-byte field.
            if (!net.mac[0]) {
                // The Ethernet address of that interface, for the configuration reply.
                std::string path = std::string("/sys/class/net/") + i->ifa_name + "/address";
                FILE *f = fopen(path.c_str(), "r");
                if (f) {
                    if (fscanf(f, "%31s", net.mac) != 1) net.mac[0] = 0;
                    fclose(f);
                }
            }
            log_printf("NET(%d): private IPv4 <%s> 0x%08x /%d 0x%08x %s\n", retries, net.ip4.text, a,
                       net.ip4.nm_bits, m, i->ifa_name);
            continue;
        }
        const u1_t *b = ((sockaddr_in6 *) i->ifa_addr)->sin6_addr.s6_addr;
        const u1_t *mb = ((sockaddr_in6 *) i->ifa_netmask)->sin6_addr.s6_addr;
        bool mapped = true;
        // An IPv4-mapped address is ten zero bytes, then ff ff, then the four IPv4 octets in bytes
        // 12 to 15.
        for (int k = 0; k < 10; k++) mapped &= b[k] == 0;
        mapped &= b[10] == 0xff && b[11] == 0xff;
        if (b[0] == 0xfe && b[1] == 0x80) {
            if (net.ip6LL.valid) continue;
            snprintf(net.ip6LL.intf, sizeof(net.ip6LL.intf), "%s", i->ifa_name);
            memcpy(net.ip6LL.addr, b, 16);
            memcpy(net.ip6LL.netmask, mb, 16);
            net.ip6LL.nm_bits = nm_bits_ip6(mb);
            addr_text(i->ifa_addr, net.ip6LL.text);
            net.ip6LL.valid = 1;
            log_printf("NET(%d): private IPv6 LINK-LOCAL <%s> /%d %s%s\n", retries, net.ip6LL.text,
                       net.ip6LL.nm_bits, bytes_text(b).c_str(), i->ifa_name);
        } else if (mapped) {
            if (net.ip4_6.valid) continue;
            snprintf(net.ip4_6.intf, sizeof(net.ip4_6.intf), "%s", i->ifa_name);
            net.ip4_6.addr = ((u32) b[12] << 24) | ((u32) b[13] << 16) | ((u32) b[14] << 8) | b[15];
            net.ip4_6.netmask = ((u32) mb[12] << 24) | ((u32) mb[13] << 16) | ((u32) mb[14] << 8) | mb[15];
            // The bits are counted over all 128, so an IPv4 mask of 24 bits behind a full prefix
            // is stored as 96 + 24 = 120.
            net.ip4_6.nm_bits = nm_bits_ip6(mb);
            addr_text(i->ifa_addr, net.ip4_6.text);
            net.ip4_6.valid = 1;
            log_printf("NET(%d): private IPv4_6 <%s> 0x%08x /%d 0x%08x %s\n", retries, net.ip4_6.text,
                       net.ip4_6.addr, net.ip4_6.nm_bits, net.ip4_6.netmask, i->ifa_name);
        } else if (net.ip6.count < N_IP6) {
            int k = net.ip6.count;
            if (k == 0) snprintf(net.ip6.intf, sizeof(net.ip6.intf), "%s", i->ifa_name);
            memcpy(net.ip6.addr[k], b, 16);
            memcpy(net.ip6.netmask[k], mb, 16);
            net.ip6.nm_bits[k] = nm_bits_ip6(mb);
            addr_text(i->ifa_addr, net.ip6.text[k]);
            net.ip6.count++;
            log_printf("NET(%d): private IPv6 #%d <%s> %s /%d %s %s\n", retries, k, net.ip6.text[k],
                       bytes_text(b).c_str(), net.ip6.nm_bits[k], bytes_text(mb).c_str(), i->ifa_name);
        }
    }
    freeifaddrs(ifa);
    // Chosen once and kept by later scans. The order of preference is IPv4, mapped IPv4, the first
    // other IPv6 address, then link-local.
    if (!net.pvt_ip[0]) {
        if (net.ip4.valid) {
            snprintf(net.pvt_ip, sizeof(net.pvt_ip), "%s", net.ip4.text);
            net.pvt_nm = net.ip4.nm_bits;
        } else if (net.ip4_6.valid) {
            snprintf(net.pvt_ip, sizeof(net.pvt_ip), "%s", net.ip4_6.text);
            net.pvt_nm = net.ip4_6.nm_bits;
        } else if (net.ip6.count) {
            snprintf(net.pvt_ip, sizeof(net.pvt_ip), "%s", net.ip6.text[0]);
            net.pvt_nm = net.ip6.nm_bits[0];
        } else if (net.ip6LL.valid) {
            snprintf(net.pvt_ip, sizeof(net.pvt_ip), "%s", net.ip6LL.text);
            net.pvt_nm = net.ip6LL.nm_bits;
        }
    }
    return net.ip4.valid || net.ip4_6.valid || net.ip6.count || net.ip6LL.valid;
}

// Compares the client with the server's own addresses under their netmasks. A null tag silences
// the log lines here. The text must be a numeric address: a host name is not looked up, but fails
// and counts as not local.
int isLocal_if_ip(conn_t *, const char *ip_text, const char *tag) {
    // The private-address service normally scans first; without it we look once here. Under
    // a lock: logins on several tasks at once would fill the table together.
    {
        static std::mutex scan_mutex;
        std::lock_guard<std::mutex> g(scan_mutex);
        if (!net.ip4.valid && !net.ip4_6.valid && !net.ip6.count && !net.ip6LL.valid) net_scan_local_ips(0);
    }
    addrinfo hints = {}, *res = nullptr;
    // The first try has IPv4 text returned in mapped IPv6 form; if the resolver refuses that, the
    // second try takes whichever family the text has. Both forms are handled in the loop.
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST | AI_V4MAPPED;
    int rc = getaddrinfo(ip_text, nullptr, &hints, &res);
    if (rc) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_NUMERICHOST;
        rc = getaddrinfo(ip_text, nullptr, &hints, &res);
    }
    if (rc) {
        if (tag) log_printf("%s isLocal_if_ip: getaddrinfo %s FAILED %s\n", tag, ip_text, gai_strerror(rc));
        return 0;
    }
    if (!res) {
        if (tag) log_printf("%s isLocal_if_ip: getaddrinfo %s NO CLIENT RESULTS?\n", tag, ip_text);
        return 0;
    }
    bool local = false, any_text = false;
    for (addrinfo *a = res; a && !local; a = a->ai_next) {
        // Without a socket type in the hints the same address can come back once per type, so the
        // stream entry stands for them all.
        if (a->ai_socktype && a->ai_socktype != SOCK_STREAM) continue;
        char txt[64];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, txt, sizeof(txt), nullptr, 0, NI_NUMERICHOST) == 0)
            any_text = true;
        u32 client4 = 0;
        bool v4 = false;
        if (a->ai_family == AF_INET) {
            client4 = ntohl(((sockaddr_in *) a->ai_addr)->sin_addr.s_addr);
            v4 = true;
        } else if (a->ai_family == AF_INET6) {
            const u1_t *b = ((sockaddr_in6 *) a->ai_addr)->sin6_addr.s6_addr;
            bool mapped = true;
            for (int k = 0; k < 10; k++) mapped &= b[k] == 0;
            mapped &= b[10] == 0xff && b[11] == 0xff;
            if (mapped) {
                client4 = ((u32) b[12] << 24) | ((u32) b[13] << 16) | ((u32) b[14] << 8) | b[15];
                v4 = true;
            } else {
                // Every global address of the server (a second prefix is as much ours as
                // the first), else the link-local one.
                const u1_t *sa[8], *sm[8];
                int ns = 0;
                for (int k = 0; k < MIN(net.ip6.count, 8); k++) sa[ns] = net.ip6.addr[k], sm[ns++] = net.ip6.netmask[k];
                // Link-local is the fallback only, used when the server has no other IPv6 address.
                if (!ns && net.ip6LL.valid) sa[ns] = net.ip6LL.addr, sm[ns++] = net.ip6LL.netmask;
                if (!ns) {
                    if (tag) log_printf("%s isLocal_if_ip: IPv6 client, but no server IPv6\n", tag);
                    continue;
                }
                bool same = false;
                for (int j = 0; j < ns && !same; j++) {
                    bool s = true;
                    // The XOR leaves the bits in which client and server differ and the mask keeps
                    // those of the prefix; one such bit in the 16 bytes rules this address out.
                    for (int k = 0; k < 16; k++) s &= (sm[j][k] & (b[k] ^ sa[j][k])) == 0;
                    same = s;
                }
                local = same;
                if (tag) log_printf("%s isLocal_if_ip: IPv6 %s %s\n", tag, txt, same ? "TRUE" : "FALSE");
                continue;
            }
        }
        if (!v4) continue;
        u32 sa, sm;
        if (net.ip4.valid) {
            sa = net.ip4.addr;
            sm = net.ip4.netmask;
        } else if (net.ip4_6.valid) {
            sa = net.ip4_6.addr;
            sm = net.ip4_6.netmask;
        } else {
            if (tag) log_printf("%s isLocal_if_ip: IPv4 client, but no server IPv4/IPv4_6\n", tag);
            continue;
        }
        // For client 0x0a000105, server 0x0a000001 and mask 0xffffff00 the XOR is 0x104, masked
        // 0x100, so the client is not local. With mask 0xffff0000 the result is 0 and it is.
        local = ((client4 ^ sa) & sm) == 0;
        if (tag)
            log_printf("%s isLocal_if_ip: client 0x%08x server 0x%08x mask 0x%08x %s\n", tag, client4, sa, sm,
                       local ? "TRUE" : "FALSE");
    }
    freeaddrinfo(res);
    if (local) return 1;
    return any_text ? 0 : 2;
}

// ---- name look-ups

int dns_lookup_backup(const char *host, ip_lookup_t *r, int max, const char *backup) {
    memset(r, 0, sizeof(*r));
    // Both arrays have N_IPS entries, so a larger request is cut to that.
    if (max > N_IPS) max = N_IPS;
    addrinfo hints = {}, *res = nullptr;
    // Asking for one socket type keeps an address from being listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (host && getaddrinfo(host, nullptr, &hints, &res) == 0) {
        for (addrinfo *a = res; a && r->count < max; a = a->ai_next) {
            char txt[64];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, txt, sizeof(txt), nullptr, 0, NI_NUMERICHOST)) continue;
            r->ip_list[r->count] = strdup(txt);
            bool err;
            u32 v = inet4_text_to_u32(txt, &err);
            // The arrays run in parallel: an IPv6 address keeps its text and has 0 as its number.
            r->ip[r->count] = err ? 0 : v;
            r->count++;
        }
        freeaddrinfo(res);
    } else if (backup) {
        r->ip_list[0] = strdup(backup);
        bool err;
        u32 v = inet4_text_to_u32(backup, &err);
        r->ip[0] = err ? 0 : v;
        r->count = 1;
        r->backup_used = 1;
        log_printf("WARNING: lookup for \"%s\" failed, using backup IPv4 address %s\n", host ? host : "", backup);
    }
    // Set last, with release order, so a task that sees the flag also sees the list. It is set
    // after a failed look-up without a backup too, with a count of 0; otherwise waiters would poll
    // for ever.
    __atomic_store_n(&r->done, (u1_t) 1, __ATOMIC_RELEASE);
    return r->count;
}

const char *dns_lookup_wait(const char *, const char *host, ip_lookup_t *r) {
    while (!__atomic_load_n(&r->done, __ATOMIC_ACQUIRE)) TaskSleepSec(5);
    // The name itself is returned when the look-up worked, the backup text when it did not. That
    // text belongs to the record, so the record has to outlive its use. Another task must run the
    // look-up on the same record, or the loop above does not end.
    return r->backup_used ? r->ip_list[0] : host;
}
