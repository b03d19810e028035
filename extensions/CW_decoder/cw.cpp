// CW decoder: the tone level in blocks of 88 samples keys a mark/space pulse ring; the
// speed is learnt from it (or given), and the pulses are classified and looked up.
#include "extensions/CW_decoder/cw.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "extensions/ext.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

constexpr int N_CH = 16, NBLK = 88, NPULSE = 256, MAXEL = 39;

struct morse_t {
    const char *text;
    const char *pat;
    u32 code = 0;
};
morse_t morse[] = {
    {"<aa>", ".-.-"},     {"<ar>", ".-.-."},   {"<as>", ".-..."},    {"<bk>", "-...-.-"}, {"<bt>", "-...-"},
    {"<cl>", "-.-..-.."}, {"<ct>", "-.-.-"},   {"<hh>", "........"}, {"<kn>", "-.--."},   {"<nj>", "-..---"},
    {"<sk>", "...-.-"},   {"<sn>", "...-."},   {"E", "."},           {"T", "-"},          {"I", ".."},
    {"A", ".-"},          {"N", "-."},         {"M", "--"},          {"S", "..."},        {"U", "..-"},
    {"R", ".-."},         {"W", ".--"},        {"D", "-.."},         {"K", "-.-"},        {"G", "--."},
    {"O", "---"},         {"H", "...."},       {"V", "...-"},        {"F", "..-."},       {"L", ".-.."},
    {"P", ".--."},        {"J", ".---"},       {"B", "-..."},        {"X", "-..-"},       {"C", "-.-."},
    {"Y", "-.--"},        {"Z", "--.."},       {"Q", "--.-"},        {"5", "....."},      {"4", "....-"},
    {"3", "...--"},       {"2", "..---"},      {"1", ".----"},       {"6", "-...."},      {"=", "-...-"},
    {"/", "-..-."},       {"7", "--..."},      {"8", "---.."},       {"9", "----."},      {"0", "-----"},
    {"?", "..--.."},      {"\"", ".-..-."},    {".", ".-.-.-"},      {"@", ".--.-."},     {"'", ".----."},
    {"-", "-....-"},      {",", "--..--"},     {":", "---..."},
};
static_assert(sizeof(morse) / sizeof(morse[0]) == 58);
bool codes_built;

enum : u1_t { F_TRAINED = 1, F_DASH = 2, F_WORD = 4, F_LONG = 8, F_AUTO = 0x20 };

struct cw_decoder_t {
    int rx_chan;
    bool enabled;
    int wpm_setting;
    u32 wpm_report_slot;
    int wsc;
    int err_count;
    u32 err_reset_time;
    float sample_rate;
    u1_t wpm;
    bool auto_threshold;
    u32 tracker_rate;
    u32 threshold_linear;
    u1_t block_len;
    bool glitch_filter;
    float samples[NBLK];
    int k;
    float w, sinw, cosw, coeff, q0, q1, q2;
    u32 pulses[NPULSE];
    int pulse_wr, pulse_wr_copy, pulse_rd;
    int duration;
    u32 elements[MAXEL];
    u32 gaps[MAXEL];
    u1_t n_elements;
    u32 code;
    bool key;
    u1_t flags;
    float pulse_avg, dot_avg, dash_avg, symspace_avg, wordspace_avg;
    int last_space;
    int duration_step, duration_seen;
    float sig_level, last_mag, noise_level;
    float prev_value;
    float wpm_f;
    bool last_key, glitch_pending;
    u2_t sample_idx;
    s2_t train_start, train_pos;
    bool training;
    bool word_sent;
    int training_interval;
    int plot_count;
};
cw_decoder_t dec[N_CH];

struct cw_glue_t {
    int rx_chan;
    bool task_created;
    int task_id;
    ext_ring_reader_t ring;
    bool test;
    int played;
    const u2_t *pos;
};
cw_glue_t glue[N_CH];
ext_test_file_t test_file;
bool test_file_ok;
void (*char_sink)(int, const char *);

bool chan_ok(int ch) { return ch >= 0 && ch < N_CH; }

