// The waterfall stream task and its commands.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "rx/cmd_table.h"
#include "rx/dx/dx.h"
#include "rx/send_msg.h"
#include "rx/snd/snd.h"
#include "rx/stats.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "support/log.h"
#include "support/mem.h"
#include "support/task.h"
#include "support/timer.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"

namespace {

bool wf_shared;  // admin "wf_share"

double conn_clock(conn_t *c) { return c && c->adc_clock > 0 ? c->adc_clock : adc_clock_system(); }

s64 max_start_of(int z) { return ((s64) 1 << (10 + wf_zoom_max)) - ((s64) WF_WIDTH << (wf_zoom_max - z)); }

// Down-converter frequency of the current start, mirrored under spectral inversion.
void wf_tune(wf_t *w, conn_t *conn, double s) {
    double W = bandwidth / (double) ((s64) 1 << (10 + wf_zoom_max));
    s64 ms = max_start_of(std::max(w->zoom, 0));
    double f = server_flags.spectral_inversion ? W * (ms - s) : W * s;
    if (w->has_fpga_wf) {
        w->phase_inc = (u64) (s64) (f / conn_clock(conn) * 281474976710656.0);
        if (!wf_shared) fpga_wf_params((u16) w->rx_chan, w->decim, w->phase_inc);
    }
    w->capture_fresh = 1;  // what was captured before shows the old frequency
}

bool cmd_zoom(wf_t *w, conn_t *conn, const char *cmd) {
    int z = 0;
    float v = 0;
    bool cf = false;
    if (sscanf(cmd, "SET zoom=%d start=%f", &z, &v) != 2) {
        if (sscanf(cmd, "SET zoom=%d cf=%f", &z, &v) != 2) return true;  // ignored silently
        cf = true;
    }
    if (!std::isfinite(v)) return true;  // a non-number position would program garbage
    z = std::clamp(z, 0, wf_zoom_max);
    double W = bandwidth / (double) ((s64) 1 << (10 + wf_zoom_max));
    double span = bandwidth * 0.5 / (double) (1 << z);
    double s = cf ? (1000.0 * v - span) / W : v;
    if (conn) {
        // The centre may lie far outside the band: saturate, never overflow.
        conn->freq_hz = (int) std::clamp(cf ? 1000.0 * v : span + W * s, (double) INT_MIN, (double) INT_MAX);
        conn_t *snd = rx_conn_other(conn, STREAM_SOUND);
        if (snd) snd->inactivity_start = timer_sec();
    }
    if (z != w->zoom) {
        int shift = std::max(z - 1, 0);
        w->samp_wait_us = (int) ceil((double) (WF_NSAMPS << shift) / conn_clock(conn) * 1e6);
        w->capture_restart = 1;
        if (w->nb_enable[0] && w->nb_enable[1]) w->nb_param_changed[0] = 1;
        if (w->has_fpga_wf) {
            w->decim = (u2_t) (1 << shift);
            if (!wf_shared) fpga_wf_params((u16) w->rx_chan, w->decim, w->phase_inc);
        }
        w->zoom = z;
        w->maps_pending = 1;
        w->capture_fresh = 1;
        if (conn) {
            conn->zoom = z;
            conn_t *snd = rx_conn_other(conn, STREAM_SOUND);
            if (snd) snd->zoom = z;
        }
        w->setup_bits |= WF_SET_ZOOM;
    }
    s64 ms = max_start_of(z);
    if (s < 0) s = 0;
    if (s > ms) s = (double) ms;
    wf_tune(w, conn, s);
    w->start = (int) s;
    if (conn) send_msg(conn, false, "MSG zoom=%d start=%d", z, w->start);
    if (w->aper == 1) {
        w->aper_reset = 1;
        w->aper_eval_target++;
    }
    w->gains_pending = 1;
    w->setup_bits |= WF_SET_START;
    return true;
}

// One waterfall command: the channel's state, its connection (may be null) and the text.
struct wf_cmd_t {
    wf_t *w;
    conn_t *conn;
    const char *cmd;
};

int zoom(wf_cmd_t &a) { return cmd_zoom(a.w, a.conn, a.cmd); }

int max_min(wf_cmd_t &a) {
    int i, j;
    if (sscanf(a.cmd, "SET maxdb=%d mindb=%d", &i, &j) != 2) return false;
    a.w->maxdb = i, a.w->mindb = j;
    a.w->setup_bits |= WF_SET_DB;
    return true;
}

int cmap(wf_cmd_t &a) {
    int i;
    return sscanf(a.cmd, "SET cmap=%d", &i) == 1;
}

int aper(wf_cmd_t &a) {
    wf_t *w = a.w;
    int i, j;
    float f;
    int n = sscanf(a.cmd, "SET aper=%d algo=%d param=%f", &i, &j, &f);
    if (n < 2) return false;
    w->aper = i, w->aper_algo = j;
    if (i == 1) {
        if (n < 3 || !std::isfinite(f)) return false;
        w->aper_param = f;
        w->aper_reset = 1;
        w->aper_eval_target++;
    }
    return true;
}

int speed(wf_cmd_t &a) {
    wf_t *w = a.w;
    int i;
    if (sscanf(a.cmd, "SET wf_speed=%d", &i) != 1) return false;
    if (i == -1) i = 4;
    if (i >= 0 && i < WF_SPEEDS) w->speed = i;
    if (a.conn) send_msg(a.conn, false, "MSG wf_fps=%d", WF_SPEED_FPS[w->speed]);
    w->setup_bits |= WF_SET_SPEED;
    return true;
}

int send_db(wf_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET send_dB=%d", &i) != 1) return false;
    a.w->send_dB = i;
    return true;
}

int ext_blur(wf_cmd_t &a) {
    int i;
    return sscanf(a.cmd, "SET ext_blur=%d", &i) == 1;
}

int interp(wf_cmd_t &a) {
    wf_t *w = a.w;
    int i;
    if (sscanf(a.cmd, "SET interp=%d", &i) != 1) return false;
    if (i >= 10) {
        w->cic_comp = 1;
        i -= 10;
    } else {
        w->cic_comp = 0;
    }
    if (i < 0 || i >= N_WF_INTERP) i = 0;
    w->interp = i;
    log_printf("WF interp=%d(%s) cic_comp=%d\n", i, wf_interp_name[i], w->cic_comp);
    return true;
}

int window_func(wf_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET window_func=%d", &i) != 1) return false;
    if (i < 0 || i >= N_WF_WINDOWS) i = 0;
    a.w->window_func = i;
    log_printf("WF window_func=%d\n", i);
    return true;
}

using wf_row_t = cmd_row_t<wf_cmd_t>;

// Row i has key i + 1 (the keyword is the name's first nine characters), the number an
// extension's command hook is given. Rows without a handler are known and not served.
const wf_row_t wf_rows[] = {
    {"SET zoom=", CMD_ARGS, CMD_ANY, zoom},
    {"SET maxdb=", CMD_ARGS, CMD_ANY, max_min},
    {"SET cmap=", CMD_ARGS, CMD_ANY, cmap},
    {"SET aper=", CMD_ARGS, CMD_ANY, aper},
    {"SET band=", CMD_ARGS, CMD_ANY, nullptr},
    {"SET scale=", CMD_ARGS, CMD_ANY, nullptr},
    {"SET wf_speed=", CMD_ARGS, CMD_ANY, speed},
    {"SET send_dB=", CMD_ARGS, CMD_ANY, send_db},
    {"SET ext_blur=", CMD_ARGS, CMD_ANY, ext_blur},
    {"SET interp=", CMD_ARGS, CMD_ANY, interp},
    {"SET window_func=", CMD_ARGS, CMD_ANY, window_func},
};

cmd_hash_t &wf_hash() {
    static cmd_hash_t h("wf", 9, cmd_row_names<wf_cmd_t>(wf_rows));
    return h;
}

}  // namespace

