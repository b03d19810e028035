// The logger's view of the connection table: the channel map and connection field of
// every line's prefix, and the admin console that LL_ADMIN text goes to.
#include <cstdio>
#include <cstring>

#include "init/globals.h"
#include "rx/conn.h"
#include "support/log.h"
#include "rx/send_msg.h"

namespace {
char hexdig(int n) { return "0123456789ABCDEF"[n & 15]; }

// rx_chans characters of channel map, a blank, then rx_chans characters naming the
// connection: its channel's digit at the channel's place, or "[nn]" right-aligned.
void line_prefix(char *out, size_t size, conn_t *conn) {
    int nch = rx_chans;
    if (nch < 0) nch = 0;
    if (nch > N_CHANS_MAX) nch = N_CHANS_MAX;
    int n = 0;
    for (int i = 0; i < nch && n < (int) size - 1; i++) out[n++] = rx_channels[i].busy ? hexdig(i) : '.';
    if (n < (int) size - 1) out[n++] = ' ';
    out[n] = '\0';

    char field[32];
    memset(field, ' ', nch);
    field[nch] = '\0';
    if (conn) {
        bool chan_kind = conn->type == STREAM_SOUND || conn->type == STREAM_WATERFALL || conn->type == STREAM_EXT;
        if (chan_kind && conn->rx_channel >= 0 && conn->rx_channel < nch) {
            field[conn->rx_channel] = hexdig(conn->rx_channel);
        } else {
            char tag[16];
            snprintf(tag, sizeof(tag), "[%02d]", conn->self_idx);
            snprintf(field, sizeof(field), "%*s", nch, tag);
        }
    }
    snprintf(out + n, size - n, "%s", field);
}

conn_t *admin_conn() {
    for (int i = 0; i < N_CONNS; i++) {
        conn_t *c = &conns[i];
        if (c->valid && (c->type == STREAM_ADMIN || c->type == STREAM_MFG) && c->mc) return c;
    }
    return nullptr;
}

void admin_send(conn_t *c, const char *text) { send_msg_encoded(c, "MSG", "status_msg_text", "%s", text); }

conn_t *chan_conn(int rx_chan) { return rx_chan >= 0 && rx_chan < N_CHANS_MAX ? rx_channels[rx_chan].conn : nullptr; }

struct register_t {
    register_t() { log_set_hooks({line_prefix, admin_conn, admin_send, chan_conn}); }
} registered;
}  // namespace
