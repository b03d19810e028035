// The audio stream task: per 512-sample block the passband filter, S-meter, demodulation,
// AGC, squelch, noise processing and the frame payload; per frame the commands, time-outs
// and tuning.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "init/cfg.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/dx/dx.h"
#include "rx/snd/rsid.h"
#include "rx/snd/snd.h"
#include "rx/snd/snd_dsp.h"
#include "rx/snd/snd_task.h"
#include "rx/stats.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "support/log.h"
#include "support/mem.h"
#include "rx/send_msg.h"
#include "support/shmem.h"
#include "rx/ext/ext.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/utils.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"

extern float snd_rf_attn_dB;

snd_hooks_t snd_hooks[N_CHANS_MAX];
bool snd_pump_wakes;

namespace {
constexpr double GPS_WEEK = 604800.0;

// Work buffers of each channel: AGC output, float audio, scratch audio.
TYPECPX work_s[N_CHANS_MAX][NRX_SAMPS_MAX];
float fbuf_s[N_CHANS_MAX][NRX_SAMPS_MAX];
s2_t scratch_s[N_CHANS_MAX][NRX_SAMPS_MAX];
// Stands in for the shared region when it is not mapped (tests).
rx_shmem_t *local_shmem;

rx_shmem_t *chan_shmem(int ch) {
    if (shmem) return &shmem->rx_shmem[ch];
    if (!local_shmem) local_shmem = (rx_shmem_t *) calloc(N_CHANS_MAX, sizeof(rx_shmem_t));
    return &local_shmem[ch];
}

// The test pulse's length in samples when one is due now (once a second, test type `kind`), else 0.
int test_pulse_due(snd_t *s, snd_local_t *L, int n, int kind) {
    if (s->nb_enable[NB_TYPE_TEST] != kind) return 0;
    u32 now = timer_sec();
    if (now == L->test_sec) return 0;
    L->test_sec = now;
    float len = s->nb_param[NB_TYPE_TEST][1];
    if (!(len > 0)) return 0;
    return std::clamp((int) len, 1, n);
}

void test_pulse_iq(snd_t *s, snd_local_t *L, TYPECPX *in, int n) {
    int k = test_pulse_due(s, L, n, NB_TEST_IQ);
    for (int i = 0; i < k; i++) in[i] = {s->nb_param[NB_TYPE_TEST][0] * 32751.0f, 0};
}

void test_pulse_audio(snd_t *s, snd_local_t *L, s2_t *audio, int n) {
    int k = test_pulse_due(s, L, n, NB_TEST_AUDIO);
    for (int i = 0; i < k; i++) audio[i] = snd_f2s16(s->nb_param[NB_TYPE_TEST][0] * 32751.0f);
}

void store_ones_iq(u1_t *out, int n, bool little) {
    float one[2] = {1.0f, 1.0f};
    for (int i = 0; i < n; i++) snd_store_iq(out + 4 * i, one, 1, little);
}

void time_stamp(snd_local_t *L, snd_pkt_iq_t *iq, int fill, int lookahead) {
    double R = adc_clock_system();
    if (!(R > 0)) return;
    double d = nrx_samps - fill - lookahead;
    double t = fmod(d * rx_decim / R + (L->t_in + GPS_WEEK), GPS_WEEK);
    u32 sec = (u32) L->t_out;
    memcpy(iq->gpssec, &sec, 4);
    if (!L->first_done) {
        iq->last_gps_solution = 0;
        memset(iq->gpsnsec, 0, 4);
        L->first_done = true;
    } else {
        u32 ns = (u32) ((L->t_out - sec) * 1e9);
        memcpy(iq->gpsnsec, &ns, 4);
        iq->last_gps_solution = clk.pps_ticks == 0 ? 0xff : (u1_t) std::min(L->t_out - L->gps_week_sec, 254.0);
    }
    iq->dummy = 0;
    L->t_out = t;
}
// The mode's demodulator on the filtered baseband f: mono modes write audio, the stereo
// SAM modes write w; iq and drm leave f to the AGC at the end.
void demodulate(int ch, snd_t *s, snd_chan_dsp_t &d, snd_local_t *L, int m, TYPECPX *f, TYPECPX *w, s2_t *audio) {
    float *fb = fbuf_s[ch];
    switch (s->mode) {
        case MODE_IDX_AM:
        case MODE_IDX_AMN:
            d.agc.Apply(m, f, w);
            L->am.execute(m, w, fb);
            d.lpf.Run(m, fb, audio);
            break;
        // The passband filter has chosen the sideband: the AGC's real output is the audio.
        case MODE_IDX_USB:
        case MODE_IDX_LSB:
        case MODE_IDX_CW:
        case MODE_IDX_CWN:
        case MODE_IDX_USN:
        case MODE_IDX_LSN: d.agc.Apply(m, f, audio); break;
        case MODE_IDX_NBFM:
        case MODE_IDX_NNFM: {
            d.agc.Apply(m, f, w);
            d.fm.execute(m, w, fb);
            int r = fm_squelch_process(&d.squelch, m, fb, audio);
            if (r) s->squelched = r == 1;
            break;
        }
        case MODE_IDX_SAM:
        case MODE_IDX_SAU:
        case MODE_IDX_SAL:
        case MODE_IDX_SAS:
        case MODE_IDX_QAM: {
            d.agc.Apply(m, f, w);
            int r = d.sam->execute(s->mode, s->sam_param, m, w, audio);
            s->sam_stereo = (u1_t) r;
            s->sam_second_pass = r ? 1 : 0;
            fastfir_hooks[ch].sam_second_pass.store(s->sam_second_pass);
            if (r) d.passband2.Filter(ch, m, w, nullptr);
            break;
        }
        default: break;  // iq, drm: the AGC runs at the output
    }
}

// Mono audio: de-emphasis, the predictive blanker and the noise reduction, in place.
void audio_blocks(snd_t *s, snd_chan_dsp_t &d, snd_local_t *L, int m, s2_t *audio, bool nbfm) {
    bool de = nbfm ? s->de_emp_nfm != 0 : s->de_emp != 0;
    if (de) (nbfm ? d.deemp_nfm : d.deemp).Run(m, audio, audio);
    test_pulse_audio(s, L, audio, m);
    if (s->nb_enable[NB_TYPE_BLANKER] && s->nb_algo == NB_ALGO_PREDICTIVE) d.nb2->execute(m, audio, audio);
    switch (s->nr_algo) {
        case NR_ALGO_NLMS:
            if (s->nr_enable[NR_NOTCH]) d.nlms[NR_NOTCH]->execute(m, audio, audio);
            if (s->nr_enable[NR_DENOISE]) d.nlms[NR_DENOISE]->execute(m, audio, audio);
            break;
        case NR_ALGO_LMS:
            if (s->nr_enable[NR_NOTCH]) d.lms[NR_NOTCH].execute(m, audio, audio);
            if (s->nr_enable[NR_DENOISE]) d.lms[NR_DENOISE].execute(m, audio, audio);
            break;
        // The panel's off button sends "SET nr type=0 en=0": the spectral reduction heeds it too.
        case NR_ALGO_SPECTRAL:
            if (s->nr_enable[NR_DENOISE]) d.specnr->execute(m, audio, audio);
            break;
        default: break;
    }
}

// The frame's level against the signal squelch and the overload mute.
void level_blocks(snd_t *s, conn_t *conn, snd_local_t *L, float level, bool nbfm) {
    if (!nbfm && s->mode != MODE_IDX_DRM) {
        int r = L->squelch.execute(level, s->squelch, s->squelch_changed, s->seq, s->squelch_tail, &s->squelch_open_seq);
        if (r >= 0) s->squelched = (u1_t) r;
        s->squelch_changed = 0;
    }
    if (L->ovld.execute(level, s->ovld_mute != 0, (float) overload_mute, s->seq, s->squelch_tail) && conn)
        send_msg(conn, false, "MSG max_thr=%.0f", (double) roundf(L->ovld.last_thr));
}

}  // namespace

