/*
 * Serves clients that queue for a free channel or camp on one in use. rx_monitor_task offers each
 * command to the common interpreter first and, if that declines it and the client is
 * authenticated, to rx_monitor_cmd. Without a command to handle it runs rx_monitor_idle, which
 * ends a camp whose user has left and tells when to close. A camp is recorded twice, in the
 * channel's slots under conn_lock and in the task's mon_state_t, and the two must change together.
 */
#include "rx/mon/mon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/ndesc.h"
#include "rx/cmd_table.h"
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

// Shared by all queued clients: no go is given before this second.
u32 queue_next_go;

namespace {
constexpr u32 KEEPALIVE_SEC = 60;
constexpr u32 GO_HOLD_SEC = 10;

// Clamped because the result bounds the index into the N_CAMP slots of a channel.
int slots_used() { return std::clamp(n_camp, 0, N_CAMP); }
bool is_chan(int ch) { return ch >= 0 && ch < std::min(rx_chans, N_CHANS_MAX); }
}  // namespace

bool rx_monitor_uncamp(conn_t *conn) {
    // rx_monitor_camp calls this with conn_lock already held, so the lock must allow the same task
    // to take it twice.
    lock_guard_t g(&conn_lock);
    bool was = false;
    for (rx_chan_t &rc : rx_channels)
        for (int k = 0; k < N_CAMP; k++)
            if (rc.camp_conn[k] == conn) {
                rc.camp_conn[k] = nullptr;
                rc.camp_port[k] = 0;
                if (rc.n_campers > 0) rc.n_campers--;
                was = true;
            }
    conn->mon_camping = 0;
    return was;
}

// Returns 1 when camped, 0 when refused and -1 when asked only to leave. The old camp is given up
// first in every case, so a refused move leaves the client camped nowhere; left tells the caller
// that a camp ended.
int rx_monitor_camp(conn_t *conn, mon_state_t *st, int ch, bool *left) {
    lock_guard_t g(&conn_lock);
    *left = rx_monitor_uncamp(conn) || st->camp_chan >= 0;
    st->camp_chan = -1;
    if (ch == -1) return -1;
    if (!is_chan(ch)) return 0;
    rx_chan_t &rc = rx_channels[ch];
    if (rc.n_campers >= slots_used()) return 0;
    for (int k = 0; k < slots_used(); k++) {
        if (rc.camp_conn[k]) continue;
        rc.camp_conn[k] = conn;
        rc.camp_port[k] = conn->remote_port;
        rc.n_campers++;
        st->camp_chan = ch;
        return 1;
    }
    return 0;
}

// Every call with on set stamps a new time, so a client that repeats the request loses its earlier
// place.
void rx_monitor_qset(conn_t *conn, bool on) {
    lock_guard_t g(&conn_lock);
    conn->mon_queued = on;
    // 0 means "not queued": a queue joined in the first second still has an entry time.
    conn->arrival = on ? std::max(timer_sec(), 1u) : 0;
}

int rx_monitor_qpos(conn_t *conn, int *len, int *go) {
    int n = chan_no_pwd(true);
    int priv = rx_conn_count(CONN_COUNT_PRIV, 0, conn);
    lock_guard_t g(&conn_lock);
    int pos = 0, queued = 0;
    for (conn_t &c : conns) {
        if (!c.valid || c.type != STREAM_MONITOR || !c.mon_queued || !c.arrival) continue;
        queued++;
        // The connection counts itself, so a lone waiter is at 1 and 0 is left for one that is not
        // waiting.
        if (c.arrival <= conn->arrival) pos++;
    }
    if (!conn->mon_queued || !conn->arrival) pos = 0;  // not waiting: no place in the queue
    int free_n = rx_count_free_chans(0);
    // With n at 0 one free channel is enough. Otherwise, with 8 channels, n = 2 and priv = 1, the
    // left side is 5 and at least 6 must be free.
    bool available = n == 0 ? free_n > 0 : std::max(0, rx_chans - n - priv) < free_n;
    u32 now = timer_sec();
    *go = 0;
    if (available && conn->mon_queued && conn->arrival && pos == 1 && now >= queue_next_go) {
        *go = 1;
        // A go at second 100 holds back the next until 110, which gives the client time to take
        // the channel before another is called.
        queue_next_go = now + GO_HOLD_SEC;
    }
    *len = queued;
    return pos;
}