void send_text(cw_decoder_t *d, const char *t) {
    ext_send_msg_encoded(d->rx_chan, false, "EXT", "cw_chars", "%s", t);
    if (char_sink) char_sink(d->rx_chan, t);
}

void calc_pulse_avg(cw_decoder_t *d) { d->pulse_avg = (d->dash_avg + d->dot_avg / 4) / 2; }

void cw_init(int ch, int wpm, int training_interval) {
    if (!codes_built) {
        for (auto &m : morse) {
            u32 c = 0;
            for (const char *p = m.pat; *p; p++) c = c * 4 + (*p == '.' ? 2 : 3);
            m.code = c;
        }
        codes_built = true;
    }
    log_printf("CwDecode_Init wpm=%d %s\n", wpm, wpm > 0 ? "FIXED" : "AUTO");
    cw_decoder_t *d = &dec[ch];
    memset((void *) d, 0, sizeof(*d));
    d->wsc = 1;
    d->duration_step = 1;
    d->rx_chan = ch;
    d->prev_value = 0.001f;
    d->sample_rate = (float) ext_sample_rate(ch);
    if (!(d->sample_rate > 0)) d->sample_rate = 12000;
    d->block_len = NBLK;
    d->glitch_filter = true;
    if (wpm > 0) {
        float b = 0.013636365f / wpm * d->sample_rate;
        d->wordspace_avg = 4.2f * b;
        d->pulse_avg = 1.625f * b;
        d->dot_avg = b;
        d->dash_avg = 3 * b;
        d->symspace_avg = 0.93f * b;
        d->wpm_f = (float) wpm;
        float spd = 10 * d->dot_avg + 4 * d->dash_avg + 9 * d->symspace_avg + 5 * d->wordspace_avg;
        float mspw = spd * 1000 / d->sample_rate * NBLK;
        log_printf("CW WPM FIXED INIT %.0f|%.1f spdcalc %.3f MSPW %.3f pulse %.1f dot %.1f dash %.1f space %.1f sym %.1f "
                   "wsc %d threshold %s %d (%.1f dB)\n",
                   (double) wpm, 60000.0 / mspw, (double) spd, (double) mspw, (double) d->pulse_avg,
                   (double) d->dot_avg, (double) d->dash_avg, (double) d->wordspace_avg, (double) d->symspace_avg, d->wsc,
                   "FIXED", d->threshold_linear, 10 * log10(d->threshold_linear + 1e-30));
        d->flags = F_TRAINED;
        ext_send_msg(ch, false, "EXT cw_train=0");
    } else {
        d->training_interval = training_interval;
        d->flags = F_AUTO;
    }
}

void calc_goertzel(int ch, float f) {
    cw_decoder_t *d = &dec[ch];
    log_printf("AudioFilter_CalcGoertzel f=%f sr=%f\n", (double) f, (double) d->sample_rate);
    d->k = (int) (f * NBLK / d->sample_rate + 0.5f);
    d->w = 2 * (float) M_PI * d->k / NBLK;
    d->sinw = sinf(d->w);
    d->cosw = cosf(d->w);
    d->coeff = 2 * d->cosw;
    d->q0 = d->q1 = d->q2 = 0;
    d->enabled = true;
}

bool is_wsc_char(const char *t) { return t[1] == 0 && strchr("IJQUVZ", t[0]); }

int lookup(u32 code) {
    for (int i = 0; i < 58; i++)
        if (morse[i].code == code) return i;
    return -1;
}

u32 code_of(const u32 *marks, int n) {
    u32 c = 0;
    for (int i = 0; i < n; i++) c = c * 4 + ((marks[i] & 1) ? 3 : 2);
    return c;
}

// Classifies marks against the dot/dash threshold after a change of the element list.
u32 code_by_len(cw_decoder_t *d, const u32 *marks, int n) {
    u32 c = 0;
    for (int i = 0; i < n; i++) c = c * 4 + ((float) (marks[i] >> 1) > d->pulse_avg ? 3 : 2);
    return c;
}

void error_count(cw_decoder_t *d) {
    if (!(d->flags & F_AUTO)) return;
    d->err_count++;
    d->err_reset_time = timer_sec() + 8;
    ext_send_msg(d->rx_chan, false, "EXT cw_train=%d", -d->err_count);
    if (d->err_count >= 4) {
        d->flags &= ~F_TRAINED;
        d->training = false;
        d->err_count = 0;
        d->err_reset_time = 0;
    }
}