rx_shmem_t *snd_iq_ring(int ch) { return chan_shmem(ch); }

void snd_local_init(snd_local_t *L, int ch, double sample_rate) {
    memset(L, 0, sizeof(*L));
    L->ch = ch;
    L->sample_rate = sample_rate;
    L->smeter.configure(sample_rate);
    L->am.reset();
    L->squelch.reset();
    L->ovld.reset((float) overload_mute);
    L->test_sec = timer_sec();
    L->last_masked_version = (u32) -1;
}

void snd_chan_start(int ch, double sample_rate) {
    snd_defaults(&snd_inst[ch]);
    snd_chan_dsp_t &d = snd_dsp(ch);
    fm_squelch_init(&d.squelch, ch, (float) sample_rate);
    fm_squelch_set(&d.squelch, 0, 0);
    d.fm.reset();
    d.fm.configure(sample_rate);
    sam_init_globals(audio_rate);
    // A new listener starts from the middle preset, not the one the channel's last listener chose.
    d.sam->configure(1);
    d.sam->reset();
    fastfir_hooks[ch].spectrum_func.store(nullptr);
    fastfir_hooks[ch].sam_second_pass.store(0);
    snd_inst[ch].spectral_inversion = server_flags.spectral_inversion;
    wf_inst.wf[ch].snd = &snd_inst[ch];
}

