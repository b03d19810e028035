/*
 * Counts the files fetched by a client address, filing each fetch on the matching sound and
 * waterfall connections or, while there are none, in a single slot guarded by its mutex. The total
 * adds the slot's count to the connection's own when the addresses agree, so fetches made before
 * and after connecting meet in one number. Clearing empties the slot for a matching address and
 * leaves the connection's count alone.
 */
#include "rx/served.h"

#include <mutex>

#include <cstring>

#include "init/globals.h"
#include "rx/conn.h"
#include "support/log.h"

// Files fetched before the client's connection record exists are counted here.
static struct {
    std::mutex mutex;
    char ip[64];
    int count;
} slot;

static bool is_loopback(const char *ip) { return strcmp(ip, "127.0.0.1") == 0 || strcmp(ip, "::1") == 0; }

// The comma expression installs web_served as the hook during static initialisation, so no
// start-up code has to register it.
static const bool served_hooked = (web_served_hook = web_served, true);

void web_served(int event, const char *ip, const char *fwd_ip, const char *uri) {
    const char *what = event == WEB_SERVED_CACHED ? "CACHED" : "SENT";
    if (is_loopback(ip)) {
        if (is_loopback(fwd_ip)) {
            if (ctrace & 8) log_printf("SERVED: BOTH loopback %s\n", uri);
            return;
        }
        // A loopback peer is counted under the forwarded address instead.
        ip = fwd_ip;
    }
    bool matched = false;
    for (int ch = 0; ch < rx_chans && ch < N_CHANS_MAX; ch++) {
        conn_t *c = rx_channels[ch].conn;
        if (!c || !c->valid || c->internal_conn || c->api_client) continue;
        if (c->type != STREAM_SOUND && c->type != STREAM_WATERFALL) continue;
        if (strcmp(c->remote_ip, ip) != 0) continue;
        c->served++;
        matched = true;
        if (ctrace & 8) log_printf("SERVED: %6s RX%d #%d %s %s\n", what, ch, c->served, ip, uri);
    }
    if (matched) return;
    std::lock_guard<std::mutex> g(slot.mutex);
    // Only one address is held: a fetch from another displaces it and restarts the count at 1.
    if (strcmp(slot.ip, ip) != 0) {
        snprintf(slot.ip, sizeof(slot.ip), "%s", ip);
        slot.count = 1;
        if (ctrace & 8) log_printf("SERVED: %6s NEW cached #1 %s %s\n", what, ip, uri);
    } else {
        slot.count++;
        if (ctrace & 8) log_printf("SERVED: %6s LAST cached #%d %s %s\n", what, slot.count, ip, uri);
    }
}

int web_served_total(conn_t *conn) {
    std::lock_guard<std::mutex> g(slot.mutex);
    if (strcmp(conn->remote_ip, slot.ip) == 0) {
        // Three fetches before the connection and two after it give 2 + 3 = 5.
        int total = conn->served + slot.count;
        if (ctrace & 8)
            log_printf("SERVED: RESULT served(%d) + cached(%d) = %d %s\n", conn->served, slot.count, total,
                       conn->remote_ip);
        return total;
    }
    if (ctrace & 8)
        log_printf("SERVED: RESULT served(%d) + NO_CACHE_MATCH = %d %s (cached=%s)\n", conn->served, conn->served,
                   conn->remote_ip, slot.ip);
    return conn->served;
}

void web_served_clear(conn_t *conn) {
    std::lock_guard<std::mutex> g(slot.mutex);
    if (strcmp(conn->remote_ip, slot.ip) == 0) {
        if (ctrace & 8) log_printf("SERVED: RESULT CLEAR_CACHE %s %s\n", conn->remote_ip, slot.ip);
        slot.ip[0] = 0;
        slot.count = 0;
    }
}