// A code that matches nothing: first a noise spike inside the character, then a missed
// character gap (the longest space) are tried before giving up.
bool recover(cw_decoder_t *d, const u32 *el, const u32 *gp, int n) {
    int smin = -1, gmax = -1;
    for (int i = 1; i < n - 1; i++)
        if (smin < 0 || (el[i] >> 1) < (el[smin] >> 1)) smin = i;
    for (int i = 0; i < n - 1; i++)
        if (gmax < 0 || gp[i] > gp[gmax]) gmax = i;
    if (smin >= 0 && (float) (el[smin] >> 1) < d->dot_avg / 2) {
        u32 m[MAXEL];
        int k = 0;
        for (int i = 0; i < n; i++)
            if (i != smin) m[k++] = el[i];
        int idx = lookup(code_by_len(d, m, k));
        if (idx >= 0) {
            send_text(d, morse[idx].text);
            return true;
        }
    }
    if (gmax >= 0) {
        int a = lookup(code_of(el, gmax + 1)), b = lookup(code_of(el + gmax + 1, n - gmax - 1));
        if (a >= 0 && b >= 0) {
            send_text(d, morse[a].text);
            send_text(d, morse[b].text);
            return true;
        }
    }
    return false;
}

void char_done(cw_decoder_t *d, int n, const u32 *el, const u32 *gp) {
    bool recovered = false;
    const char *text = nullptr;
    if (n > 0) {
        d->code = code_of(el, n);
        int idx = lookup(d->code);
        if (idx >= 0) {
            text = morse[idx].text;
            send_text(d, text);
        } else if (recover(d, el, gp, n)) {
            recovered = true;
        } else {
            send_text(d, "[err]");
            error_count(d);
        }
        u32 slot = timer_sec() / 4;
        if (slot != d->wpm_report_slot) {
            d->wpm_report_slot = slot;
            ext_send_msg(d->rx_chan, false, "EXT cw_wpm=%d", d->wpm);
        }
        if (d->err_reset_time && timer_sec() > d->err_reset_time) {
            d->err_count = 0;
            d->err_reset_time = 0;
            ext_send_msg(d->rx_chan, false, "EXT cw_train=0");
        }
    }
    if (d->flags & F_WORD) {
        d->flags &= ~(F_WORD | F_LONG);
        if (recovered) return;
        if (d->wsc && text && is_wsc_char(text) && !(d->last_space > d->wordspace_avg + d->pulse_avg)) return;
        send_text(d, " ");
    }
}

// One pulse; 0 = nothing to do, 1 = consumed, 2 = consumed and a character is complete.
int decode_step(cw_decoder_t *d) {
    bool autospd = d->flags & F_AUTO;
    if (d->pulse_rd == d->pulse_wr_copy) {
        if (d->duration_seen > 10 * d->dash_avg && !d->key && !d->word_sent) {
            d->word_sent = true;
            d->flags |= F_WORD | F_LONG;
            return 2;
        }
        if (d->n_elements > 38) d->n_elements = 38;
        return 0;
    }
    u32 p = d->pulses[d->pulse_rd];
    d->pulse_rd = (d->pulse_rd + 1) % NPULSE;
    float L = (float) (p >> 1);
    if (p & 1) {
        d->word_sent = false;
        bool dash = L > d->pulse_avg;
        if (d->n_elements < MAXEL - 1) {
            d->gaps[d->n_elements] = 0;
            d->elements[d->n_elements++] = (p & ~1u) | (dash ? 1 : 0);
        }
        if (!dash) {
            if (autospd) d->dot_avg += (L - d->dot_avg) / 8;
        } else {
            d->flags |= F_DASH;
            if (L <= 5 * d->dash_avg && autospd) d->dash_avg += (L - d->dash_avg) / 8;
        }
        if (autospd) calc_pulse_avg(d);
        return 1;
    }
    bool complete;
    if (d->flags & F_DASH) {
        d->flags &= ~F_DASH;
        float last = d->n_elements ? (float) (d->elements[d->n_elements - 1] >> 1) : d->dash_avg;
        float m = (last - d->pulse_avg) / 4;
        complete = !(L < d->pulse_avg - m);
        if (complete && L <= 10 * d->dash_avg && L >= d->wordspace_avg - m) d->flags |= F_WORD, d->last_space = (int) L;
    } else {
        complete = !(L < d->pulse_avg);
        if (complete && L <= 10 * d->dash_avg) {
            if (autospd) d->wordspace_avg += (L - d->wordspace_avg) / 8;
            if (L >= d->wordspace_avg) d->flags |= F_WORD, d->last_space = (int) L;
        }
    }
    if (!complete) {
        if (autospd) d->symspace_avg += (L - d->symspace_avg) / 8;
        if (d->n_elements) d->gaps[d->n_elements - 1] = (u32) L;
        return 1;
    }
    if (d->word_sent) return 1;
    return 2;
}