bool snd_masked(int ch, const stream_masked_t &m) {
    snd_t *s = &snd_inst[ch];
    if (m.n <= 0 || !m.lo_hi) return false;
    long f = lround(s->freq_kHz * 1000.0);
    for (int i = 0; i < m.n; i++)
        if (m.lo_hi[2 * i] <= f + s->hicut && m.lo_hi[2 * i + 1] >= f + s->locut) return true;
    return false;
}

int snd_block(int ch, conn_t *conn, snd_local_t *L, TYPECPX *in, int n, u1_t *out) {
    snd_t *s = &snd_inst[ch];
    snd_chan_dsp_t &d = snd_dsp(ch);
    snd_hooks_t &hk = snd_hooks[ch];
    u2_t mf = mode_flags(s->mode);
    bool mono = !(mf & MODE_STEREO);
    bool nbfm = mf & MODE_NBFM;

    if (hk.raw_iq) hk.raw_iq(ch, 0, n, in, L->t_in);
    test_pulse_iq(s, L, in, n);
    if (s->nb_enable[NB_TYPE_BLANKER] && s->nb_algo == NB_ALGO_BLANKER) d.nb.Blank(n, in, in);

    // The filtered baseband goes straight into the shared ring the DRM child and the
    // extensions read.
    rx_shmem_t *rs = chan_shmem(ch);
    u32 wr = __atomic_load_n(&rs->wr_pos, __ATOMIC_SEQ_CST) % N_RX_SHMEM_BUF;
    TYPECPX *f = reinterpret_cast<TYPECPX *>(rs->bufs[wr]);
    int m = d.passband.Filter(ch, n, in, f);
    if (m == 0) return 0;

    if (L->gps_tstamp) time_stamp(L, &s->out_iq, d.passband.fill, s->agc ? d.agc.Delay() : 0);
    rs->seqs[wr] = rs->seq;
    __atomic_add_fetch(&rs->seq, 1, __ATOMIC_SEQ_CST);

    if (!nbfm && hk.filtered_iq) hk.filtered_iq(ch, 0, m, f, L->t_out);

    float taps[2];
    float level = L->smeter.execute(m, f, taps) + (float) S_meter_cal;
    if (hk.s_meter) {
        hk.s_meter(ch, taps[0] + (float) S_meter_cal);
        if (m / 2 != 0) hk.s_meter(ch, taps[1] + (float) S_meter_cal);
    }
    L->level = level;

    rx_dpump_t &dp = rx_dpump[ch];
    s2_t *audio = scratch_s[ch];
    int aw = 0;
    if (mono) {
        aw = dp.real_wr_pos.load() % N_DPBUF;
        dp.real_freq[aw] = conn ? conn->freq_hz : 0;
        dp.real_seqnum[aw] = dp.real_seq.fetch_add(1);
        audio = dp.real_samps[aw];
    }

    TYPECPX *w = work_s[ch];
    demodulate(ch, s, d, L, m, f, w, audio);
    if (mono) audio_blocks(s, d, L, m, audio, nbfm);
    level_blocks(s, conn, L, level, nbfm);
    if (snd_rf_attn_dB != s->rf_attn) {
        s->rf_attn = snd_rf_attn_dB;
        if (conn) send_msg(conn, false, "MSG rf_attn=%.1f", (double) s->rf_attn);
    }

    bool little = s->little_endian;
    bool masked = L->masked;
    auto advance_shmem = [&] { __atomic_store_n(&rs->wr_pos, (wr + 1) % N_RX_SHMEM_BUF, __ATOMIC_SEQ_CST); };
    if (ext_audio_source(ch, s->mode, masked, little, nullptr, m)) {
        d.agc.Apply(m, f, f);
        advance_shmem();
        ext_audio_source(ch, s->mode, masked, little, out, m);
        return 4 * m;
    }
    if (s->mode == MODE_IDX_IQ || s->mode == MODE_IDX_DRM) {
        if (!masked) {
            d.agc.Apply(m, f, f);
            if (hk.post_agc_iq) hk.post_agc_iq(ch, 0, m, f, L->t_out);
        }
        advance_shmem();
        if (masked)
            store_ones_iq(out, m, little);
        else
            snd_store_iq(out, &f[0].re, m, little);
        return 4 * m;
    }
    if (s->mode == MODE_IDX_SAS || s->mode == MODE_IDX_QAM) {
        if (masked)
            store_ones_iq(out, m, little);
        else
            snd_store_iq(out, &w[0].re, m, little);
        return 4 * m;
    }

    advance_shmem();
    dp.real_wr_pos.store((aw + 1) % N_DPBUF);
    if (hk.audio) hk.audio(ch, 0, m, audio, dp.real_freq[aw]);
    if (server_flags.dbgUs && m == RSID_BLOCK) rsid_receive(&rsid_inst[ch], m, audio);
    if (masked)
        for (int i = 0; i < m; i++) audio[i] = 1;
    if (s->compression) {
        ima_encode_audio(audio, out, m, &s->adpcm);
        return m / 2;
    }
    snd_store_pcm(out, audio, m, little);
    return 2 * m;
}