str_hashes_t *wf_cmd_keys() { return wf_hash().keys(); }

bool wf_cmd(conn_t *conn, int ch, const char *cmd) {
    wf_t *w = &wf_inst.wf[ch];
    u2_t hash = 0;
    int key = wf_hash().lookup(cmd, &hash);
    ext_rx_cmd(conn, key, cmd);
    if (key == 0 || !wf_rows[key - 1].run) {
        static log_rate_t log_unknown(1, 64);
        if (log_unknown.due()) log_printf("#### WF key=%d DEFAULT CASE <%.128s>%s\n", key, cmd, log_unknown.more());
        return false;
    }
    wf_cmd_t a{w, conn, cmd};
    if (cmd_row_run(wf_rows[key - 1], a, conn, cmd)) return true;
    if (conn && conn->mc) {
        const u1_t *c = (const u1_t *) cmd;
        int sl = (int) strlen(cmd);
        static log_rate_t log_bad(1, 64);
        if (log_bad.due()) {
            log_printf("#### WF hash=0x%04x key=%d \"%.128s\"\n", hash, key, cmd);
            log_printf("WF BAD PARAMS: sl=%d %d|%d|%d [%.128s] ip=%s ####################################%s\n", sl,
                       sl > 0 ? c[0] : 0, sl > 1 ? c[1] : 0, sl > 2 ? c[2] : 0, cmd, conn->remote_ip, log_bad.more());
        }
        conn->bad_cmds++;
    }
    return false;
}

