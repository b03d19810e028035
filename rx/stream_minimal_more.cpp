// Minimal extension (EXT), monitor (MON) and admin stream tasks: they authenticate,
// answer the common commands and end cleanly. The extension framework, the monitor
// stream and the admin stream replace this file.
#include <cstring>

#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

int notify_chan = -1, notify_seq;
char notify_msg[256];

namespace {

bool should_close(conn_t *c, bool keepalive) {
    u32 age = c->internal_conn || !keepalive ? 0 : timer_sec() - c->keepalive_time;
    c->keepalive_age = age;
    u32 limit = c->auth ? 60 : 20;
    return c->killed || c->kick_limit || c->stop_data || age > limit;
}

void loop(conn_t *c, int type, bool keepalive) {
    rx_common_cmd_init(c);
    for (;;) {
        rx_stream_commands(c, type, nullptr);
        if (should_close(c, keepalive)) rx_conn_remove(c);
        TaskSleepMsec(10);
    }
}

}  // namespace

void ext_kick(int) {}
const char *ext_name_of(const ext_t *) { return ""; }
bool ext_is_heavy(const ext_t *) { return false; }

void extint_setup_c2s(void *) {}
void extint_shutdown_c2s(void *) {}
void extint_c2s(void *param) {
    conn_t *c = (conn_t *) param;
    loop(c, STREAM_EXT, !c->ext_no_keepalive);
}

void rx_monitor_setup(void *) {}
void rx_monitor_task(void *param) { loop((conn_t *) param, STREAM_MONITOR, true); }

void c2s_admin_setup(void *) {}
void c2s_admin_shutdown(void *) {}
void c2s_admin(void *param) {
    conn_t *c = (conn_t *) param;
    loop(c, c->type, admin_keepalive);
}