int snd_frame_finish(int ch, snd_local_t *L, int payload) {
    snd_t *s = &snd_inst[ch];
    u2_t mf = mode_flags(s->mode);
    bool two = mf & MODE_STEREO;
    u1_t flags = 0;
    if (dpump.rx_adc_ovfl) flags |= SND_FLAG_ADC_OVFL;
    if (two)
        flags |= SND_FLAG_MODE_IQ;
    else if (s->compression)
        flags |= SND_FLAG_COMPRESSED;
    if (s->squelched || L->ovld.muted) flags |= SND_FLAG_SQUELCH_UI;
    if (s->little_endian) flags |= SND_FLAG_LITTLE_ENDIAN;
    if (s->flag_lpf) flags |= SND_FLAG_LPF, s->flag_lpf = 0;
    if (s->flag_new_freq) flags |= SND_FLAG_NEW_FREQ, s->flag_new_freq = 0;
    if (s->flag_restart) flags |= SND_FLAG_RESTART, s->flag_restart = 0;
    s->seq++;
    // The waterfall task stamps its lines with it on its own time.
    __atomic_store_n(&wf_inst.wf[ch].snd_seq, s->seq, __ATOMIC_RELAXED);
    u1_t *frame = two ? (u1_t *) &s->out_iq : (u1_t *) &s->out_mono;
    snd_frame_header(frame, flags, s->seq, L->level);
    if (two) {
        if (!L->gps_tstamp) memset(frame + SND_HDR_MONO, 0, SND_HDR_IQ - SND_HDR_MONO);
        return SND_HDR_IQ + payload;
    }
    return SND_HDR_MONO + payload;
}

u1_t *snd_frame_buf(int ch, bool two) {
    snd_t *s = &snd_inst[ch];
    return two ? s->out_iq.buf : s->out_mono.buf;
}

int snd_camp_send(int ch, conn_t *snd_conn, const u1_t *frame, int len, u1_t flags, bool masked) {
    // The monitor tasks change the slots under the connection lock (only frames with campers get here).
    lock_guard_t g(&conn_lock);
    rx_chan_t &rc = rx_channels[ch];
    snd_t *s = &snd_inst[ch];
    int total = 0, found = 0;
    for (int i = 0; i < N_CAMP_SLOTS; i++) {
        conn_t *c = rc.camp_conn[i];
        if (!c) continue;
        if (!c->valid || c->type != STREAM_MONITOR || c->remote_port != rc.camp_port[i]) {
            rc.camp_conn[i] = nullptr;
            if (rc.n_campers > 0) rc.n_campers--;
            continue;
        }
        found++;
        if (!c->mon_camping) {
            send_msg(c, false, "MSG center_freq=%d bandwidth=%d adc_clk_nom=%.0f", (int) (bandwidth / 2), (int) bandwidth,
                     adc_clock_nom);
            send_msg(c, false, "MSG audio_camp=0,%d audio_rate=%d sample_rate=%.6f", snd_conn ? snd_conn->is_local : 0,
                     audio_rate, adc_clock_system() / rx_decim);
            send_msg(c, false, "MSG audio_adpcm_state=%d,%d", s->adpcm.index, s->adpcm.prev);
            c->mon_camping = 1;
            c->camp_passband = 1;
            c->camp_masked = 0;
            continue;
        }
        if (c->camp_passband || (flags & SND_FLAG_LPF)) {
            send_msg(c, false, "MSG audio_passband=%.0f,%.0f", s->locut, s->hicut);
            c->camp_passband = 0;
        }
        if (!masked) {
            if (c->camp_masked) {
                send_msg(c, false, "MSG isMasked=0");
                c->camp_masked = 0;
            }
            conn_send_frame(c, frame, len);
            total += len;
        } else if (c->camp_masked) {
        } else if (c->tlimit_exempt_by_pwd) {
            conn_send_frame(c, frame, len);
            total += len;
        } else {
            send_msg(c, false, "MSG isMasked=1");
            c->camp_masked = 1;
        }
    }
    if (found != rc.n_campers) {
        log_printf(">>> WARNING n(%d) != n_camp(%d)\n", found, rc.n_campers);
        rc.n_campers = found;
    }
    return total;
}

