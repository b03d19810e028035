// The DRM extension inside the server: browser commands on a channel's control record, the
// exclusive-use lock, the relay of the child's messages and test-file playback.
#include <cstdio>
#include <cstring>

#include "extensions/DRM/DRM.h"
#include "extensions/DRM/drm_msg.h"
#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "support/log.h"
#include "support/shmem.h"
#include "support/timer.h"

namespace {

// Valid numbers run from 0 to drm_chan - 1, so -1 and the channels past the DRM ones are refused
// before drm_shmem_rec() is called.
bool has_record(int rx_chan) { return rx_chan >= 0 && rx_chan < drm_info.drm_chan; }

// The channel's control record, or null for a channel past the DRM channels.
drm_shmem_t *rec(int rx_chan) { return has_record(rx_chan) ? drm_shmem_rec(rx_chan) : nullptr; }

// The number after a row's name: "NAME%d".
bool arg(const ext_cmd_t &a, const char *name, int *v) { return sscanf(a.cmd + strlen(name), "%d", v) == 1; }

// A child that has died (killed, crashed) is started again, at most every few seconds, and
// a session it served is handed to the new one.
void child_check(int rx_chan, drm_shmem_t *d) {
    // Time of the last restart per channel; 0 means none so far.
    static u32 last_ms[DRM_MAX_RX];
    if (rx_chan < 0 || rx_chan >= DRM_MAX_RX) return;
    const u32 now = timer_ms();
    if (last_ms[rx_chan] && now - last_ms[rx_chan] < 5000) return;
    const int pid = shmem_ipc_restart(DRM_SIG(rx_chan));
    if (pid == 0) return;
    // The low bit is set so that a restart at time 0 is not taken for none; it shifts the 5 s
    // limit by 1 ms at most.
    last_ms[rx_chan] = now | 1;
    log_printf("DRM: the child of rx%d had gone: started again (pid %d)\n", rx_chan, pid);
    // The new child has not been invoked yet, so a session in progress is invoked again. If the
    // restart failed, invoked is cleared and a later lock_set() can invoke.
    if (pid > 0 && d->invoked) shmem_ipc_invoke(DRM_SIG(rx_chan), rx_chan, false);
    else d->invoked = 0;
}

void lock_set(int rx_chan, conn_t *conn) {
    int heavy = 0;
    const int free_chans = rx_count_free_chans(0, nullptr, &heavy);
    // The count from the call is dropped, so the log and the page get heavy=0.
    heavy = 0;
    const int inuse = rx_chans - free_chans;
    const int prev = drm_lock_owner;
    drm_lock_owner = has_record(rx_chan) ? 1 : 0;
    log_printf("DRM multi-core lock_set: inuse=%d heavy=%d rx_chan=%d drm_chan=%d prev=%d locked=%d\n", inuse, heavy,
               rx_chan, drm_info.drm_chan, prev, drm_lock_owner);
    int locked = 0;
    if (drm_lock_owner) {
        conn->drm_locked = 1;
        drm_shmem_t *d = drm_shmem_rec(rx_chan);
        // Must run before the test below, as it can clear invoked when a restart fails.
        child_check(rx_chan, d);
        // The child's loop goes on across sessions, so it is invoked once and later sessions only
        // change run.
        if (!d->invoked) {
            chan_printf(rx_chan, "DRM ext_server_init shmem_ipc_invoke rx_chan=%d\n", rx_chan);
            shmem_ipc_invoke(DRM_SIG(rx_chan), rx_chan, false);
            d->invoked = 1;
        }
        locked = 1;
    }
    log_printf("DRM FINAL: inuse=%d heavy=%d locked=%d\n", inuse, heavy, locked);
    ext_send_msg(rx_chan, false, "EXT inuse=%d heavy=%d locked=%d", inuse, heavy, locked);
}

void test_set(int rx_chan, drm_shmem_t *d, int v) {
    log_printf("DRM test=%d rx_chan=%d\n", v, rx_chan);
    d->test = v;
    // Both recordings must be loaded, whichever one is asked for; otherwise the test stays off.
    if (!drm_info.tsamp_s[0] || !drm_info.tsamp_s[1]) {
        d->test = 0;
        return;
    }
    if (v == 0) {
        ext_clear_iq_callback(rx_chan);
        return;
    }
    // The read position and count are set before the callback is installed, as it uses them from
    // its first block. Values other than 1 select the second file.
    d->test_rd = drm_info.tsamp_s[v == 1 ? 0 : 1];
    d->test_played = 0;
    ext_set_iq_callback(DRM_test_iq_callback, rx_chan, 0);
}

int ready_cmd(ext_cmd_t &a) {
    ext_send_ready(a.ch);
    if (drm_shmem_t *d = rec(a.ch)) d->rx_chan = a.ch;
    return 1;
}

// A page may say it is ready before it may use the receiver.
const ext_cmd_row_t open_rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
};

