// The EXT stream: binds an extension to the connection's channel, passes the extension its
// commands, polls it and closes the connection on kill or keep-alive time-out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "rx/ext/ext.h"
#include "rx/ext/ext_c2s.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

// rx_channel is used as an index into ext_chans, so a connection without a channel (a negative
// number) has to be stopped by this test first.
bool chan_valid(const conn_t *c) { return c->rx_channel >= 0 && c->rx_channel < N_CHANS_MAX; }

void send_client_init(conn_t *c) {
    send_msg(c, false, "MSG version_maj=%d version_min=%d", version_maj, version_min);
    send_msg(c, false, "MSG ext_client_init=%d", drm_lock_owner);
}

// The answer is true even when extint_cmd only logged the text as unknown, so the caller cannot
// learn from it whether an extension took the command.
bool ext_own_cmd(conn_t *c, char *cmd) {
    extint_cmd(c, cmd);
    return true;
}

}  // namespace

void extint_setup_c2s(void *param) {
    conn_t *c = (conn_t *) param;
    conn_printf(c, "EXT extint_setup_c2s SET: rx%d ext_client_init(is_locked)=%d\n", c->rx_channel, drm_lock_owner);
    send_client_init(c);
}

void extint_shutdown_c2s(void *param) {
    conn_t *c = (conn_t *) param;
    if (c->mc) rx_conn_websocket(RX_CONN_CLOSE, c->mc, 0);
}

