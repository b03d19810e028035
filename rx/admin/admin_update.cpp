/*
 * Holds an admin connection by a snapshot of its identity: the reference functions compare it with
 * the live record first and do nothing once that record was closed or reused.
 */
#include "rx/admin/admin_update.h"

#include "rx/conn.h"
#include "rx/send_msg.h"

admin_ref_t admin_ref(conn_t *c) {
    admin_ref_t r;
    // An invalid connection yields the empty reference, which admin_ref_alive rejects.
    if (!c || !c->valid) return r;
    r.c = c;
    r.mc = c->mc;
    r.tstamp = c->tstamp;
    r.port = c->remote_port;
    return r;
}

bool admin_ref_alive(const admin_ref_t &r) {
    const conn_t *c = r.c;
    return c && c->valid && c->type == STREAM_ADMIN && c->mc == r.mc && c->tstamp == r.tstamp &&
           c->remote_port == r.port;
}

void admin_ref_msg(const admin_ref_t &r, const char *name, const char *json) {
    if (admin_ref_alive(r)) send_msg(r.c, false, "MSG %s=%s", name, json);
}

void admin_ref_update_kind(const admin_ref_t &r, int kind) {
    if (admin_ref_alive(r)) r.c->update_check = kind;
}
