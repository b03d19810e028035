#include "net/net.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pkgs/mg/mg.h"

net_t net;

u32 inet4_text_to_u32(const char *ip, bool *error, int *a, int *b, int *c, int *d) {
    if (error) *error = true;
    if (!ip) return 0;
    if (strncmp(ip, "::ffff:", 7) == 0) ip += 7;
    int o[4];
    char tail;
    if (sscanf(ip, "%d.%d.%d.%d%c", &o[0], &o[1], &o[2], &o[3], &tail) != 4) return 0;
    for (int v : o)
        if (v < 0 || v > 255) return 0;
    if (error) *error = false;
    if (a) *a = o[0];
    if (b) *b = o[1];
    if (c) *c = o[2];
    if (d) *d = o[3];
    return ((u32) o[0] << 24) | ((u32) o[1] << 16) | ((u32) o[2] << 8) | (u32) o[3];
}

bool ip_is_private(const char *ip, bool *is_loopback, u32 *ip4) {
    bool err;
    u32 a = inet4_text_to_u32(ip, &err);
    if (!err) {
        if (is_loopback) *is_loopback = a == 0x7f000001;
        bool pvt = (a >> 24) == 10 || (a >> 20) == ((172 << 4) | 1) || (a >> 16) == ((192 << 8) | 168);
        if (ip4) *ip4 = pvt ? a : 0;
        return pvt;
    }
    if (ip4) *ip4 = 0;
    if (is_loopback) *is_loopback = ip && (strcmp(ip, "::1") == 0 || strcmp(ip, ":0:0:0:0:0:0:0:1") == 0);
    return ip && strncasecmp(ip, "fd", 2) == 0;
}

const char *web_remote_ip(web_conn *mc) {
    const char *ip = mc->remote_ip;
    return strncmp(ip, "::ffff:", 7) == 0 ? ip + 7 : ip;
}

static std::mutex proxies_mutex;
static std::vector<std::string> proxies;

void web_trusted_proxies_set(const char *list) {
    std::lock_guard<std::mutex> g(proxies_mutex);
    proxies.clear();
    std::string s = list ? list : "";
    size_t p = 0;
    while (p <= s.size()) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        std::string item = s.substr(p, e - p);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) proxies.push_back(item);
        p = e + 1;
    }
}

static bool peer_is_trusted(const char *peer) {
    bool loopback = false;
    ip_is_private(peer, &loopback, nullptr);
    if (loopback) return true;
    std::lock_guard<std::mutex> g(proxies_mutex);
    for (auto &p : proxies)
        if (p == peer) return true;
    return false;
}

bool web_forwarded_ip(const char *, web_conn *mc, char *dst) {
    const char *peer = web_remote_ip(mc);
    snprintf(dst, 64, "%s", peer);
    // Anyone can send these headers: only a proxy in front of us speaks for the client.
    if (!peer_is_trusted(peer)) return false;
    char tok[65] = "";
    const char *h;
    if ((h = mg_get_header(mc, "X-Real-IP")) != nullptr) {
        sscanf(h, " %64s", tok);
    } else if ((h = mg_get_header(mc, "X-Forwarded-For")) != nullptr) {
        while (*h == ' ') h++;
        size_t n = strcspn(h, ", ");
        if (n > 64) n = 64;
        memcpy(tok, h, n);
        tok[n] = 0;
    }
    if (!tok[0] || strcmp(tok, "127.0.0.1") == 0) return false;
    snprintf(dst, 64, "%s", tok);
    return true;
}