// The commands below take effect on a channel with a control record; another takes them and
// changes nothing.

int lock_set_cmd(ext_cmd_t &a) {
    // conn is not null here: DRM_receive_msgs() checks it before it runs these rows.
    lock_set(a.ch, rx_channels[a.ch].conn);
    return 1;
}

int lock_clear_cmd(ext_cmd_t &a) {
    drm_shmem_t *d = rec(a.ch);
    if (!d) return 1;
    drm_lock_owner = 0;
    // The child leaves its decoding loop after the current pass and waits for the next run
    // command.
    d->run = 0;
    log_printf("DRM lock_clear\n");
    return 1;
}

int run_cmd(ext_cmd_t &a) {
    int v = 0;
    // Without a number the handler returns 0, for a command not taken; 1 means taken, even when
    // the channel has no record.
    if (!arg(a, "SET run=", &v)) return 0;
    drm_shmem_t *d = rec(a.ch);
    if (!d) return 1;
    d->run = v;
    // The child reads dbgUs and the first three p_i values on every pass, so they may follow run.
    d->dbgUs = server_flags.dbgUs;
    for (int i = 0; i < 4; i++) d->p_i[i] = p_i[i];
    log_printf("DRM run=%d rx_chan=%d dbgUs=%d p_i[0]=%d\n", v, a.ch, d->dbgUs, d->p_i[0]);
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET test=", &v)) return 0;
    if (drm_shmem_t *d = rec(a.ch)) test_set(a.ch, d, v);
    return 1;
}

int lpf_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET lpf=", &v)) return 0;
    drm_shmem_t *d = rec(a.ch);
    if (!d) return 1;
    d->lpf = v != 0;  // on or off: each other value designed the filter again
    chan_printf(a.ch, "DRM lpf=%d rx_chan=%d\n", v, a.ch);
    return 1;
}

int svc_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET svc=", &v)) return 0;
    // svc=1 is stored as 0 and svc=4 as 3; svc=0 and svc=5 both give -1.
    if (drm_shmem_t *d = rec(a.ch)) d->svc = v >= 1 && v <= 4 ? v - 1 : -1;  // services 1-4; else none chosen
    return 1;
}

int journaline_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET journaline_objID=", &v)) return 0;
    drm_shmem_t *d = rec(a.ch);
    if (!d) return 1;
    if (v > 0xffff) return 1;  // object ids are 16 bits; a negative one resets the list
    log_printf("DRM journaline_objID=0x%x\n", v);
    d->journaline_id = v < 0 ? -1 : v;
    d->journaline_req = 1;
    return 1;
}

int debug_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET debug=", &v)) return 0;
    if (drm_shmem_t *d = rec(a.ch)) d->debug = v;
    return 1;
}

int send_iq_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET send_iq=", &v)) return 0;
    if (drm_shmem_t *d = rec(a.ch)) d->send_iq = v != 0;
    return 1;
}

int monitor_cmd(ext_cmd_t &a) {
    int v = 0;
    if (!arg(a, "SET monitor=", &v)) return 0;
    if (drm_shmem_t *d = rec(a.ch)) d->monitor = v != 0;
    return 1;
}

int reset_cmd(ext_cmd_t &a) {
    drm_shmem_t *d = rec(a.ch);
    if (!d) return 1;
    // Counters and debugging restart and a request for object 0 is raised; run, test and the
    // chosen service keep their values.
    d->iq_samples[0] = d->iq_samples[1] = 0;
    d->reserved = 0;
    d->iq_underruns = d->audio_underruns = 0;
    d->journaline_id = 0;
    d->journaline_req = 1;
    d->debug = 0;
    return 1;
}

// A prefix row's name is repeated in its handler, where arg() skips its length to reach the
// number, so both must be changed together.
const ext_cmd_row_t rows[] = {
    {"SET lock_set", CMD_EXACT, CMD_ANY, lock_set_cmd},
    {"SET lock_clear", CMD_EXACT, CMD_ANY, lock_clear_cmd},
    {"SET run=", CMD_PREFIX, CMD_ANY, run_cmd},
    {"SET test=", CMD_PREFIX, CMD_ANY, test_cmd},
    {"SET lpf=", CMD_PREFIX, CMD_ANY, lpf_cmd},
    {"SET svc=", CMD_PREFIX, CMD_ANY, svc_cmd},
    {"SET journaline_objID=", CMD_PREFIX, CMD_ANY, journaline_cmd},
    {"SET debug=", CMD_PREFIX, CMD_ANY, debug_cmd},
    {"SET send_iq=", CMD_PREFIX, CMD_ANY, send_iq_cmd},
    {"SET monitor=", CMD_PREFIX, CMD_ANY, monitor_cmd},
    {"SET reset", CMD_EXACT, CMD_ANY, reset_cmd},
};

}  // namespace

