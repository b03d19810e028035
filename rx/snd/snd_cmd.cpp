// Commands of the audio stream.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "rx/cmd_table.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/snd/snd.h"
#include "rx/snd/rsid.h"
#include "rx/snd/snd_dsp.h"
#include "rx/snd/snd_task.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "support/log.h"
#include "rx/send_msg.h"
#include "support/task.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"

// The attenuation last accepted, from whichever channel; snd_t::rf_attn keeps the value per
// channel.
float snd_rf_attn_dB;

namespace {


// sscanf reads "nan" and "inf" as valid numbers, so parsed floating-point values go through this
// before use.
bool finite(double v) { return std::isfinite(v); }

// Loads the AGC values in force again. Before the first agc command the fields hold only start
// values, so nothing is configured then.
void agc_reapply(snd_t *s, int ch, int sample_rate) {
    if (s->setup_mask & SND_SET_AGC)
        snd_dsp_agc_configure(ch, s->agc != 0, s->hang != 0, s->thresh, s->manGain, s->slope, s->decay, sample_rate);
}

void adpcm_reset(snd_t *s) { memset(&s->adpcm, 0, sizeof(s->adpcm)); }

double conn_adc_clock(conn_t *conn) {
    if (conn && conn->adc_clock > 0) return conn->adc_clock;
    return adc_clock_system();
}

// Listener privilege for the RF attenuator: 0 ordinary, 1 local, 2 exempt by password.
int user_privilege(conn_t *conn) {
    if (conn == nullptr) return 0;
    if (conn->is_local) return 1;
    if (conn->tlimit_exempt_by_pwd) return 2;
    return 0;
}

// Applies one tuning command: frequency, mode, passband, then the connection's record. Both
// refusals come before the first change, so a false return leaves the channel as it was. An
// unchanged frequency or passband is not programmed again. The setup bits for frequency, mode and
// passband are gathered here.
bool cmd_tune(snd_t *s, conn_t *conn, int ch, const char *cmd, int sample_rate) {
    char mode_s[17];
    double lo = 0, hi = 0, freq = 0;
    int param = 0;
    int n = sscanf(cmd, "SET mod=%16s low_cut=%lf high_cut=%lf freq=%lf param=%d", mode_s, &lo, &hi, &freq, &param);
    if (n < 4) return false;
    // Out-of-band values would program nonsense into the filters and the down-converter.
    if (!finite(lo) || !finite(hi) || !finite(freq)) return false;
    bool have_param = n == 5;

    bool freq_changed = false;
    if (freq != s->freq_kHz) {
        s->freq_kHz = freq;
        double f = freq * 1000.0;
        // An inverted spectrum has the frequency mirrored: with a bandwidth of 30 MHz, 10 MHz is
        // tuned as 20 MHz.
        if (s->spectral_inversion) f = bandwidth - f;
        fpga_rx_set_freq((u8) ch, snd_phase_inc(f, conn_adc_clock(conn)));
        s->flag_new_freq = 1;
        s->setup_mask |= SND_SET_FREQ;
        freq_changed = true;
    }

    // The mode "x" keeps the present one: only frequency and passband are taken, and the mode's
    // setup bit is not set.
    bool keep_mode = strcmp(mode_s, "x") == 0;
    int new_mode = s->mode;
    if (!keep_mode) {
        s->setup_mask |= SND_SET_MODE;
        new_mode = mode_lookup(mode_s);
        // An unknown name does not refuse the command: the mode becomes AM, and the frequency and
        // passband still apply.
        if (new_mode < 0) {
            conn_printf(conn, "SND bad mode <%s>\n", mode_s);
            s->flag_new_freq = 1;
            new_mode = MODE_IDX_AM;
        }
        if (new_mode == MODE_IDX_DRM && !drm_enable && !(conn && conn->is_local)) {
            conn_printf(conn, "SND DRM not enabled, forcing mode to IQ\n");
            new_mode = MODE_IDX_IQ;
        }
    }

    bool mode_applied = false;
    if (!keep_mode && (new_mode != s->mode || have_param)) {
        u2_t old_f = mode_flags(s->mode), new_f = mode_flags(new_mode);
        // On leaving a two-channel mode for a mono one, the AGC is configured again and the ADPCM
        // state starts from zero.
        if ((old_f & MODE_STEREO) && !(new_f & MODE_STEREO) && (s->setup_mask & SND_SET_AGC)) {
            agc_reapply(s, ch, sample_rate);
            adpcm_reset(s);
        }
        s->sam_mode = (new_f & MODE_SAM) != 0;
        if (have_param) s->mod_param = param;
        if ((new_f & MODE_SAM) && have_param) s->sam_param = param & 0xf;
        // Entering the family starts the loop afresh, with or without the option value.
        if ((new_f & MODE_SAM) && !(old_f & MODE_SAM)) snd_dsp_sam_reset(ch);
        s->sam_stereo = 0;
        s->sam_second_pass = 0;
        s->mode = new_mode;
        s->flag_new_freq = 1;
        mode_applied = true;
    }

    // The squelch state and the kept I/Q pair belong to the signal tuned before, so a retune or a
    // mode change clears both.
    if ((mode_flags(s->mode) & MODE_NBFM) && (freq_changed || mode_applied)) {
        snd_dsp_fm_squelch_reset(ch);
        if (conn) conn->prev_iq[0] = conn->prev_iq[1] = 0;
    }

    // Both cuts at zero mean that the command leaves the passband alone.
    bool passband = !(lo == 0 && hi == 0);
    if (passband && (lo != s->locut || hi != s->hicut)) {
        // At 12000 Hz L is 5999: hicut is held to at most that, locut to at least -5999.
        int L = (int) (sample_rate / 2 - 1);
        s->hicut = hi < L ? hi : L;
        s->locut = lo > -L ? lo : -L;
        // The passband as audio frequencies, with negative ones folded onto positive: low edge,
        // high edge, and a third value that is hicut unless the band is wholly negative. -2700 to
        // -300 gives 300, 2700, 2700; -3000 to 1000 gives 0, 3000, 1000.
        if (s->locut > 0) {
            s->passband_audio[0] = (float) s->locut;
            s->passband_audio[1] = (float) s->hicut;
            s->passband_audio[2] = (float) s->hicut;
        } else if (s->hicut >= 0) {
            s->passband_audio[0] = 0;
            s->passband_audio[1] = (float) (-s->locut > s->hicut ? -s->locut : s->hicut);
            s->passband_audio[2] = (float) s->hicut;
        } else {
            s->passband_audio[0] = (float) -s->hicut;
            s->passband_audio[1] = (float) -s->locut;
            s->passband_audio[2] = (float) -s->locut;
        }
        double m = fabs(s->locut) > fabs(s->hicut) ? fabs(s->locut) : fabs(s->hicut);
        if (m > sample_rate / 2.0) m = sample_rate / 2.0;
        snd_dsp_passband(ch, s->locut, s->hicut, sample_rate);
        if (conn) conn->filter_edge = (float) m;
        s->flag_lpf = 1;
        s->setup_mask |= SND_SET_PASSBAND;
    }

    if (conn) {
        // Rounded to 1 Hz, then to 10 Hz: 7074.126 kHz becomes 7074130.
        double hz = 10.0 * std::round(std::round(s->freq_kHz * 1000.0) / 10.0);
        // A passband narrower than 1000 Hz moves the recorded frequency to its middle: cuts of 400
        // and 800 add 600 Hz. The stored cuts are used, as limited above.
        if (passband && s->hicut - s->locut < 1000) hz += (s->locut + s->hicut) / 2.0;
        // A frequency from the browser may lie far outside any band: saturate, never overflow.
        conn->freq_hz = (int) std::clamp(hz, (double) INT_MIN, (double) INT_MAX);
        if (!keep_mode) conn->mode = s->mode;
    }
    return true;
}

// Two forms share a prefix: type, param and pval set a parameter, type and en a switch. The longer
// is tried first; on the shorter one sscanf stops at "en" with fewer than three fields.
// Noise-blanker switches go to the waterfall as well, noise-reduction ones stay with the audio.
bool cmd_nb_nr_type(snd_t *s, int ch, const char *cmd, bool nb, int sample_rate) {
    int type = 0, en = 0, param = 0;
    float pval = 0;
    const char *f3 = nb ? "SET nb type=%d param=%d pval=%f" : "SET nr type=%d param=%d pval=%f";
    const char *f2 = nb ? "SET nb type=%d en=%d" : "SET nr type=%d en=%d";
    wf_t *w = &wf_inst.wf[ch];
    if (sscanf(cmd, f3, &type, &param, &pval) == 3) {
        if (type < 0 || type >= SND_NB_TYPES || param < 0 || param >= SND_NB_PARAMS || !finite(pval)) return false;
        if (nb) {
            s->nb_param[type][param] = pval;
            // The waterfall takes the parameter only while NB_ALGO_BLANKER is selected, or for the
            // test type under whatever algorithm; the audio copy is stored in either case.
            if (s->nb_algo == NB_ALGO_BLANKER || type == NB_TYPE_TEST) {
                w->nb_param[type][param] = pval;
                w->nb_param_changed[type] = 1;
            }
            if (type == NB_TYPE_BLANKER && (s->nb_algo == NB_ALGO_BLANKER || s->nb_algo == NB_ALGO_PREDICTIVE))
                snd_dsp_nb_setup(ch, s->nb_algo, s->nb_param[0], sample_rate);
        } else {
            s->nr_param[type][param] = pval;
            if (s->nr_algo >= NR_ALGO_NLMS && s->nr_algo <= NR_ALGO_SPECTRAL) snd_dsp_nr_setup(ch, s->nr_algo, type, s->nr_param[type]);
        }
        return true;
    }
    if (sscanf(cmd, f2, &type, &en) == 2) {
        if (type < 0 || type >= SND_NB_TYPES) return false;
        if (nb) {
            s->nb_enable[type] = en;
            w->nb_enable[type] = en;
        } else {
            s->nr_enable[type] = en;
        }
        return true;
    }
    return false;
}

bool cmd_rf_attn(snd_t *s, conn_t *conn, const char *cmd) {
    float v = 0;
    if (sscanf(cmd, "SET rf_attn=%f", &v) != 1 || !finite(v)) return false;
    bool err = false;
    int allow = cfg_int(cfg, "rf_attn_allow", &err);
    if (err) allow = 1;
    int who = user_privilege(conn);
    // An allow of 1 admits only a local listener, 2 also one exempt by password, and other values
    // admit everyone. A setting that cannot be read counts as 1, the strictest.
    bool deny = (allow == 1 && who != 1) || (allow == 2 && who == 0);
    conn_printf(conn, "rf_attn SET %.1f auth|allow|deny=%d|%d|%d\n", (double) v, who, allow, deny);
    if (deny) {
        conn_printf(conn, "rf_attn DENY\n");
        // Denied yet taken: returning false would have it logged and counted as a bad command.
        return true;
    }
    s->rf_attn = v;
    snd_rf_attn_dB = v;
    rf_attn_set(v);
    return true;
}

// One audio command: the channel's state, its connection (may be null) and the text.
struct snd_cmd_t {
    snd_t *s;
    conn_t *conn;
    int ch;
    const char *cmd;
    int sample_rate;
};

// The handlers return nonzero when they take the command. This one has no effect beyond requiring
// the number.
int audio_start(snd_cmd_t &a) {
    int i;
    return sscanf(a.cmd, "SET dbgAudioStart=%d", &i) == 1;
}

int tune(snd_cmd_t &a) { return cmd_tune(a.s, a.conn, a.ch, a.cmd, a.sample_rate); }

int compression(snd_cmd_t &a) {
    snd_t *s = a.s;
    int i;
    if (sscanf(a.cmd, "SET compression=%d", &i) != 1) return false;
    if (i == 0) {
        s->compression = 0;
    } else {
        // Going from 0 to 1 restarts the AGC and the encoder; repeating 1 leaves both alone, so
        // running audio is not disturbed.
        if (i != s->compression) {
            agc_reapply(s, a.ch, a.sample_rate);
            adpcm_reset(s);
        }
        s->compression = i;
    }
    return true;
}

int reinit(snd_cmd_t &a) {
    agc_reapply(a.s, a.ch, a.sample_rate);
    adpcm_reset(a.s);
    a.s->flag_restart = 1;
    return true;
}

int little_endian(snd_cmd_t &a) {
    // The command has no value that turns this off; snd_defaults clears it.
    a.s->little_endian = 1;
    return true;
}

int gen_agc(snd_cmd_t &a) {
    snd_t *s = a.s;
    int g, h, t, sl, d, m;
    if (sscanf(a.cmd, "SET agc=%d hang=%d thresh=%d slope=%d decay=%d manGain=%d", &g, &h, &t, &sl, &d, &m) != 6)
        return false;
    s->agc_p = g, s->hang_p = h, s->thresh_p = t, s->slope_p = sl, s->decay_p = d, s->manGain_p = m;
    s->agc = g, s->hang = h, s->thresh = t, s->slope = sl, s->decay = d, s->manGain = m;
    // The arguments go in another order than the command's fields: manGain comes before slope and
    // decay here, but last in the text.
    snd_dsp_agc_configure(a.ch, g != 0, h != 0, t, m, sl, d, a.sample_rate);
    s->setup_mask |= SND_SET_AGC;
    return true;
}

int squelch(snd_cmd_t &a) {
    snd_t *s = a.s;
    int i;
    float f;
    int n = sscanf(a.cmd, "SET squelch=%d param=%f", &i, &f);
    if (n < 1) return false;
    // Without a param the command is taken but changes nothing.
    if (n == 1) return true;
    if (!finite(f)) return false;
    bool fm = mode_flags(s->mode) & MODE_NBFM;
    // The FM squelch takes the parameter as an int: one no int holds is refused too.
    if (fm && !(f >= -2147483648.0f && f < 2147483648.0f)) return false;
    s->squelch = i;
    s->squelched = 0;
    if (fm) {
        snd_dsp_fm_squelch_set(a.ch, i, (int) f);
    } else {
        // Bounded before rounding: lroundf gives no usable value beyond a long.
        float tail = f / 1024.0f * (float) audio_rate;
        s->squelch_tail = tail <= 0 ? 0 : (tail >= 1000000.0f ? 1000000 : (int) lroundf(tail));
        // Marks the squelch closed, so an opening under the old setting does not carry over.
        s->squelch_open_seq = (u32) -1;
        s->squelch_changed = 1;
    }
    return true;
}

int nb_algo(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET nb algo=%d", &i) != 1) return false;
    a.s->nb_algo = i;
    // A new algorithm starts with every type off, in the audio and in the waterfall; the
    // parameters are kept.
    for (int t = 0; t < SND_NB_TYPES; t++) a.s->nb_enable[t] = wf_inst.wf[a.ch].nb_enable[t] = 0;
    return true;
}

int nr_algo(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET nr algo=%d", &i) != 1) return false;
    a.s->nr_algo = i;
    for (int t = 0; t < SND_NB_TYPES; t++) a.s->nr_enable[t] = 0;
    return true;
}

int nb_type(snd_cmd_t &a) { return cmd_nb_nr_type(a.s, a.ch, a.cmd, true, a.sample_rate); }
int nr_type(snd_cmd_t &a) { return cmd_nb_nr_type(a.s, a.ch, a.cmd, false, a.sample_rate); }

int mute(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET mute=%d", &i) != 1) return false;
    a.s->mute = i;
    return true;
}

int ovld_mute(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET ovld_mute=%d", &i) != 1) return false;
    a.s->ovld_mute = i;
    return true;
}

int de_emp(snd_cmd_t &a) {
    snd_t *s = a.s;
    int i, j;
    int n = sscanf(a.cmd, "SET de_emp=%d nfm=%d", &i, &j);
    if (n < 1) return false;
    // Only two coefficient sets per audio rate exist.
    if (i < 0 || i > 2) return false;
    // j is read only when both fields were parsed; otherwise the current mode picks which of the
    // two settings is meant.
    bool nfm = n == 2 ? j != 0 : (mode_flags(s->mode) & MODE_NBFM) != 0;
    if (nfm)
        s->de_emp_nfm = i;
    else
        s->de_emp = i;
    if (i) snd_dsp_deemp(a.ch, nfm, i, a.sample_rate);
    return true;
}

int test(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET test=%d", &i) != 1) return false;
    a.s->test = i;
    test_flag = i;
    conn_printf(a.conn, "test %d\n", i);
    return true;
}

int uar(snd_cmd_t &a) {
    int i, j;
    return sscanf(a.cmd, "SET UAR in=%d out=%d", &i, &j) == 2;
}

int ar_okay(snd_cmd_t &a) {
    int i, j;
    if (sscanf(a.cmd, "SET AR OK in=%d out=%d", &i, &j) != 2) return false;
    // An out value of 0 is accepted but leaves the setup incomplete.
    if (j) a.s->setup_mask |= SND_SET_AR_OK;
    return true;
}

int underrun(snd_cmd_t &a) {
    int i;
    conn_t *conn = a.conn;
    if (sscanf(a.cmd, "SET underrun=%d", &i) != 1) return false;
    if (conn) {
        // The number sent is not used: each report counts as one.
        conn->underruns++;
        conn_printf(conn, "SND: audio underrun %d %s -------------------------\n", conn->underruns,
                    conn->ident_user ? conn->ident_user : conn->remote_ip);
    }
    return true;
}

int accepted(snd_cmd_t &) { return true; }

int sam_pll(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET sam_pll=%d", &i) != 1) return false;
    a.s->sam_pll = i;
    snd_dsp_sam_pll(a.ch, i);
    return true;
}

int window_func(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET window_func=%d", &i) != 1) return false;
    // A number out of range selects 0, where de_emp would refuse the command.
    if (i < 0 || i > 4) i = 0;
    a.s->window_func = i;
    snd_dsp_window(a.ch, i);
    return true;
}

int spec(snd_cmd_t &a) {
    int i;
    if (sscanf(a.cmd, "SET spc_=%d", &i) != 1) return false;
    a.s->spectrum_hook = i == 2 ? snd_spectrum_send : nullptr;
    fastfir_hooks[a.ch].spectrum_func.store(a.s->spectrum_hook);
    return true;
}

int rf_attn(snd_cmd_t &a) { return cmd_rf_attn(a.s, a.conn, a.cmd); }

using snd_row_t = cmd_row_t<snd_cmd_t>;

// Row i has key i + 1 (the keyword is the name's first eight characters), the number an
// extension's command hook is given.
const snd_row_t snd_rows[] = {
    {"SET dbgAudioStart=", CMD_ARGS, CMD_ANY, audio_start},
    {"SET mod=", CMD_ARGS, CMD_ANY, tune},
    {"SET compression=", CMD_ARGS, CMD_ANY, compression},
    {"SET reinit", CMD_EXACT, CMD_ANY, reinit},
    {"SET little-endian", CMD_EXACT, CMD_ANY, little_endian},
    {"SET agc=", CMD_ARGS, CMD_ANY, gen_agc},
    {"SET squelch=", CMD_ARGS, CMD_ANY, squelch},
    {"SET nb algo=", CMD_ARGS, CMD_ANY, nb_algo},
    {"SET nr algo=", CMD_ARGS, CMD_ANY, nr_algo},
    {"SET nb type=", CMD_ARGS, CMD_ANY, nb_type},
    {"SET nr type=", CMD_ARGS, CMD_ANY, nr_type},
    {"SET mute=", CMD_ARGS, CMD_ANY, mute},
    {"SET ovld_mute=", CMD_ARGS, CMD_ANY, ovld_mute},
    {"SET de_emp=", CMD_ARGS, CMD_ANY, de_emp},
    {"SET test=", CMD_ARGS, CMD_ANY, test},
    {"SET UAR in=", CMD_ARGS, CMD_ANY, uar},
    {"SET AR OK in=", CMD_ARGS, CMD_ANY, ar_okay},
    {"SET underrun=", CMD_ARGS, CMD_ANY, underrun},
    {"SET seq=", CMD_ARGS, CMD_ANY, nullptr},  // known, and left to the bad-command log
    {"SET lms_autonotch", CMD_PREFIX, CMD_ANY, accepted},
    {"SET sam_pll=", CMD_ARGS, CMD_ANY, sam_pll},
    {"SET window_func=", CMD_ARGS, CMD_ANY, window_func},
    {"SET spc_=", CMD_ARGS, CMD_ANY, spec},
    {"SET rf_attn=", CMD_ARGS, CMD_ANY, rf_attn},
};

cmd_hash_t &snd_hash() {
    // Rows are told apart by eight characters, so no two may share them: "SET nb algo=" and "SET
    // nb type=" differ just at the eighth. The table is built at the first call, which
    // rx_sound_init makes if no command came earlier.
    static cmd_hash_t h("snd", 8, cmd_row_names<snd_cmd_t>(snd_rows));
    return h;
}

// The old noise-blanker form.
bool old_nb(snd_t *s, int ch, const char *cmd, int sample_rate) {
    int nb = 0, th = 0;
    if (sscanf(cmd, "SET nb=%d th=%d", &nb, &th) != 2) return false;
    // nb is both the switch and parameter 0, so a nonzero value turns the blanker on and is also
    // its setting. Algorithm 1 is set up whatever nb_algo holds.
    s->nb_param[0][0] = (float) nb;
    s->nb_param[0][1] = (float) th;
    if (nb) {
        s->nb_enable[0] = 1;
        snd_dsp_nb_setup(ch, 1, s->nb_param[0], sample_rate);
    } else {
        s->nb_enable[0] = 0;
    }
    return true;
}

}  // namespace

