/*
 * Opens up to three connections from inside the server and sends each the login and set-up
 * commands of its stream. For every requested stream a web_conn is filled by hand,
 * rx_conn_websocket makes a connection of it, and the commands follow. Sound comes first because
 * the extension stream names the sound connection's receive channel. If a stream cannot be opened,
 * the ones already open are closed and the set-up returns false.
 */
#include "rx/iconn.h"

#include <cstdio>
#include <cstring>

#include "net/net.h"
#include "rx/conn.h"
#include "rx/send_msg.h"
#include "support/log.h"

namespace {
void fill(web_conn *wc, char *uri, size_t n, u64 ts, const char *stream, int port) {
    memset((void *) wc, 0, sizeof(*wc));
    // The longest result fits the 32-byte buffers: 20 digits, a slash, three letters and the
    // terminator make 25.
    snprintf(uri, n, "%llu/%s", (unsigned long long) ts, stream);
    // Only the pointer is stored, so the buffer must live as long as wc. Both sit in one
    // internal_conn_t, and a copy of that struct would still point into the original.
    wc->uri = uri;
    wc->request_method = "GET";
    wc->http_version = "1.1";
    snprintf(wc->remote_ip, sizeof(wc->remote_ip), "127.0.0.1");
    snprintf(wc->local_ip, sizeof(wc->local_ip), "127.0.0.1");
    wc->remote_port = (unsigned short) port;
    wc->local_port = (unsigned short) net.port;
    wc->is_websocket = 1;
}
}  // namespace

bool internal_conn_setup(u4_t flags, internal_conn_t *ic, int instance, int port_base, float freq_kHz,
                         float wf_cf_kHz, int conn_flags, const char *mode, int low_cut, int high_cut,
                         const char *ident_user, const char *geoloc, const char *ext_name, int zoom, int mindb,
                         int maxdb, int wf_speed, int wf_comp) {
    // Null pointers mark streams not yet opened, which lets internal_conn_close run after a
    // failure at any stage. A set still in use must be closed before its struct is passed here
    // again.
    memset((void *) ic, 0, sizeof(*ic));
    u64 ts = rx_internal_tstamp();
    // Each instance takes three ports: with port_base 1000, instance 2 gets 1006 for sound, 1007
    // for waterfall and 1008 for the extension.
    int port = port_base + 3 * instance;
    // Refused before anything is opened, since the extension step reads ic->csnd->rx_channel.
    if ((flags & ICONN_WS_EXT) && !(flags & ICONN_WS_SND)) {
        log_printf("internal_conn_setup: %s need (ICONN_WS_EXT | ICONN_WS_SND) instance=%d uri=%s port=%d\n",
                   ext_name ? ext_name : "", instance, "EXT", port + 2);
        return false;
    }
    if (flags & ICONN_WS_SND) {
        fill(&ic->wc_snd, ic->uri_snd, sizeof(ic->uri_snd), ts, "SND", port);
        ic->csnd = rx_conn_websocket(RX_CONN_NEW_INTERNAL, &ic->wc_snd, conn_flags);
        if (!ic->csnd) {
            internal_conn_close(ic);
            return false;
        }
        conn_t *c = ic->csnd;
        c->iconn_snd_capture = 1;
        internal_conn_send_cmd(c, "SET auth t=norva p=");
        internal_conn_send_cmd(c, "SET AR OK in=12000 out=44100");
        internal_conn_send_cmd(c, "SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50");
        internal_conn_send_cmd(c, "SET mod=%s low_cut=%d high_cut=%d freq=%.3f", mode ? mode : "am", low_cut, high_cut,
                               freq_kHz);
        internal_conn_send_cmd(c, "SET ident_user=%s", ident_user ? ident_user : "");
        if (geoloc) internal_conn_send_cmd(c, "SET geoloc=%s", geoloc);
    }
    if (flags & ICONN_WS_WF) {
        fill(&ic->wc_wf, ic->uri_wf, sizeof(ic->uri_wf), ts, "W/F", port + 1);
        ic->cwf = rx_conn_websocket(RX_CONN_NEW_INTERNAL, &ic->wc_wf, conn_flags);
        if (!ic->cwf) {
            internal_conn_close(ic);
            return false;
        }
        conn_t *c = ic->cwf;
        c->iconn_wf_capture = 1;
        internal_conn_send_cmd(c, "SET auth t=norva p=");
        internal_conn_send_cmd(c, "SET zoom=%d cf=%.3f", zoom, wf_cf_kHz);
        internal_conn_send_cmd(c, "SET maxdb=%d mindb=%d", maxdb, mindb);
        internal_conn_send_cmd(c, "SET wf_speed=%d", wf_speed);
        internal_conn_send_cmd(c, "SET wf_comp=%d", wf_comp);
        // The user's name and place are sent once per set, on the sound connection if there is one
        // and otherwise here.
        if (!ic->csnd) {
            internal_conn_send_cmd(c, "SET ident_user=%s", ident_user ? ident_user : "");
            if (geoloc) internal_conn_send_cmd(c, "SET geoloc=%s", geoloc);
        }
    }
    if (flags & ICONN_WS_EXT) {
        fill(&ic->wc_ext, ic->uri_ext, sizeof(ic->uri_ext), ts, "EXT", port + 2);
        ic->cext = rx_conn_websocket(RX_CONN_NEW_INTERNAL, &ic->wc_ext, conn_flags);
        if (!ic->cext) {
            internal_conn_close(ic);
            return false;
        }
        internal_conn_send_cmd(ic->cext, "SET auth t=norva p=");
        // first_time=1 makes extint_cmd follow the binding with ext_server_init, for an extension
        // that takes messages.
        internal_conn_send_cmd(ic->cext, "SET ext_switch_to_client=%s first_time=1 rx_chan=%d", ext_name ? ext_name : "",
                               ic->csnd->rx_channel);
    }
    return true;
}

void internal_conn_close(internal_conn_t *ic) {
    if (ic->csnd) rx_conn_websocket(RX_CONN_CLOSE, &ic->wc_snd, 0);
    if (ic->cwf) rx_conn_websocket(RX_CONN_CLOSE, &ic->wc_wf, 0);
    if (ic->cext) rx_conn_websocket(RX_CONN_CLOSE, &ic->wc_ext, 0);
}