void rx_waterfall_init() {
    wf_hash();
    wf_tables_init();
}

void rx_waterfall_set_compression(int rx_chan, bool on) {
    if (rx_chan >= 0 && rx_chan < N_CHANS_MAX) wf_inst.wf[rx_chan].compression = on;
}

void rx_waterfall_setup(void *param) {
    conn_t *conn = (conn_t *) param;
    bool err = false;
    // Written only when the setting changed: the other waterfall tasks read it meanwhile.
    int zoom_max = cfg_bool(adm, "wf_share", &err) == 1 ? WF_ZOOM_MAX_SHARED : WF_ZOOM_MAX;
    if (zoom_max != wf_zoom_max) wf_zoom_max = zoom_max;
    send_msg(conn, false, "MSG freq_offset=%.3f", freq_offset);
    send_msg(conn, false, "MSG center_freq=%d bandwidth=%d adc_clk_nom=%.0f", (int) (bandwidth / 2), (int) bandwidth,
             adc_clock_nom);
    send_msg(conn, false, "MSG norva_up=1 rx_chan=%d", conn->rx_channel);
    extint_list_json(conn);
    int wfc = conn->wf_allowed ? wf_chans : 0;
    send_msg(conn, false,
             "MSG wf_fft_size=1024 wf_fps=%d wf_fps_max=%d zoom_max=%d rx_chans=%d wf_chans=%d wf_chans_real=%d "
             "wf_cal=%d wf_setup",
             WF_SPEED_FPS[WF_SPEEDS - 1], WF_SPEED_FPS[WF_SPEEDS - 1], wf_zoom_max, rx_chans, wfc, wf_chans, wf_cal);
    dx_community_status_send(false);
}

void rx_waterfall_shutdown(void *param) {
    conn_t *conn = (conn_t *) param;
    if (conn->mc) rx_conn_websocket(RX_CONN_CLOSE, conn->mc, 0);
}

