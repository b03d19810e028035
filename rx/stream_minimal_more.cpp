// Minimal monitor (MON) stream task: it authenticates, answers the common commands and
// ends cleanly. The monitor stream replaces this file.
#include <cstring>

#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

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

void rx_monitor_setup(void *) {}
void rx_monitor_task(void *param) { loop((conn_t *) param, STREAM_MONITOR, true); }