void rx_sound_setup(void *param) {
    conn_t *conn = (conn_t *) param;
    sam_init_globals(audio_rate);
    send_msg(conn, false, "MSG freq_offset=%.3f", freq_offset);
    send_msg(conn, false, "MSG center_freq=%d bandwidth=%d adc_clk_nom=%.0f", (int) (bandwidth / 2), (int) bandwidth,
             adc_clock_nom);
    send_msg(conn, false, "MSG audio_init=%d audio_rate=%d sample_rate=%.6f", conn->is_local, audio_rate,
             adc_clock_system() / rx_decim);
    dx_community_status_send(false);
}

namespace {
// Closes the connection; the task ends in rx_conn_remove.
[[noreturn]] void snd_close(conn_t *conn, int ch) {
    {
        // Decided under the lock, against the partner closing at the same moment: the
        // first to close tells the other to stop and leaves it the channel, the other
        // frees it (each leaving it to the other would keep it busy for ever).
        lock_guard_t g(&conn_lock);
        conn_t *wf = conn->stop_data ? nullptr : rx_conn_other(conn, STREAM_WATERFALL);
        if (wf) {
            wf->stop_data = 1;
            rx_enable(ch, RX_CHAN_DISABLE);
        } else {
            rx_enable(ch, RX_CHAN_FREE);
        }
    }
    rx_conn_remove(conn);
    panic("shouldn't return");
}
}  // namespace