namespace {
[[noreturn]] void wf_close(conn_t *conn, int ch, bool stopping) {
    {
        // As the audio task's close: the first of the pair to close leaves the channel to
        // the other, the other frees it.
        lock_guard_t g(&conn_lock);
        conn_t *snd = stopping || conn->stop_data ? nullptr : rx_conn_other(conn, STREAM_SOUND);
        if (snd)
            snd->stop_data = 1;
        else
            rx_enable(ch, RX_CHAN_FREE);
    }
    rx_conn_remove(conn);
    panic("shouldn't return");
}

// Every queued command, in order; none on a connection being closed.
void wf_take_commands(conn_t *conn, int ch) {
    nbuf_t *nb = nullptr;
    while (!conn->killed && !conn->stop_data && conn_queue_next(conn, &nb, false) > 0) {
        TaskStat(TSTAT_INCR, 0, "cmd");
        if (!rx_common_cmd(STREAM_WATERFALL, conn, nb->buf)) wf_cmd(conn, ch, nb->buf);
        conn_queue_done(conn, nb);
        nb = nullptr;
    }
    check(nb == nullptr);
}

// One line's samples from the FPGA waterfall down-converter.
void wf_capture(wf_t *w, int ch) {
    s2_t(*buf)[2] = wf_inst.samps[ch];
    if (wf_shared) {
        int wc = fpga_wf_chan_alloc(ch);
        if (wc < 0) return;
        fpga_wf_params((u16) wc, w->decim, w->phase_inc);
        fpga_wf_start((u16) wc);
        fpga_wf_read((u16) wc, buf, WF_NSAMPS * 4);
        fpga_wf_chan_free(wc, ch);
        return;
    }
    if (!w->capture_continuous) {
        fpga_wf_params((u16) ch, w->decim, w->phase_inc);
        fpga_wf_start((u16) ch);
        fpga_wf_read((u16) ch, buf, WF_NSAMPS * 4);
        return;
    }
    // Every line is one run of contiguous samples. Reading a fixed share of the samples due
    // let the FIFO drop the rest, so each window held gaps (skirts, a raised floor, low
    // carriers); and samples captured before a retune showed the old frequency. So: all
    // that came since the last read (a little more, so that the read ends with the FIFO
    // empty whatever the clocks' difference), or, when the FIFO may have overflowed or the
    // frequency changed, a capture started afresh.
    double fs = conn_clock(w->conn) / std::max<int>(w->decim, 1);
    u32 now = timer_us();
    double due = (double) (u32) (now - w->capture_us) * 1e-6 * fs;
    int k = (int) std::min(ceil(due * 1.02) + 16, (double) WF_NSAMPS);
    if (w->capture_fresh || k >= WF_NSAMPS) {
        w->capture_fresh = 0;
        fpga_wf_start((u16) ch);
        fpga_wf_read((u16) ch, buf, WF_NSAMPS * 4);
    } else {
        memmove(buf, buf + k, (size_t) (WF_NSAMPS - k) * 4);
        fpga_wf_read((u16) ch, buf + (WF_NSAMPS - k), (u32) k * 4);
    }
    w->capture_us = timer_us();
}
}  // namespace

