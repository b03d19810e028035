#pragma once
// The update task's hold on the admin connection that asked for it: the task runs for
// minutes, and the record may have been closed and handed to another client meanwhile.
#include "support/types.h"

struct conn_t;
struct web_conn;

struct admin_ref_t {
    conn_t *c = nullptr;
    web_conn *mc = nullptr;
    u64 tstamp = 0;
    int port = 0;
};

admin_ref_t admin_ref(conn_t *c);
// Still the same open connection.
bool admin_ref_alive(const admin_ref_t &r);
// Sends "MSG <name>=<json>" when the connection is still there.
void admin_ref_msg(const admin_ref_t &r, const char *name, const char *json);
// The kind of update the connection asked for (0 none, 1 check, 2 build).
void admin_ref_update_kind(const admin_ref_t &r, int kind);