str_hashes_t *snd_cmd_keys() { return snd_hash().keys(); }

bool snd_cmd(conn_t *conn, int ch, const char *cmd, int sample_rate) {
    snd_t *s = &snd_inst[ch];
    u2_t hash = 0;
    int key = snd_hash().lookup(cmd, &hash);
    // The extension call comes first, before the rows below have accepted or refused the command,
    // and is made for commands without a row too.
    ext_rx_cmd(conn, key, cmd);
    snd_cmd_t a{s, conn, ch, cmd, sample_rate};
    if (key && cmd_row_run(snd_rows[key - 1], a, conn, cmd)) return true;
    if (old_nb(s, ch, cmd, sample_rate)) return true;
    if (conn && conn->mc) {
        const u1_t *c = (const u1_t *) cmd;
        int sl = (int) strlen(cmd);
        // Any listener can send junk as fast as it likes: a burst, then a line a second, counted.
        static log_rate_t log_bad(1, 64);
        if (log_bad.due()) {
            conn_printf(conn, "#### SND hash=0x%04x key=%d \"%.128s\"\n", hash, key, cmd);
            conn_printf(conn, "SND BAD PARAMS: sl=%d %d|%d|%d [%.128s] ip=%s ####################################%s\n",
                        sl, sl > 0 ? c[0] : 0, sl > 1 ? c[1] : 0, sl > 2 ? c[2] : 0, cmd, conn->remote_ip,
                        log_bad.more());
        }
        // Counted even when the rate limit suppresses the log lines.
        conn->bad_cmds++;
    }
    return false;
}