void rx_waterfall_task(void *param) {
    conn_t *conn = (conn_t *) param;
    int ch = conn->rx_channel;
    check(ch >= 0 && ch < N_CHANS_MAX);
    rx_common_cmd_init(conn);
    conn->wf_started = 0;
    wf_tables_init();
    wf_t *w = &wf_inst.wf[ch];
    memset((void *) w, 0, sizeof(*w));
    w->conn = conn;
    w->rx_chan = ch;
    w->compression = 1;
    w->has_fpga_wf = ch < wf_chans && conn->wf_allowed;
    w->no_wf = !w->has_fpga_wf;
    w->frame_time_ms = timer_ms();
    w->snd = &snd_inst[ch];
    w->capture_restart = 1;
    w->zoom = -1;
    w->decim = 1;
    memcpy(w->out.id, "W/F ", 4);
    bool err = false;
    wf_shared = cfg_bool(adm, "wf_share", &err) == 1;
    u1_t last_inv = server_flags.spectral_inversion;
    double last_clock = conn->adc_clock;
    int cal_sent = wf_cal;
    w->maps_pending = 1;

    for (;;) {
        bool inv = server_flags.spectral_inversion;
        if (inv != last_inv) w->maps_pending = 1;
        if (w->zoom >= 0 && w->start >= 0 && (inv != last_inv || conn->adc_clock != last_clock || w->maps_pending))
            wf_tune(w, conn, w->start);
        last_inv = inv;
        last_clock = conn->adc_clock;

        wf_take_commands(conn, ch);

        if (conn->stop_data) wf_close(conn, ch, true);
        u32 now = timer_sec();
        conn->keepalive_age = conn->internal_conn ? 0 : now - conn->keepalive_time;
        bool setup_done = (w->setup_bits & WF_SETUP_DONE) == WF_SETUP_DONE;
        if ((!setup_done && conn->keepalive_count >= 5) || conn->keepalive_age > 60 || conn->killed)
            wf_close(conn, ch, false);

        // A receiver without a waterfall of its own: the listener keeps the audio, the socket
        // stays open without frames (the keep-alive above still ends a silent one).
        if (ch >= wf_chans_served) {
            TaskSleepMsec(500);
            continue;
        }
        if (conn->chan_owner && !conn->arrived) {
            if (conn->ident_set) {
                rx_conn_user_log(conn, 0);
                conn->arrived = 1;
            } else if (w->zoom >= 0 && now - conn->arrival > 15) {
                norva_strdup_replace(&conn->ident_user, "ident_user", "(no identity)");
                rx_conn_user_log(conn, 0);
                conn->arrived = 1;
            }
        }
        if (!setup_done || w->speed == 0) {
            // A command, a close or a kill wakes the task; the period only bounds the
            // keep-alive check.
            TaskSleep(w->speed == 0 && setup_done ? "wf stopped" : "wf setup", 100000);
            continue;
        }
        conn->wf_started = 1;
        if (w->no_wf) {
            TaskSleepMsec(250);
            continue;
        }

        bool rebuild = w->maps_pending;
        wf_geometry(w, conn_clock(conn), bandwidth, inv, rebuild);
        w->maps_pending = 0;
        if (rebuild) w->gains_pending = 1;
        if (wf_cal != cal_sent) {
            cal_sent = wf_cal;
            send_msg(conn, false, "MSG wf_cal=%d", wf_cal);
        }
        if (dx_waterfall_tick(conn, ch)) w->gains_pending = 1;  // label list changed
        if (w->gains_pending) {
            stream_masked_t m = stream_masked_list();
            conn_t *snd = rx_conn_other(conn, STREAM_SOUND);
            bool masking = m.n > 0 && !(snd && snd->tlimit_exempt_by_pwd);
            wf_pixel_gains(w, bandwidth, {m.lo_hi, m.n}, masking);
            w->gains_pending = 0;
        }

        u32 T = 1000 / (u32) WF_SPEED_FPS[w->speed];
        if (w->capture_restart && !wf_shared) {
            w->capture_restart = 0;
            w->capture_continuous = (u32) (w->samp_wait_us / 1000) >= T / 2;
            if (w->capture_continuous) {
                fpga_wf_params((u16) ch, w->decim, w->phase_inc);
                w->capture_fresh = 1;
            }
        }
        wf_capture(w, ch);
        wf_window_input(ch);
        wf_noise_input(ch, timer_sec());
        wf_compute(ch, timer_sec(), w->capture_continuous);

        if (w->aper == 1 && w->aper_eval_count > w->aper_sent_count) {
            w->aper_sent_count++;
            if (w->aper_mindb != w->aper_last_sent_mindb || w->aper_maxdb != w->aper_last_sent_maxdb) {
                send_msg(conn, false, "MSG maxdb=%d", w->aper_maxdb);
                send_msg(conn, false, "MSG mindb=%d", w->aper_mindb);
                w->aper_last_sent_mindb = w->aper_mindb;
                w->aper_last_sent_maxdb = w->aper_maxdb;
            }
            if (w->aper_algo != 3) w->aper_eval_target++;
        }

        conn_send_frame(conn, &w->out, WF_HDR + w->out_len);
        stats_count_wf(ch, (u32) w->out_len);

        // A command (a zoom, a pan) ends the wait and is taken at once; the frame keeps its time.
        for (;;) {
            u32 el = timer_ms() - w->frame_time_ms;
            if (el >= T) break;
            TaskSleep("wait frame", (u64) (T - el) * 1000);
            if (conn->killed || conn->stop_data || w->speed == 0) break;
            wf_take_commands(conn, ch);
            if (w->speed == 0) break;
            T = 1000 / (u32) WF_SPEED_FPS[w->speed];
        }
        w->frame_time_ms = timer_ms();
    }
}