void run_decoder(cw_decoder_t *d) {
    for (int i = 0; i < 1024; i++) {
        int r = decode_step(d);
        if (r == 0) return;
        if (r == 2) {
            int n = d->n_elements;
            u32 el[MAXEL], gp[MAXEL];
            memcpy(el, d->elements, sizeof(el));
            memcpy(gp, d->gaps, sizeof(gp));
            d->n_elements = 0;
            char_done(d, n, el, gp);
        }
    }
    log_printf("CW LOOP T/O #1\n");
}

void train(cw_decoder_t *d) {
    if (!d->training) {
        d->pulse_avg = d->dot_avg = d->dash_avg = d->symspace_avg = d->wordspace_avg = 0;
        d->last_space = 0;
        d->train_start = d->train_pos = (s2_t) d->pulse_rd;
        d->training = true;
    }
    while (d->training) {
        int count = (d->train_pos - d->train_start + NPULSE) % NPULSE;
        if (count >= d->training_interval) {
            ext_send_msg(d->rx_chan, false, "EXT cw_train=0");
            d->flags |= F_TRAINED;
            d->training = false;
            return;
        }
        if (d->train_pos == d->pulse_wr) {
            ext_send_msg(d->rx_chan, false, "EXT cw_train=%d", count);
            return;
        }
        u32 p = d->pulses[d->train_pos];
        float L = (float) (p >> 1);
        if (p & 1) {
            if (count < 33) {
                if (L <= d->pulse_avg)
                    d->dot_avg = (L + d->dot_avg) / 2;
                else
                    d->dash_avg = (L + d->dash_avg) / 2;
            } else if (L <= d->pulse_avg) {
                d->dot_avg += (L - d->dot_avg) / 4;
            } else {
                d->dash_avg += (L - d->dash_avg) / 4;
            }
            calc_pulse_avg(d);
        } else if (count >= 33) {
            if (L <= d->pulse_avg)
                d->symspace_avg += (L - d->symspace_avg) / 4;
            else
                d->wordspace_avg += (L - d->wordspace_avg) / 4;
        }
        d->train_pos = (s2_t) ((d->train_pos + 1) % NPULSE);
    }
}