namespace {
// An extension's user has left and its buffers are freed: the C library's heaps give the
// pages back too (glibc keeps freed blocks below its mmap threshold; musl returns them itself).
void close_ext(ext_t *e, int ch) {
    // An extension without a close_conn hook is skipped altogether, heap trim included.
    if (!e || !e->close_conn) return;
    e->close_conn(ch);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
}  // namespace

void extint_cmd(conn_t *c, char *cmd) {
    int ch = c->rx_channel;
    char *name = nullptr;
    int first_time = 0, unused_chan = 0, n = 0;
    // The m modifier makes sscanf allocate name, which must be freed here. All three fields have
    // to match: a name of more than 32 characters stops at the limit, the next literal fails and
    // the count stays at 1. The rx_chan value is needed for the count but not used.
    if (sscanf(cmd, "SET ext_switch_to_client=%32ms first_time=%d rx_chan=%d", &name, &first_time, &unused_chan) == 3) {
        ext_t *e = ext_find(name);
        // The extension this connection leaves is closed: nothing else would end its tasks.
        ext_t *prev = e && chan_valid(c) && ext_chans[ch].conn == c ? ext_chans[ch].ext.load() : nullptr;
        // Runs before ext_bind, while the channel still has its old binding. Choosing the same
        // extension again closes nothing, and an unknown name leaves prev null, so the current
        // extension keeps running.
        if (prev && prev != e) close_ext(prev, ch);
        if (!e) {
            static log_rate_t log_unknown(1, 16);
            if (log_unknown.due()) log_printf("EXT ext_switch_to_client UNKNOWN EXT: <%s>%s\n", name, log_unknown.more());
        } else if (ext_bind(c, e)) {
            TaskName(e->name);
            // Only the channel bits are replaced; the task's other flags are kept.
            TaskSetFlags((TaskFlags() & ~TASK_CHAN_MASK) | TASK_CHAN | (ch & TASK_CHAN_MASK));
            send_msg(c, false, "MSG EXT-STOP-FLUSH-INPUT");
            if (first_time && e->receive_msgs) {
                // The result of this call is ignored, so an extension that does not know
                // ext_server_init is not logged as it would be for a client's command.
                char init[] = "SET ext_server_init";
                e->receive_msgs(init, ch);
            }
        }
        free(name);
        return;
    }
    // sscanf may have allocated name before a later field failed to match, and freeing a null
    // pointer does nothing, so this covers both outcomes.
    free(name);
    if (sscanf(cmd, "SET ext_blur=%d", &n) == 1) {
        // The number in the command only has to parse; the channel cleared is the connection's
        // own.
        if (chan_valid(c)) ext_channel_clear(ch);
        return;
    }
    // Swallowed so that it neither reaches the extension nor gets logged as unknown.
    if (strcmp(cmd, "SET init") == 0) return;
    if (strcmp(cmd, "SET ext_is_locked_status") == 0) {
        conn_printf(c, "EXT ext_is_locked_status SET: rx%d ext_client_init=%d(is_locked)\n", ch, drm_lock_owner);
        send_client_init(c);
        return;
    }
    if (strcmp(cmd, "SET ext_no_keepalive") == 0) {
        // From now on extint_poll takes the age as 0, so silence no longer ends this connection,
        // while a kill, kick or stop still does.
        c->ext_no_keepalive = 1;
        return;
    }
    if (!chan_valid(c)) {
        log_printf("### extint_c2s: %s CONN%d(%p) rx_channel == -1?\n", cmd, c->self_idx, (void *) c);
        return;
    }
    ext_t *e = ext_chans[ch].ext;
    if (!e) {
        log_printf("### extint_c2s: %s CONN%d(%p) rx_channel=%d ext NULL?\n", cmd, c->self_idx, (void *) c, ch);
        return;
    }
    if (!e->receive_msgs) {
        log_printf("### extint_c2s: %s CONN%d(%p) RX%d(%p) ext->receive_msgs == NULL?\n", cmd, c->self_idx,
                   (void *) c, ch, (void *) e);
        return;
    }
    if (!e->receive_msgs(cmd, ch)) {
        // The length and the first three bytes are logged as numbers, which shows control
        // characters and empty texts. Each byte is read only if the text is long enough to hold
        // it.
        int sl = (int) strlen(cmd);
        static log_rate_t log_bad(1, 64);
        if (log_bad.due())
            log_printf("EXT extint_c2s: %s CONN%d(%p) unknown command: sl=%d %d|%d|%d [%.128s] ip=%s "
                       "==================================%s\n",
                       c->ext ? c->ext->name : "?", c->self_idx, (void *) c, sl, sl > 0 ? cmd[0] : 0,
                       sl > 1 ? cmd[1] : 0, sl > 2 ? cmd[2] : 0, cmd, c->remote_ip, log_bad.more());
    }
}

bool extint_poll(conn_t *c) {
    u32 age = c->ext_no_keepalive || c->internal_conn ? 0 : timer_sec() - c->keepalive_time;
    c->keepalive_age = age;
    int ch = c->rx_channel;
    // An age of exactly 60 s is still accepted; 61 closes.
    if (age > 60 || c->killed || c->kick_limit || c->stop_data) {
        if (chan_valid(c)) {
            ext_t *e = ext_chans[ch].conn == c ? ext_chans[ch].ext.load() : nullptr;
            // The extension is closed while the binding still stands, and the binding is cleared
            // after. If another connection owns the channel, e is null and nothing is closed.
            close_ext(e, ch);
            // Only this connection's binding: a newer EXT connection may own the channel.
            if (ext_chans[ch].conn == c) ext_channel_clear(ch);
        }
        return true;
    }
    if (chan_valid(c) && ext_chans[ch].conn == c) {
        ext_t *e = ext_chans[ch].ext;
        if (e && e->version == EXT_MAGIC && e->poll) e->poll(ch);
    }
    return false;
}

void extint_c2s(void *param) {
    conn_t *c = (conn_t *) param;
    rx_common_cmd_init(c);
    // Each pass handles commands, then polls, then sleeps, so a kill that arrives during the sleep
    // is acted on in the next pass.
    for (;;) {
        rx_stream_commands(c, STREAM_EXT, ext_own_cmd);
        if (extint_poll(c)) {
            rx_conn_remove(c);
            // rx_conn_remove is expected to end this task; if it came back, the loop would go on
            // with a removed record.
            panic("shouldn't return");
        }
        TaskSleep("ext-cmd", 250000);
    }
}
