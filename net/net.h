#pragma once
// The server's network record and the address helpers the web server uses.
#include "support/types.h"

struct web_conn;

struct net_t {
    int pvt_valid;
    char pvt_ip[64];  // the private address, valid while pvt_valid is 4
    int port, port_ext, port_http_local;
    bool use_ssl;
};
extern net_t net;

bool ip_is_private(const char *ip, bool *is_loopback, u32 *ip4);
u32 inet4_text_to_u32(const char *ip, bool *error, int *a = nullptr, int *b = nullptr, int *c = nullptr,
                      int *d = nullptr);

// Peer address without a leading "::ffff:".
const char *web_remote_ip(web_conn *mc);
// dst (64 bytes) = the client address: the peer, or the first address of "X-Real-IP" /
// "X-Forwarded-For" when the peer is a proxy we trust (loopback or listed). True when
// a forwarded address replaced the peer's.
bool web_forwarded_ip(const char *tag, web_conn *mc, char *dst);
// Addresses (besides loopback) whose forwarding headers are believed; comma-separated.
void web_trusted_proxies_set(const char *list);