void goertzel_block(cw_decoder_t *d) {
    float q1 = 0, q2 = 0, q0 = 0;
    for (int i = 0; i < NBLK; i++) {
        q0 = d->samples[i] + d->coeff * q1 - q2;
        q2 = q1;
        q1 = q0;
    }
    // The last two state values after the block.
    float a = q2 * d->sinw, b = q1 - q2 * d->cosw;
    float mag = sqrtf(a * a + b * b);
    (void) q0;

    float v;
    if (!d->auto_threshold) {
        v = mag;
    } else {
        float R = (float) d->tracker_rate;
        float n = mag > d->sig_level ? R / 4000 : 16 * R / 1000;
        d->sig_level = n <= 1 ? mag : d->sig_level + (mag - d->sig_level) / n;
        n = mag >= d->noise_level ? 48 * R / 1000 : R / 4000;
        d->noise_level = n <= 1 ? mag : d->noise_level + (mag - d->noise_level) / n;
        d->last_mag = mag;
        if (d->sig_level < d->noise_level) {
            v = 0;
        } else {
            float x = fminf(d->sig_level, mag) - d->noise_level;
            v = sqrtf(0.2f * x * x);
        }
    }
    float out = 0.1f * v + 0.9f * d->prev_value;
    d->prev_value = v;

    bool down = out >= (float) d->threshold_linear;
    if (!d->glitch_filter) {
        d->key = down;
    } else if (d->glitch_pending) {
        d->key = down;
        d->glitch_pending = false;
    } else if (down != d->key) {
        d->glitch_pending = true;
    }

    if (++d->plot_count >= 3) {
        d->plot_count = 0;
        float db = 10 * log10f((d->auto_threshold ? fabsf(out) : out) + 1e-30f);
        db = fminf(100, fmaxf(0, db));
        ext_send_msg(d->rx_chan, false, "EXT cw_plot=%.2f,%d,%.2f", (double) db, 1,
                     10 * log10(d->threshold_linear + 1e-30));
    }

    if (d->key != d->last_key) {
        d->pulses[d->pulse_wr] = ((u32) d->duration << 1) | (d->last_key ? 1 : 0);
        d->pulse_wr = (d->pulse_wr + 1) % NPULSE;
        d->last_key = d->key;
        d->duration = 0;
    }
    int cap = (int) (3 * (d->sample_rate / NBLK));
    d->duration = d->duration + d->duration_step < cap ? d->duration + d->duration_step : cap;
    d->duration_seen = d->duration;
    d->pulse_wr_copy = d->pulse_wr;

    bool trained = d->flags & F_TRAINED;
    if ((d->flags & F_AUTO) && !trained) train(d);
    trained = d->flags & F_TRAINED;
    if (trained || d->duration >= cap) run_decoder(d);

    if (d->flags & F_TRAINED) {
        float spd = 10 * d->dot_avg + 4 * d->dash_avg + 9 * d->symspace_avg + 5 * d->wordspace_avg;
        if (spd > 0) {
            float mspw = spd * 1000 / d->sample_rate * NBLK;
            d->wpm_f = 0.7f * d->wpm_f + 0.3f * (60000 / mspw + 0.5f);
            d->wpm = (u1_t) d->wpm_f;
        }
    } else {
        d->wpm = 0;
        d->wpm_f = 0;
    }
    d->sample_idx = 0;
}

void cw_task(void *) {
    for (;;) {
        int ch = TaskSleep("wait for wakeup", 0);
        if (!chan_ok(ch)) continue;
        ext_ring_drain(ch, &glue[ch].ring, "CW rx%d SEQ: @%d got %d expecting %d (%d)\n", cw_decode_block);
    }
}

void stop(int ch) {
    log_printf("CW: close task_created=%d\n", glue[ch].task_created);
    ext_clear_audio_task(ch);
    if (glue[ch].task_created) {
        log_printf("CW: TaskRemove\n");
        TaskRemove(glue[ch].task_id);
        glue[ch].task_created = false;
    }
    ext_clear_audio_callback(ch);
}

