#pragma once
// The server's network record and the address utilities: own addresses, private and
// local tests, IPv4 texts, name look-ups with a fallback address, the forwarded client
// address.
#include <string>

#include "support/types.h"

struct web_conn;
struct conn_t;

#define N_IP6 8

#define N_IPS 16
struct ip_lookup_t {
    u1_t done;
    u1_t backup_used;
    int count;
    char *ip_list[N_IPS];
    u32 ip[N_IPS];
};

struct net_t {
    int pvt_valid;  // 0 none yet, 4 private IPv4 (or mapped) known, 6 only IPv6
    int port, port_ext, port_http_local;
    bool use_ssl;

    struct {
        u1_t valid;
        char intf[32];
        char text[64];
        u32 addr, netmask;  // host order
        int nm_bits;
        u1_t avahi;
    } ip4;
    struct {
        u1_t valid;
        char intf[32];
        char text[64];
        u32 addr, netmask;  // the IPv4 part and the last 32 bits of the mask
        int nm_bits;
    } ip4_6;
    struct {
        int count;
        char intf[32];  // of the first
        char text[N_IP6][64];
        u1_t addr[N_IP6][16], netmask[N_IP6][16];
        int nm_bits[N_IP6];
    } ip6;
    struct {
        u1_t valid;
        char intf[32];
        char text[64];
        u1_t addr[16], netmask[16];
        int nm_bits;
    } ip6LL;
    char pvt_ip[64];
    int pvt_nm;

    char ip_pub[64];  // public address ("" until the public-address service knows it)
    char mac[32];     // Ethernet address text

    // Written by one service task each, read by others: a value is stored before its flag.
    bool pub_valid, mac_valid;  // __atomic loads and stores
    char mac_no_colons[16];
    bool upnp_done;
    int auto_nat_status;  // UPnP mapping status, __atomic loads and stores
    int serno;
    u32 dna_hi, dna_lo;
    ip_lookup_t ips_www, ips_dl;  // the maker's web server and download server
    struct {
        bool valid;  // __atomic loads and stores
        float lat, lon;
    } ipinfo_pos;
};
extern net_t net;

bool net_scan_local_ips(int retries);
// 1 local, 0 not local (or not resolvable), 2 no resolved address could be made text.
int isLocal_if_ip(conn_t *conn, const char *ip, const char *log_tag);

// Text from a peer (an outside service's answer, a program's output) as it may enter the
// log: printable ASCII kept, everything else as "\xNN", at most `max` characters.
std::string log_peer_text(const char *s, size_t max = 512);

bool ip_is_private(const char *ip, bool *is_loopback, u32 *ip4);
u32 inet4_text_to_u32(const char *ip, bool *error, int *a = nullptr, int *b = nullptr, int *c = nullptr,
                      int *d = nullptr);
void inet4_u32_to_octets(u32 ip, int *a = nullptr, int *b = nullptr, int *c = nullptr, int *d = nullptr);

int dns_lookup_backup(const char *host, ip_lookup_t *r, int max, const char *backup_ip);
const char *dns_lookup_wait(const char *tag, const char *host, ip_lookup_t *r);

// Peer address without a leading "::ffff:".
const char *web_remote_ip(web_conn *mc);
// dst (64 bytes) = the client address: the peer, or the first address of "X-Real-IP" /
// "X-Forwarded-For" when the peer is a proxy we trust (loopback or listed). True when
// a forwarded address replaced the peer's.
bool web_forwarded_ip(const char *tag, web_conn *mc, char *dst);
// Addresses (besides loopback) whose forwarding headers are believed; comma-separated.
void web_trusted_proxies_set(const char *list);
// The built-in tunnel runs: its loopback connections are a trusted proxy too.
void web_tunnel_trusted(bool on);
