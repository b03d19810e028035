// A connection's two message queues, as its stream task and the web layer use them.
#include <cstring>

#include "init/globals.h"
#include "rx/conn.h"
#include "rx/send_msg.h"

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