bool DRM_receive_msgs(char *msg, int rx_chan) {
    const bool enable = cfg_bool(cfg, "DRM.enable");
    if (rx_chan == -1) {
        log_printf("DRM enable=%d <%s>\n", enable, msg);
        log_printf("DRM rx_chan == -1?\n");
        rx_conn_dump();
        return true;
    }
    chan_printf(rx_chan, "DRM enable=%d <%s>\n", enable, msg);
    if (ext_cmds_run(open_rows, msg, rx_chan)) return true;
    conn_t *conn = ext_chan_ok(rx_chan) ? rx_channels[rx_chan].conn : nullptr;
    if (!conn) {
        chan_printf(rx_chan, "DRM conn == NULL?\n");
        rx_conn_dump();
        return true;
    }
    chan_printf(rx_chan, "DRM conn=%p isLocal=%d\n", (void *) conn, conn->is_local);
    // Local connections may use the extension even while it is disabled; others are kicked.
    if (!enable && !conn->is_local) {
        chan_printf(rx_chan, "DRM not enabled, kicked!\n");
        ext_kick(rx_chan);
        return true;
    }
    return ext_cmds_run(rows, msg, rx_chan);
}

void DRM_close(int rx_chan) {
    if (!has_record(rx_chan)) return;
    // invoked stays set: the child lives on and idles until a later session sets run.
    drm_shmem_rec(rx_chan)->run = 0;
    drm_shmem_rec(rx_chan)->debug = 0;  // a listener's debugging ends with its session
}

void DRM_poll(int rx_chan) {
    if (!has_record(rx_chan)) return;
    drm_shmem_t *d = drm_shmem_rec(rx_chan);
    child_check(rx_chan, d);
    static thread_local drm_msg_copy_t m;
    // At most one message of each kind goes out per call; the "%s" keeps percent signs in the
    // value from being read as formats.
    for (int k = 0; k < DRM_MSG_KINDS; k++)
        if (drm_take_msg(d, k, &m)) ext_send_msg_encoded(rx_chan, false, "EXT", m.key, "%s", m.value);
    static thread_local drm_data_copy_t b;
    if (drm_take_data(d, &b)) ext_send_msg_data(rx_chan, false, b.cmd, b.data, b.len);
}

void DRM_test_iq_callback(int rx_chan, int, int n, TYPECPX *samps, double) {
    if (!has_record(rx_chan)) return;
    drm_shmem_t *d = drm_shmem_rec(rx_chan);
    if (!d->test) return;
    const int f = d->test == 1 ? 0 : 1;
    const u2_t *s = drm_info.tsamp_s[f], *e = drm_info.tsamp_e[f];
    // At least one whole pair is needed, since the loop reads a pair right after starting over.
    if (!s || drm_info.tsamp_pairs[f] <= 0) return;
    // The unsigned product holds up to 42,949,672 pairs; 120000 of 480000 gives 25.
    ext_send_msg(rx_chan, false, "EXT drm_bar_pct=%d", (int) ((u4_t) d->test_played * 100 / (u4_t) drm_info.tsamp_pairs[f]));
    const u2_t *rd = d->test_rd;
    // A position outside the selected file, such as one left from the other recording, starts
    // over.
    if (rd < s || rd > e) rd = s;
    for (int i = 0; i < n; i++) {
        // A file of an odd word count ends with half a pair: start over there too.
        if (rd + 2 > e) {
            rd = s;
            d->test_played = 0;
            ext_send_msg(rx_chan, false, "EXT annotate=0");
        }
        // File bytes 12 34 (hex), read on a little-endian host as 0x3412, become 0x1234. The cast
        // to u2_t drops what the left shift pushed above 16 bits, and the one to s2_t brings back
        // the sign: FF FE gives -2.
        const s2_t iv = (s2_t) (u2_t) ((rd[0] >> 8) | (rd[0] << 8));
        const s2_t qv = (s2_t) (u2_t) ((rd[1] >> 8) | (rd[1] << 8));
        samps[i].re = (float) iv;
        samps[i].im = (float) qv;
        rd += 2;
        d->test_played++;
    }
    d->test_rd = rd;
}
