// Minimal audio (SND) and waterfall (W/F) stream tasks: they authenticate, answer the
// common commands, record the tuning they are told and end cleanly. The real audio and
// waterfall tasks replace this file.
#include <cstdio>
#include <cstring>

#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

// Keep-alive and password time-out of a stream: 60 s once authenticated, else 20 s.
bool should_close(conn_t *c) {
    u32 age = c->internal_conn ? 0 : timer_sec() - c->keepalive_time;
    c->keepalive_age = age;
    u32 limit = c->auth ? 60 : 20;
    if (age > limit && !c->auth) {
        log_printf("PWD entry timeout\n");
        send_msg(c, false, "MSG password_timeout");
    }
    return c->killed || c->kick_limit || c->stop_data || age > limit;
}

bool snd_cmd(conn_t *c, char *cmd) {
    char mode[16];
    int lo, hi;
    double f;
    if (sscanf(cmd, "SET mod=%15s low_cut=%d high_cut=%d freq=%lf", mode, &lo, &hi, &f) == 4) {
        int m = rx_mode_from_name(mode);
        if (m >= 0) c->mode = m;
        c->freq_hz = (int) (f * 1000 / 10 + 0.5) * 10;
        return true;
    }
    return false;
}

bool wf_cmd(conn_t *c, char *cmd) {
    int z;
    double cf;
    if (sscanf(cmd, "SET zoom=%d cf=%lf", &z, &cf) == 2) {
        c->zoom = z;
        return true;
    }
    return false;
}

}  // namespace

void rx_sound_init() {}
void rx_waterfall_init() {}
void rx_sound_setup(void *) {}
void rx_waterfall_setup(void *) {}
void rx_waterfall_set_compression(int, bool) {}

void rx_sound_shutdown(void *param) {
    conn_t *c = (conn_t *) param;
    if (c->mc) rx_conn_websocket(RX_CONN_CLOSE, c->mc, 0);
}

void rx_waterfall_shutdown(void *param) {
    conn_t *c = (conn_t *) param;
    if (c->mc) rx_conn_websocket(RX_CONN_CLOSE, c->mc, 0);
}

void rx_sound_task(void *param) {
    conn_t *c = (conn_t *) param;
    rx_common_cmd_init(c);
    for (;;) {
        rx_stream_commands(c, STREAM_SOUND, snd_cmd);
        if (!c->arrived && c->ident_set && c->auth) {
            rx_conn_user_log(c, USER_LOG_ARRIVED);
            c->arrived = 1;
        }
        if (should_close(c)) {
            conn_t *wf = rx_conn_other(c, STREAM_WATERFALL);
            if (wf) {
                wf->stop_data = 1;
                rx_enable(c->rx_channel, RX_CHAN_DISABLE);
            } else {
                rx_enable(c->rx_channel, RX_CHAN_FREE);
            }
            rx_conn_remove(c);
        }
        TaskSleepMsec(10);
    }
}

void rx_waterfall_task(void *param) {
    conn_t *c = (conn_t *) param;
    rx_common_cmd_init(c);
    for (;;) {
        rx_stream_commands(c, STREAM_WATERFALL, wf_cmd);
        if (should_close(c)) {
            // A channel the SND partner still uses stays with it.
            if (!rx_conn_other(c, STREAM_SOUND)) rx_enable(c->rx_channel, RX_CHAN_FREE);
            rx_conn_remove(c);
        }
        TaskSleepMsec(10);
    }
}