void rx_sound_task(void *param) {
    conn_t *conn = (conn_t *) param;
    int ch = conn->rx_channel;
    check(ch >= 0 && ch < N_CHANS_MAX);
    rx_common_cmd_init(conn);
    conn->snd_started = 0;
    double sample_rate = adc_clock_system() / rx_decim;
    if (!(sample_rate > 0)) sample_rate = audio_rate;
    snd_chan_start(ch, sample_rate);
    rsid_init(&rsid_inst[ch], ch, nrx_samps);
    snd_t *s = &snd_inst[ch];
    static snd_local_t locals[N_CHANS_MAX];
    snd_local_t *L = &locals[ch];
    snd_local_init(L, ch, sample_rate);
    bool err = false;
    L->gps_tstamp = cfg_bool(adm, "GPS_tstamp", &err) == 1 && !err;
    rx_enable(ch, RX_CHAN_ENABLE);
    rx_dpump_t &dp = rx_dpump[ch];
    double last_adc_clock = 0;
    u1_t last_inversion = server_flags.spectral_inversion;
    nbuf_t *nb = nullptr;

    for (;;) {
        if (s->freq_kHz >= 0 && (conn->adc_clock != last_adc_clock || server_flags.spectral_inversion != last_inversion)) {
            last_adc_clock = conn->adc_clock;
            last_inversion = server_flags.spectral_inversion;
            s->spectral_inversion = last_inversion;
            double fHz = s->freq_kHz * 1000.0;
            if (s->spectral_inversion) fHz = bandwidth - fHz;
            double clock = conn->adc_clock > 0 ? conn->adc_clock : adc_clock_system();
            fpga_rx_set_freq((u8) ch, snd_phase_inc(fHz, clock));
        }

        if (nb) conn_queue_done(conn, nb), nb = nullptr;
        // A connection the command gate has killed takes no further command.
        if (!conn->killed && !conn->stop_data && conn_queue_next(conn, &nb, false) > 0) {
            rx_sound_cmd(conn, nb->len, nb->buf, (int) lround(sample_rate));
            continue;
        }
        check(nb == nullptr);

        // A channel that is not served would hold its record (and the listener) forever.
        if (ch >= rx_chans_served) {
            conn_printf(conn, "SND channel %d not served (%d served), closing\n", ch, rx_chans_served);
            snd_close(conn, ch);
        }
        if (conn->stop_data) {
            rx_enable(ch, RX_CHAN_FREE);
            rx_conn_remove(conn);
            panic("shouldn't return");
        }

        u32 now = timer_sec();
        u32 age = conn->internal_conn ? 0 : now - conn->keepalive_time;
        conn->keepalive_age = age;
        u32 limit = conn->auth ? 60 : 20;
        bool ka_fail = conn->keepalive_count > 4 && s->setup_mask != SND_SETUP_DONE;
        if (ka_fail || age > limit || conn->kick_limit || conn->killed) {
            if ((ka_fail || age > limit) && age > limit && !conn->auth) {
                conn_printf(conn, "PWD entry timeout\n");
                send_msg(conn, false, "MSG password_timeout");
            }
            snd_close(conn, ch);
        }

        if (!conn->arrived) {
            if (conn->ident_set) {
                rx_conn_user_log(conn, 0);
                conn->arrived = 1;
            } else if ((s->setup_mask & SND_SET_FREQ) && now - conn->arrival > 15) {
                norva_strdup_replace(&conn->ident_user, "ident_user", "(no identity)");
                rx_conn_user_log(conn, 0);
                conn->arrived = 1;
            }
        }

        if (s->setup_mask != SND_SETUP_DONE) {
            // A command or a closing socket wakes the task (the web layer's wake-up).
            TaskSleep("wait setup", 100000);
            continue;
        }
        if (!conn->snd_started) {
            rx_enable(ch, RX_DATA_ENABLE);
            conn->snd_started = 1;
        }

        stream_masked_t ml = stream_masked_list();
        if (s->flag_new_freq || ml.version != L->last_masked_version) {
            L->masked = snd_masked(ch, ml) && !conn->tlimit_exempt_by_pwd;
        }

        bool two = mode_flags(s->mode) & MODE_STEREO;
        int want = two ? SND_PAYLOAD_IQ : SND_PAYLOAD;
        u1_t *payload = snd_frame_buf(ch, two);
        int len = 0;
        ext_batch_start(ch);
        bool leave = false;
        while (len < want && !leave) {
            // A close request is noticed at the next block or, with no pump, within 100 ms.
            while (dp.rd_pos.load() == dp.wr_pos.load()) {
                if (conn->killed || conn->stop_data || conn->kick_limit) {
                    leave = true;
                    break;
                }
                // A command that comes before the frame's first block is taken at once
                // (its sender wakes us), not a frame later.
                if (len == 0 && nbuf_pending(&conn->c2s) > 0) {
                    leave = true;
                    break;
                }
                // The pump's wake-up does not end a timed sleep: sleep untimed when a
                // pump runs, timed (to see a close) when none does.
                if (snd_pump_wakes)
                    TaskSleepWake("wait data");
                else
                    TaskSleep("wait data", 100000);
            }
            if (leave) break;
            TaskStat(TSTAT_INCR, 0, "aud");
            int rd = dp.rd_pos.load();
            L->t_in = data_pump_block_time(dp.ticks[rd], adc_clock_system());
            L->gps_week_sec = dpump.ref_week_sec;
            TYPECPX *in = reinterpret_cast<TYPECPX *>(dp.in_samps[rd]);
            dp.rd_pos.store((rd + 1) % N_DPBUF);
            len += snd_block(ch, conn, L, in, nrx_samps, payload + len);
            if (conn->stop_data || conn->killed) leave = true;
        }
        if (len < want) continue;
        int flen = snd_frame_finish(ch, L, len);
        u1_t *frame = two ? (u1_t *) &s->out_iq : (u1_t *) &s->out_mono;
        conn_send_frame(conn, frame, flen);
        int sent = flen;
        if (rx_channels[ch].n_campers > 0) sent += snd_camp_send(ch, conn, frame, flen, frame[3], L->masked);
        stats_count_audio(ch, (u32) sent);
        L->last_masked_version = ml.version;
    }
}

void rx_sound_shutdown(void *param) {
    conn_t *conn = (conn_t *) param;
    if (conn->mc) rx_conn_websocket(RX_CONN_CLOSE, conn->mc, 0);
}