ext_t cw_ext = {"CW_decoder", cw_main, cw_close, cw_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void cw_decode_block(int ch, const s2_t *samps, int n) {
    if (!chan_ok(ch)) return;
    cw_decoder_t *d = &dec[ch];
    if (!d->enabled) return;
    for (int i = 0; i < n; i++) {
        d->samples[d->sample_idx++] = samps[i] * 0.25f;
        if (d->sample_idx >= NBLK) goertzel_block(d);
    }
}

void cw_test_audio(int ch, int, int n, s2_t *samps, int) {
    if (!chan_ok(ch)) return;
    cw_glue_t &g = glue[ch];
    if (!g.test || !test_file_ok || test_file.n_samps <= 0) return;
    int before = g.played;
    for (int i = 0; i < n; i++) {
        if (g.pos >= test_file.end) g.pos = test_file.start, g.played = 0, before = 0;
        u2_t v = *g.pos++;
        samps[i] = (s2_t) (u2_t) ((v >> 8) | (v << 8));
    }
    g.played += n;
    int pct = (int) ((long long) before * 100 / test_file.n_samps);
    if (pct > 100) pct = 100;
    if (pct < 3) pct = 3;
    ext_send_msg(ch, false, "EXT bar_pct=%d", pct);
}

bool cw_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    cw_glue_t &g = glue[ch];
    int a = 0, b = 0;
    if (strcmp(msg, "SET ext_server_init") == 0) {
        g.rx_chan = ch;
        ext_send_msg(ch, false, "EXT ready");
        return true;
    }
    if (sscanf(msg, "SET cw_start=%d", &a) == 1) {
        log_printf("CW rx%d start training_interval=%d\n", ch, a);
        cw_init(ch, 0, a);
        if (test_file_ok) ext_set_audio_callback(cw_test_audio, ch);
        // Never a task slot kept for the server: without one the decoder waits for the next start.
        if (!g.task_created && rx_task_slot_free()) {
            g.task_id = create_task(cw_task, "cw_task", nullptr, 50, TASK_CHAN | (ch & TASK_CHAN_MASK), 0);
            g.task_created = g.task_id >= 0;
        }
        g.ring.armed = false;
        g.ring.rd = 0;
        if (g.task_created) ext_set_audio_task(g.task_id, ch);
        return true;
    }
    if (strcmp(msg, "SET cw_stop") == 0) {
        stop(ch);
        g.test = false;
        return true;
    }
    if (sscanf(msg, "SET cw_train=%d", &a) == 1) {
        log_printf("CW rx%d train %d\n", ch, a);
        cw_init(ch, 0, a);
        return true;
    }
    if (sscanf(msg, "SET cw_test=%d", &a) == 1) {
        log_printf("CW rx%d test=%d\n", ch, a);
        g.test = a != 0;
        g.played = 0;
        g.pos = test_file.start;
        return true;
    }
    if (sscanf(msg, "SET cw_pboff=%d", &a) == 1) {
        calc_goertzel(ch, (float) a);
        return true;
    }
    if (sscanf(msg, "SET cw_wpm=%d,%d", &a, &b) == 2) {
        log_printf("CW rx%d wpm %d\n", ch, a);
        cw_init(ch, a, b);
        dec[ch].wpm_setting = a;
        return true;
    }
    if (sscanf(msg, "SET cw_wsc=%d", &a) == 1) {
        dec[ch].wsc = a;
        return true;
    }
    if (sscanf(msg, "SET cw_auto_thresh=%d", &a) == 1) {
        log_printf("CW rx%d isAutoThreshold=%d\n", ch, a);
        dec[ch].auto_threshold = a != 0;
        if (a) dec[ch].tracker_rate = 32000, dec[ch].threshold_linear = 15849;
        log_printf("CW (type=0) isAutoThreshold=%d\n", a);
        return true;
    }
    if (sscanf(msg, "SET cw_threshold=%d", &a) == 1) {
        log_printf("CW rx%d threshold_lin=%d\n", ch, a);
        dec[ch].threshold_linear = (u32) a;
        log_printf("CW (type=1) threshold_linear=%d (%.1f dB)\n", a, 10 * log10(a + 1e-30));
        return true;
    }
    return false;
}

void cw_close(int ch) {
    if (chan_ok(ch)) stop(ch);
}

bool cw_test_file_load(const char *path) {
    const char *failed = "";
    // A recording loaded before goes: each load mapped anew and none was ever unmapped.
    test_file_ok = false;
    for (cw_glue_t &g : glue) g.test = false;
    ext_test_file_unmap(&test_file);
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    return test_file_ok;
}

void cw_set_char_sink(void (*sink)(int, const char *)) { char_sink = sink; }
int cw_wpm(int ch) { return chan_ok(ch) ? dec[ch].wpm : 0; }

void cw_main() {
    ext_register(&cw_ext);
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", EXT_SAMPLES_DIR, "CW.test.au");
    log_printf("CW: mmap %s\n", path);
    const char *failed = "open";
    test_file_ok = ext_test_file_map(path, &test_file, &failed);
    if (!test_file_ok) {
        log_printf("CW: %s failed\n", failed);
        return;
    }
    log_printf("CW: off=%d size=%lld\n", test_file.offset, test_file.size);
}
