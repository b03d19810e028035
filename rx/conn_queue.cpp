// A connection's two message queues, as its stream task and the web layer use them.
#include <cstring>

#include "init/globals.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/save_check.h"
#include "rx/send_msg.h"
#include "support/task.h"
#include "web/web.h"

int conn_queue_next(conn_t *conn, nbuf_t **out, bool output) {
    *out = nullptr;
    if (conn->stop_data) return 0;
    ndesc_t *nd = output ? &conn->s2c : &conn->c2s;
    if (!nd->mc) return -1;
    nbuf_t *nb = nbuf_dequeue(nd);
    if (!nb) return 0;
    *out = nb;
    if (cmd_debug) {
        nb->buf[nb->len] = '\0';
        send_msg_trace(conn, nb->buf, nb->len, '<');
    }
    return nb->len;
}

// A release store: the consumer's last reads of the message happen before the
// producer, which sees done, frees it.
void conn_queue_done(conn_t *, nbuf_t *nb) {
    if (nb) __atomic_store_n(&nb->done, (u1_t) 1, __ATOMIC_RELEASE);
}

void conn_send_frame(conn_t *conn, const void *data, int len) {
    if (conn->stop_data) return;
    if (conn->internal_conn) {
        // A loop-back consumer takes only the kinds it asked to capture.
        const char *p = (const char *) data;
        bool snd = len >= 3 && memcmp(p, "SND", 3) == 0;
        bool wf = len >= 4 && memcmp(p, "W/F ", 4) == 0;
        if (!((snd && conn->iconn_snd_capture) || (wf && conn->iconn_wf_capture))) return;
    }
    nbuf_enqueue(&conn->s2c, data, len);
}

void conn_queues_purge(conn_t *conn) {
    nbuf_purge(&conn->c2s);
    nbuf_purge(&conn->s2c);
}

bool conn_ws_frame(web_conn *mc) {
    conn_t *c = web_conn_record ? web_conn_record(RX_CONN_NEW, mc, 0) : nullptr;
    if (c == &rx_conn_pending) {
        rx_conn_hold_frame(mc, mc->content, (int) mc->content_len);
        return true;
    }
    if (!c || c->stop_data) return false;
    if (!nbuf_enqueue(&c->c2s, mc->content, (int) mc->content_len))
        save_piece_dropped(c, mc, mc->content, (int) mc->content_len);
    // A stream task waiting for its next block takes the command now; the waterfall's wait
    // for its next frame time and the audio's wait for its set-up are ended too.
    bool timed = c->type == STREAM_WATERFALL || c->type == STREAM_SOUND;
    if (c->task_func) TaskWakeup(c->task_id, timed ? TW_TIMED : 0);
    return true;
}

bool conn_ws_write(web_conn *mc, void (*dropped)(web_conn *mc, int rv)) {
    bool wrote = false;
    conn_t *c = web_conn_record ? web_conn_record(RX_CONN_FIND, mc, 0) : nullptr;
    while (c && !c->stop_data) {
        nbuf_t *nb = nbuf_dequeue(&c->s2c);
        if (!nb) break;
        int rv = (int) mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, nb->buf, nb->len);
        if (rv < 1) dropped(mc, rv);
        conn_queue_done(c, nb);
        wrote = true;
    }
    return wrote;
}