void rx_sound_cmd(conn_t *conn, int len, const char *cmd, int sample_rate) {
    static thread_local char buf[2048];
    // The parsers need a terminating zero, so the text is copied into a buffer of the calling
    // thread. A negative length counts as empty, and 2048 bytes or more are cut to 2047.
    int n = len < 0 ? 0 : (len >= (int) sizeof(buf) ? (int) sizeof(buf) - 1 : len);
    memcpy(buf, cmd, n);
    buf[n] = 0;
    TaskStat(TSTAT_INCR, 0, "cmd");
    // The common interpreter goes first; what it takes does not reach the audio rows or the
    // extension call.
    if (rx_common_cmd(STREAM_SOUND, conn, buf)) return;
    snd_cmd(conn, conn->rx_channel, buf, sample_rate);
}

void rx_sound_init() {
    snd_hash();
    // Once, and only on a board: unit tests set up the connection table without an FPGA.
    static bool pump_started;
    // Repeated calls start the pump once; a call made without an FPGA leaves the start to a later
    // one.
    if (!pump_started && fpga_dev_installed()) {
        pump_started = true;
        // The channels' filters plan their transforms here, not when a listener arrives.
        for (int ch = 0; ch < rx_chans && ch < N_CHANS_MAX; ch++) snd_dsp(ch), rsid_prepare(&rsid_inst[ch]);
        // Comes after the loop, so that the filters and plans exist before samples begin to flow.
        data_pump_start();
        snd_pump_wakes = true;
    }
}
