/*
 * Turns audio into Morse text in two stages joined by a ring of pulses. The first measures the
 * tone in each block, decides whether the key is down and, at each change, stores the length of
 * the mark or space that ended, counted in blocks. The second reads the ring: training learns the
 * mean lengths from it, and decoding sorts marks into dots and dashes, closes characters at long
 * spaces and looks them up. The learnt averages link both and go on adapting while a learnt speed
 * is in use. init replaces the whole object, so the tone and other settings must follow it.
 */
#include "extensions/CW_decoder/cw_core.h"

#include <cmath>
#include <cstring>

#include "support/audio_rate.h"
#include "support/log.h"

namespace {

struct morse_t {
    const char *text;
    const char *pat;
};
constexpr morse_t morse[] = {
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
constexpr int N_MORSE = sizeof(morse) / sizeof(morse[0]);
static_assert(N_MORSE == 58);

// A pattern as base-4 digits: 2 a dot, 3 a dash.
constexpr u32 pattern_code(const char *p) {
    // Neither digit is 0, so the length is part of the code: "." is 2, ".." is 10 and ".-" is 2 *
    // 4 + 3 = 11. The longest pattern in the table, eight elements, takes 16 bits.
    u32 c = 0;
    for (; *p; p++) c = c * 4 + (*p == '.' ? 2 : 3);
    return c;
}
struct codes_t {
    u32 c[N_MORSE];
    constexpr codes_t() : c() {
        for (int i = 0; i < N_MORSE; i++) c[i] = pattern_code(morse[i].pat);
    }
};
constexpr codes_t codes;

// F_TRAINED: the averages are fit for decoding. F_DASH: the last mark was a dash, which shifts the
// limits for the next space. F_WORD: a space follows the character being closed. F_AUTO: the speed
// is learnt and keeps adapting.
enum : u1_t { F_TRAINED = 1, F_DASH = 2, F_WORD = 4, F_LONG = 8, F_AUTO = 0x20 };

// Letters after which the word-space correction asks for a longer gap. The length test keeps out
// the bracketed signs.
bool is_wsc_char(const char *t) { return t[1] == 0 && strchr("IJQUVZ", t[0]); }

// The first match wins, so table order matters: "-...-" stands there twice and comes out as <bt>.
int lookup(u32 code) {
    for (int i = 0; i < N_MORSE; i++)
        if (codes.c[i] == code) return i;
    return -1;
}

void emit_text(cw_events_t &ev, const char *t) { ev.push_back({cw_event_t::CHARS, t, 0, 0, 0}); }
void emit(cw_events_t &ev, cw_event_t::kind_e kind, int v) { ev.push_back({kind, nullptr, v, 0, 0}); }

// Bit 0 of a stored element is its dash flag, so this gives the same digits as pattern_code. No
// elements give 0, which matches no table entry.
u32 code_of(const u32 *marks, int n) {
    u32 c = 0;
    for (int i = 0; i < n; i++) c = c * 4 + ((marks[i] & 1) ? 3 : 2);
    return c;
}

}  // namespace


void CwDecoder::init(float rate, int wpm, int interval, cw_events_t &ev) {
    log_printf("CwDecode_Init wpm=%d %s\n", wpm, wpm > 0 ? "FIXED" : "AUTO");
    *this = CwDecoder();
    sample_rate = rate > 0 ? rate : AUDIO_RATE_NOMINAL;
    if (wpm > 0) {
        // b is one dot in blocks; the other lengths are multiples of it. The dot/dash limit of
        // 1.625 b lies between a dot of 1 and a dash of 3.
        float b = 0.013636365f / wpm * sample_rate;
        wordspace_avg = 4.2f * b;
        pulse_avg = 1.625f * b;
        dot_avg = b;
        dash_avg = 3 * b;
        symspace_avg = 0.93f * b;
        chargap_avg = 3 * b;
        wordgap_avg = 7 * b;
        wpm_f = (float) wpm;
        float spd = 10 * dot_avg + 4 * dash_avg + 9 * symspace_avg + 4 * chargap_avg + wordgap_avg;
        float mspw = spd * 1000 / sample_rate * BLOCK;
        log_printf("CW WPM FIXED INIT %.0f|%.1f spdcalc %.3f MSPW %.3f pulse %.1f dot %.1f dash %.1f space %.1f sym %.1f "
                   "wsc %d threshold %s %d (%.1f dB)\n",
                   (double) wpm, 60000.0 / mspw, (double) spd, (double) mspw, (double) pulse_avg, (double) dot_avg,
                   (double) dash_avg, (double) wordspace_avg, (double) symspace_avg, wsc, "FIXED", threshold_linear,
                   10 * log10(threshold_linear + 1e-30));
        flags = F_TRAINED;
        emit(ev, cw_event_t::TRAIN, 0);
    } else {
        training_interval = interval;
        flags = F_AUTO;
    }
}

// Averaging every gap that ends a character into the threshold drew it towards the character
// gaps whenever words end on dashes (all gaps after dots are then character gaps), until the
// character gaps after dashes read as word gaps. Two means, one for each kind, hold it apart.
void CwDecoder::learn_gap(float L, bool word) {
    float &m = word ? wordgap_avg : chargap_avg;
    // Each gap moves its mean by an eighth of the difference, so a single odd gap does little.
    m += (L - m) / 8;
    // Both stay near their 3 and 7 units of the current speed, so that a change of speed
    // moves them along.
    float u = (dot_avg + symspace_avg) / 2;
    // The character gap is limited first because the word gap's limits build on it. With u = 10 it
    // stays within 20 to 40; at 30 the word gap stays within 50 to 110, and a word gap of 70 puts
    // the threshold at 30 + 0.3 * 40 = 42.
    chargap_avg = fminf(fmaxf(chargap_avg, 2 * u), 4 * u);
    wordgap_avg = fminf(fmaxf(wordgap_avg, chargap_avg + 2 * u), chargap_avg + 8 * u);
    word_threshold();
}

// Where a fixed speed puts it (4.2 dots between 3 and 7): the word-space correction's longer
// gap (this plus pulse_avg) then stays below a word gap keyed through a receiver.
void CwDecoder::word_threshold() { wordspace_avg = chargap_avg + 0.3f * (wordgap_avg - chargap_avg); }

// The learnt timing's gaps, from the dot length: marks keyed through a receiver come out
// longer and spaces shorter by a bias that a dot and an element gap together cancel.
void CwDecoder::start_gap_means() {
    // symspace_avg is still 0 when training was too short to measure a space, since spaces count
    // only from the 33rd pulse on; the dot then stands in for it.
    float u = (dot_avg + (symspace_avg > 0 ? symspace_avg : dot_avg)) / 2;
    chargap_avg = 3 * u;
    wordgap_avg = 7 * u;
    word_threshold();
}

// PARIS with its word gap: 10 dots, 4 dashes, 9 element gaps, 4 character gaps and a word gap.
void CwDecoder::update_speed() {
    if (!(flags & F_TRAINED)) {
        wpm_int = 0;
        wpm_f = 0;
        return;
    }
    float spd = 10 * dot_avg + 4 * dash_avg + 9 * symspace_avg + 4 * chargap_avg + wordgap_avg;
    if (spd <= 0) return;
    // Milliseconds per word: 3000 make 20 words a minute. A shown speed of 20 with a new
    // measurement of 30 moves to 0.7 * 20 + 0.3 * 30 = 23.
    float mspw = spd * 1000 / sample_rate * BLOCK;
    float now_wpm = 60000 / mspw + 0.5f;
    // Smoothing from 0 would show a fraction of the speed for the first characters.
    wpm_f = wpm_f > 0 ? 0.7f * wpm_f + 0.3f * now_wpm : now_wpm;
    wpm_int = (u1_t) fminf(wpm_f, 255);
}

void CwDecoder::set_tone(float f) {
    log_printf("AudioFilter_CalcGoertzel f=%f sr=%f\n", (double) f, (double) sample_rate);
    // Rounds to the nearest whole multiple of sample_rate / BLOCK, so the detector can sit up to
    // half such a step away from f. It uses sample_rate, hence init has to come first.
    k = (int) (f * BLOCK / sample_rate + 0.5f);
    w = 2 * (float) M_PI * k / BLOCK;
    sinw = sinf(w);
    cosw = cosf(w);
    coeff = 2 * cosw;
    // process ignores all audio while this is false.
    on = true;
}

void CwDecoder::set_auto_threshold(bool a) {
    auto_threshold = a;
    // Only switching on sets these; switching off leaves the threshold at its last value.
    if (a) tracker_rate = 32000, threshold_linear = 15849;
}

// Classifies marks against the dot/dash threshold after a change of the element list.
u32 CwDecoder::code_by_len(const u32 *marks, int n) const {
    u32 c = 0;
    for (int i = 0; i < n; i++) c = c * 4 + ((float) (marks[i] >> 1) > pulse_avg ? 3 : 2);
    return c;
}

// Counts unreadable characters while the speed is learnt. Each one extends the time limit by 8
// seconds, and the fourth drops F_TRAINED, so that goertzel_block starts training afresh. The
// count is sent negative to tell it from training progress, which is positive.
void CwDecoder::error_count(cw_events_t &ev) {
    if (!(flags & F_AUTO)) return;
    err_count++;
    err_reset_time = now + 8;
    emit(ev, cw_event_t::TRAIN, -err_count);
    if (err_count >= 4) {
        flags &= ~F_TRAINED;
        training = false;
        err_count = 0;
        err_reset_time = 0;
    }
}

// A code that matches nothing: first a noise spike inside the character, then a missed
// character gap (the longest space) are tried before giving up.
bool CwDecoder::recover(const u32 *el, const u32 *gp, int n, cw_events_t &ev) {
    int smin = -1, gmax = -1;
    // The first and last marks are left out, since only a spike between others is looked for;
    // fewer than three marks therefore give none.
    for (int i = 1; i < n - 1; i++)
        if (smin < 0 || (el[i] >> 1) < (el[smin] >> 1)) smin = i;
    for (int i = 0; i < n - 1; i++)
        if (gmax < 0 || gp[i] > gp[gmax]) gmax = i;
    if (smin >= 0 && (float) (el[smin] >> 1) < dot_avg / 2) {
        u32 m[MAX_ELEMENTS];
        int j = 0;
        for (int i = 0; i < n; i++)
            if (i != smin) m[j++] = el[i];
        int idx = lookup(code_by_len(m, j));
        if (idx >= 0) {
            emit_text(ev, morse[idx].text);
            return true;
        }
    }
    if (gmax >= 0) {
        // Both halves must match, or nothing is sent. For ".--.." with its longest space after the
        // second mark, gmax is 1: the first two marks give A, the other three D.
        int a = lookup(code_of(el, gmax + 1)), b = lookup(code_of(el + gmax + 1, n - gmax - 1));
        if (a >= 0 && b >= 0) {
            emit_text(ev, morse[a].text);
            emit_text(ev, morse[b].text);
            return true;
        }
    }
    return false;
}

// Sends one finished character and, if F_WORD is set, the space after it. n is 0 when only a word
// end is due, and then the lookup and the reports are skipped.
void CwDecoder::char_done(int n, const u32 *el, const u32 *gp, cw_events_t &ev) {
    bool recovered = false;
    const char *text = nullptr;
    if (n > 0) {
        int idx = lookup(code_of(el, n));
        if (idx >= 0) {
            text = morse[idx].text;
            emit_text(ev, text);
        } else if (recover(el, gp, n, ev)) {
            recovered = true;
        } else {
            emit_text(ev, "[err]");
            error_count(ev);
        }
        // Speed reports are held to one per 4-second slot.
        u32 slot = now / 4;
        // A 0 shown (before training ended) is put right at once.
        if (slot != wpm_report_slot || (wpm_reported == 0 && wpm_int != 0)) {
            wpm_report_slot = slot;
            wpm_reported = wpm_int;
            emit(ev, cw_event_t::WPM, wpm_int);
        }
        if (err_reset_time && now > err_reset_time) {
            err_count = 0;
            err_reset_time = 0;
            emit(ev, cw_event_t::TRAIN, 0);
        }
    }
    if (flags & F_WORD) {
        // Cleared before the early returns below, so that a suppressed space does not turn up
        // after the next character.
        flags &= ~(F_WORD | F_LONG);
        if (recovered) return;
        // At a fixed speed a normal word gap begins at 4.2 dots; after these letters it must
        // exceed 4.2 + 1.625, about 5.8 dots.
        if (wsc && text && is_wsc_char(text) && !(last_space > wordspace_avg + pulse_avg)) return;
        emit_text(ev, " ");
    }
}

// One pulse; 0 = nothing to do, 1 = consumed, 2 = consumed and a character is complete.
int CwDecoder::decode_step() {
    bool autospd = flags & F_AUTO;
    if (pulse_rd == pulse_wr_copy) {
        // A space enters the ring only when the next mark begins, so the last character would wait
        // for it. Silence longer than ten dashes closes character and word now, and word_sent
        // keeps this from repeating in every block.
        if (duration_seen > 10 * dash_avg && !key && !word_sent) {
            word_sent = true;
            flags |= F_WORD | F_LONG;
            return 2;
        }
        if (n_elements > MAX_ELEMENTS - 1) n_elements = MAX_ELEMENTS - 1;
        return 0;
    }
    u32 p = pulses[pulse_rd];
    pulse_rd = (pulse_rd + 1) % PULSES;
    float L = (float) (p >> 1);
    if (p & 1) {
        word_sent = false;
        bool dash = L > pulse_avg;
        // Marks beyond the list's room are not stored, but they still teach the averages below.
        if (n_elements < MAX_ELEMENTS - 1) {
            gaps[n_elements] = 0;
            // Bit 0 changes meaning here: in the ring it says mark or space, in the element list
            // dash or dot.
            elements[n_elements++] = (p & ~1u) | (dash ? 1 : 0);
        }
        if (!dash) {
            if (autospd) dot_avg += (L - dot_avg) / 8;
        } else {
            flags |= F_DASH;
            // Marks over five times the average dash, such as a steady carrier, are not learnt
            // from.
            if (L <= 5 * dash_avg && autospd) dash_avg += (L - dash_avg) / 8;
        }
        if (autospd) calc_pulse_avg();
        return 1;
    }
    bool complete;
    if (flags & F_DASH) {
        flags &= ~F_DASH;
        float last = n_elements ? (float) (elements[n_elements - 1] >> 1) : dash_avg;
        // After a dash both limits drop by a quarter of its excess over pulse_avg. A dash of 30
        // with pulse_avg 16 gives m = 3.5, so a space of 12.5 already ends the character.
        float m = (last - pulse_avg) / 4;
        complete = !(L < pulse_avg - m);
        // Longer silences neither mark a word nor teach a gap; the branch for an empty ring deals
        // with them while they last.
        if (complete && L <= 10 * dash_avg) {
            bool word = L >= wordspace_avg - m;
            if (word) flags |= F_WORD, last_space = (int) L;
            if (autospd) learn_gap(L, word);
        }
    } else {
        complete = !(L < pulse_avg);
        if (complete && L <= 10 * dash_avg) {
            bool word = L >= wordspace_avg;
            if (word) flags |= F_WORD, last_space = (int) L;
            if (autospd) learn_gap(L, word);
        }
    }
    if (!complete) {
        if (autospd) symspace_avg += (L - symspace_avg) / 8;
        // A space is kept with the mark before it, where recover looks for the longest one.
        if (n_elements) gaps[n_elements - 1] = (u32) L;
        return 1;
    }
    // The silence already closed this character and its word, so the space that finally arrives
    // must not do it again.
    if (word_sent) return 1;
    return 2;
}

void CwDecoder::run_decoder(cw_events_t &ev) {
    // Bounds the work of one block; pulses left over stay in the ring for the next call.
    for (int i = 0; i < 1024; i++) {
        int r = decode_step();
        if (r == 0) return;
        if (r == 2) {
            int n = n_elements;
            u32 el[MAX_ELEMENTS], gp[MAX_ELEMENTS];
            memcpy(el, elements, sizeof(el));
            memcpy(gp, gaps, sizeof(gp));
            // The list is emptied once copied, so the next mark starts a new character.
            n_elements = 0;
            char_done(n, el, gp, ev);
        }
    }
    log_printf("CW LOOP T/O #1\n");
}

// Called once per block until enough pulses are in, going on each time from train_pos. It does not
// move pulse_rd, so pulses learnt from can still be decoded afterwards.
void CwDecoder::train(cw_events_t &ev) {
    if (!training) {
        pulse_avg = dot_avg = dash_avg = symspace_avg = wordspace_avg = 0;
        last_space = 0;
        train_start = train_pos = (s2_t) pulse_rd;
        training = true;
    }
    while (training) {
        // Distance around the ring; adding PULSES keeps it from going negative once train_pos has
        // wrapped. Spaces count as well as marks, so an interval of 100 covers about 50 marks.
        int count = (train_pos - train_start + PULSES) % PULSES;
        if (count >= training_interval) {
            emit(ev, cw_event_t::TRAIN, 0);
            start_gap_means();
            flags |= F_TRAINED;
            training = false;
            return;
        }
        if (train_pos == pulse_wr) {
            emit(ev, cw_event_t::TRAIN, count);
            return;
        }
        u32 p = pulses[train_pos];
        float L = (float) (p >> 1);
        if (p & 1) {
            // Early marks weigh half so the averages settle fast, and spaces are ignored until the
            // dot/dash limit means something. With dot_avg 10, a mark of 8 gives 9 here but 9.5
            // later.
            if (count < 33) {
                if (L <= pulse_avg)
                    dot_avg = (L + dot_avg) / 2;
                else
                    dash_avg = (L + dash_avg) / 2;
            } else if (L <= pulse_avg) {
                dot_avg += (L - dot_avg) / 4;
            } else {
                dash_avg += (L - dash_avg) / 4;
            }
            calc_pulse_avg();
        } else if (count >= 33) {
            if (L <= pulse_avg)
                symspace_avg += (L - symspace_avg) / 4;
            else
                wordspace_avg += (L - wordspace_avg) / 4;
        }
        train_pos = (s2_t) ((train_pos + 1) % PULSES);
    }
}

void CwDecoder::goertzel_block(cw_events_t &ev) {
    float q1 = 0, q2 = 0;
    for (int i = 0; i < BLOCK; i++) {
        float q0 = samples[i] + coeff * q1 - q2;
        q2 = q1;
        q1 = q0;
    }
    // The last two state values after the block.
    float a = q2 * sinw, b = q1 - q2 * cosw;
    float mag = sqrtf(a * a + b * b);

    float v;
    if (!auto_threshold) {
        v = mag;
    } else {
        float R = (float) tracker_rate;
        // With tracker_rate 32000 the signal level rises over about 8 blocks and falls over 512,
        // so it holds the peaks. The noise level does the reverse, 1536 up and 8 down, and stays
        // near the floor. A divisor of 1 or less would overshoot, so the level is then taken over
        // directly.
        float n = mag > sig_level ? R / 4000 : 16 * R / 1000;
        sig_level = n <= 1 ? mag : sig_level + (mag - sig_level) / n;
        n = mag >= noise_level ? 48 * R / 1000 : R / 4000;
        noise_level = n <= 1 ? mag : noise_level + (mag - noise_level) / n;
        if (sig_level < noise_level) {
            v = 0;
        } else {
            float x = fminf(sig_level, mag) - noise_level;
            v = sqrtf(0.2f * x * x);
        }
    }
    // prev_value is the previous block's unsmoothed value, so the memory is one block long: a step
    // from 0 to 1000 gives 100, then 1000.
    float level = 0.1f * v + 0.9f * prev_value;
    prev_value = v;

    bool down = level >= (float) threshold_linear;
    if (!glitch_filter) {
        key = down;
    } else if (glitch_pending) {
        // With the filter on, a change counts only if the next block confirms it, so a one-block
        // spike leaves the key as it was and a real change arrives one block late.
        key = down;
        glitch_pending = false;
    } else if (down != key) {
        glitch_pending = true;
    }

    if (++plot_count >= 3) {
        plot_count = 0;
        float db = 10 * log10f((auto_threshold ? fabsf(level) : level) + 1e-30f);
        db = fminf(100, fmaxf(0, db));
        ev.push_back({cw_event_t::PLOT, nullptr, 0, db, 10 * log10(threshold_linear + 1e-30)});
    }

    if (key != last_key) {
        // The state that just ended goes in bit 0 and its length above it: a mark of 8 blocks is
        // stored as 17, a space of 8 as 16.
        pulses[pulse_wr] = ((u32) duration << 1) | (last_key ? 1 : 0);
        pulse_wr = (pulse_wr + 1) % PULSES;
        last_key = key;
        duration = 0;
    }
    // Lengths stop growing at three seconds' worth of blocks, so a longer silence is stored as
    // that.
    int cap = (int) (3 * (sample_rate / BLOCK));
    duration = duration + duration_step < cap ? duration + duration_step : cap;
    duration_seen = duration;
    pulse_wr_copy = pulse_wr;

    if ((flags & F_AUTO) && !(flags & F_TRAINED)) train(ev);
    // The speed before the characters, which report it.
    update_speed();
    // A key unchanged for the full three seconds runs the decoder even before training is
    // complete.
    if ((flags & F_TRAINED) || duration >= cap) run_decoder(ev);
    sample_idx = 0;
}

// Takes any number of samples: an unfinished block stays in samples until the next call, and
// goertzel_block resets sample_idx when one is full.
void CwDecoder::process(const s2_t *samps, int n, u32 now_sec, cw_events_t &ev) {
    if (!on) return;
    now = now_sec;
    for (int i = 0; i < n; i++) {
        samples[sample_idx++] = samps[i] * 0.25f;
        if (sample_idx >= BLOCK) goertzel_block(ev);
    }
}