namespace {

// One monitor command: the connection, its camping state and the text.
struct mon_cmd_t {
    conn_t *conn;
    mon_state_t *st;
    const char *cmd;
};

int camp(mon_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET MON_CAMP=%d", &v) != 1) return false;
    bool left = false;
    int r = rx_monitor_camp(a.conn, a.st, v, &left);
    // Sent before the result of the new request, and also for -1 when there was no camp to end.
    if (left || v == -1) send_msg(a.conn, false, "MSG audio_camp=1,0");
    if (v != -1) send_msg(a.conn, false, "MSG camp=%d,%d", r == 1, v);
    return true;
}

int qset(mon_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET MON_QSET=%d", &v) != 1) return false;
    rx_monitor_qset(a.conn, v != 0);
    return true;
}

int qpos(mon_cmd_t &a) {
    int len, go;
    int pos = rx_monitor_qpos(a.conn, &len, &go);
    send_msg(a.conn, false, "MSG qpos=%d,%d,%d", pos, len, go);
    return true;
}

const cmd_row_t<mon_cmd_t> mon_rows[] = {
    {"SET MON_CAMP=", CMD_ARGS, CMD_ANY, camp},
    {"SET MON_QSET=", CMD_ARGS, CMD_ANY, qset},
    {"SET MON_QPOS", CMD_EXACT, CMD_ANY, qpos},
};

}  // namespace

bool rx_monitor_cmd(conn_t *conn, mon_state_t *st, char *cmd) {
    mon_cmd_t a{conn, st, cmd};
    return cmd_rows_run<mon_cmd_t>(mon_rows, a, conn, cmd);
}

bool rx_monitor_idle(conn_t *conn, mon_state_t *st) {
    if (st->camp_chan >= 0) {
        bool gone;
        {
            // The lock covers reading the channel's connection and its fields, and is released
            // before the message is sent.
            lock_guard_t g(&conn_lock);
            conn_t *u = rx_channels[st->camp_chan].conn;
            gone = !u || !u->valid || u->type != STREAM_SOUND;
        }
        if (gone) {
            send_msg(conn, false, "MSG camp_disconnect");
            // Out of the slots too: a new user of the channel would otherwise stream to a
            // camper that was told it is over, and the slot stays taken.
            rx_monitor_uncamp(conn);
            st->camp_chan = -1;
        }
    }
    u32 age = conn->internal_conn ? 0 : timer_sec() - conn->keepalive_time;
    conn->keepalive_age = age;
    if (age > KEEPALIVE_SEC) return false;
    return !(conn->killed || conn->kick_limit || conn->stop_data);
}

void rx_monitor_shutdown(void *param) {
    // The record is reset and may serve another client next: its slots must not outlive it.
    rx_monitor_uncamp((conn_t *) param);
}

void rx_monitor_setup(void *) {}

void rx_monitor_task(void *param) {
    conn_t *conn = (conn_t *) param;
    rx_common_cmd_init(conn);
    // -1 means not camping, since 0 is a real channel.
    mon_state_t st = {-1, false};
    for (;;) {
        nbuf_t *nb = nullptr;
        // A connection being killed or stopped skips its remaining commands and goes straight to
        // the idle check, which closes it.
        if (!conn->killed && !conn->stop_data && conn_queue_next(conn, &nb, false) > 0) {
            char *cmd = nb->buf;
            if (rx_common_cmd(STREAM_MONITOR, conn, cmd)) {
                if (!st.monitor_sent && strncmp(cmd, "SET auth", 8) == 0) {
                    send_msg(conn, false, "MSG monitor");
                    st.monitor_sent = true;
                }
            } else if (conn->auth) {
                rx_monitor_cmd(conn, &st, cmd);
            }
            // cmd points into nb, so the buffer is given back only after the handlers are done.
            conn_queue_done(conn, nb);
            // Waiting commands are worked off without a sleep between them.
            continue;
        }
        if (!rx_monitor_idle(conn, &st)) rx_conn_remove(conn);
        TaskSleep("mon-cmd", 250000);
    }
}
