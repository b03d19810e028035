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

bool has_record(int rx_chan) { return rx_chan >= 0 && rx_chan < drm_info.drm_chan; }

// "PREFIX%d": true with the number when the command is exactly that.
bool arg(const char *msg, const char *prefix, int *v) {
    const size_t n = strlen(prefix);
    if (strncmp(msg, prefix, n) != 0) return false;
    return sscanf(msg + n, "%d", v) == 1;
}

// A child that has died (killed, crashed) is started again, at most every few seconds, and
// a session it served is handed to the new one.
void child_check(int rx_chan, drm_shmem_t *d) {
    static u32 last_ms[DRM_MAX_RX];
    if (rx_chan < 0 || rx_chan >= DRM_MAX_RX) return;
    const u32 now = timer_ms();
    if (last_ms[rx_chan] && now - last_ms[rx_chan] < 5000) return;
    const int pid = shmem_ipc_restart(DRM_SIG(rx_chan));
    if (pid == 0) return;
    last_ms[rx_chan] = now | 1;
    log_printf("DRM: the child of rx%d had gone: started again (pid %d)\n", rx_chan, pid);
    if (pid > 0 && d->invoked) shmem_ipc_invoke(DRM_SIG(rx_chan), rx_chan, false);
    else d->invoked = 0;
}

void lock_set(int rx_chan, conn_t *conn) {
    int heavy = 0;
    const int free_chans = rx_count_free_chans(0, nullptr, &heavy);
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
        child_check(rx_chan, d);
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
    if (!drm_info.tsamp_s[0] || !drm_info.tsamp_s[1]) {
        d->test = 0;
        return;
    }
    if (v == 0) {
        ext_clear_iq_callback(rx_chan);
        return;
    }
    d->test_rd = drm_info.tsamp_s[v == 1 ? 0 : 1];
    d->test_played = 0;
    ext_set_iq_callback(DRM_test_iq_callback, rx_chan, 0);
}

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
    if (strcmp(msg, "SET ext_server_init") == 0) {
        ext_send_msg(rx_chan, false, "EXT ready");
        if (has_record(rx_chan)) drm_shmem_rec(rx_chan)->rx_chan = rx_chan;
        return true;
    }
    conn_t *conn = (rx_chan >= 0 && rx_chan < N_CHANS_MAX) ? rx_channels[rx_chan].conn : nullptr;
    if (!conn) {
        chan_printf(rx_chan, "DRM conn == NULL?\n");
        rx_conn_dump();
        return true;
    }
    chan_printf(rx_chan, "DRM conn=%p isLocal=%d\n", (void *) conn, conn->is_local);
    if (!enable && !conn->is_local) {
        chan_printf(rx_chan, "DRM not enabled, kicked!\n");
        ext_kick(rx_chan);
        return true;
    }
    if (strcmp(msg, "SET lock_set") == 0) {
        lock_set(rx_chan, conn);
        return true;
    }
    drm_shmem_t *d = has_record(rx_chan) ? drm_shmem_rec(rx_chan) : nullptr;
    int v = 0;
    if (strcmp(msg, "SET lock_clear") == 0) {
        if (!d) return true;
        drm_lock_owner = 0;
        d->run = 0;
        log_printf("DRM lock_clear\n");
    } else if (arg(msg, "SET run=", &v)) {
        if (!d) return true;
        d->run = v;
        d->dbgUs = server_flags.dbgUs;
        for (int i = 0; i < 4; i++) d->p_i[i] = p_i[i];
        log_printf("DRM run=%d rx_chan=%d dbgUs=%d p_i[0]=%d\n", v, rx_chan, d->dbgUs, d->p_i[0]);
    } else if (arg(msg, "SET test=", &v)) {
        if (d) test_set(rx_chan, d, v);
    } else if (arg(msg, "SET lpf=", &v)) {
        if (!d) return true;
        d->lpf = v != 0;  // on or off: each other value designed the filter again
        chan_printf(rx_chan, "DRM lpf=%d rx_chan=%d\n", v, rx_chan);
    } else if (arg(msg, "SET svc=", &v)) {
        if (d) d->svc = v >= 1 && v <= 4 ? v - 1 : -1;  // services 1-4; else none chosen
    } else if (arg(msg, "SET journaline_objID=", &v)) {
        if (!d) return true;
        if (v > 0xffff) return true;  // object ids are 16 bits; a negative one resets the list
        log_printf("DRM journaline_objID=0x%x\n", v);
        d->journaline_id = v < 0 ? -1 : v;
        d->journaline_req = 1;
    } else if (arg(msg, "SET debug=", &v)) {
        if (d) d->debug = v;
    } else if (arg(msg, "SET send_iq=", &v)) {
        if (d) d->send_iq = v != 0;
    } else if (arg(msg, "SET monitor=", &v)) {
        if (d) d->monitor = v != 0;
    } else if (strcmp(msg, "SET reset") == 0) {
        if (!d) return true;
        d->iq_samples[0] = d->iq_samples[1] = 0;
        d->reserved = 0;
        d->iq_underruns = d->audio_underruns = 0;
        d->journaline_id = 0;
        d->journaline_req = 1;
        d->debug = 0;
    } else {
        return false;
    }
    return true;
}

void DRM_close(int rx_chan) {
    if (!has_record(rx_chan)) return;
    drm_shmem_rec(rx_chan)->run = 0;
    drm_shmem_rec(rx_chan)->debug = 0;  // a listener's debugging ends with its session
}

void DRM_poll(int rx_chan) {
    if (!has_record(rx_chan)) return;
    drm_shmem_t *d = drm_shmem_rec(rx_chan);
    child_check(rx_chan, d);
    static thread_local drm_msg_copy_t m;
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
    if (!s || drm_info.tsamp_pairs[f] <= 0) return;
    ext_send_msg(rx_chan, false, "EXT drm_bar_pct=%d", (int) ((u4_t) d->test_played * 100 / (u4_t) drm_info.tsamp_pairs[f]));
    const u2_t *rd = d->test_rd;
    if (rd < s || rd > e) rd = s;
    for (int i = 0; i < n; i++) {
        // A file of an odd word count ends with half a pair: start over there too.
        if (rd + 2 > e) {
            rd = s;
            d->test_played = 0;
            ext_send_msg(rx_chan, false, "EXT annotate=0");
        }
        const s2_t iv = (s2_t) (u2_t) ((rd[0] >> 8) | (rd[0] << 8));
        const s2_t qv = (s2_t) (u2_t) ((rd[1] >> 8) | (rd[1] << 8));
        samps[i].re = (float) iv;
        samps[i].im = (float) qv;
        rd += 2;
        d->test_played++;
    }
    d->test_rd = rd;
}
