#pragma once
// CW decoder core, one object per channel: a Goertzel tone detector in blocks of 88 samples
// keys a mark/space pulse ring; the speed is learnt from the pulses (or given), and the pulses
// are classified and looked up as Morse characters. It sends nothing: each call appends what
// happened to an event list that the caller passes on.
#include <vector>

#include "support/audio_rate.h"
#include "support/types.h"

struct cw_event_t {
    enum kind_e : u1_t {
        CHARS,  // text: a character, "<prosign>", "[err]" or the word space " "
        WPM,    // value: the speed, words per minute (reported at most once per 4 s)
        TRAIN,  // value: 0 trained (or a fixed speed), > 0 pulses learnt so far, < 0 errors in a row
        PLOT,   // level_db: detector output 0..100 dB, thresh_db: the key threshold, dB
    } kind;
    const char *text;  // CHARS: a static string
    int value;
    float level_db;
    double thresh_db;
};
using cw_events_t = std::vector<cw_event_t>;

class CwDecoder {
public:
    static constexpr int BLOCK = 88, PULSES = 256, MAX_ELEMENTS = 39;

    // Starts again at sample_rate (samples/s, > 0; otherwise the nominal rate). wpm > 0: that fixed speed
    // (an event TRAIN 0 follows); else the speed is learnt from the first training_interval
    // pulses. Everything else (tone, threshold, word-space correction) goes back to its start
    // value and the detector stays off until set_tone.
    void init(float sample_rate, int wpm, int training_interval, cw_events_t &ev);
    // The tone's audio frequency in Hz (on the detector's bins of sample_rate / 88): turns the detector on.
    void set_tone(float hz);
    // Word-space correction: no word space after a lone I, J, Q, U, V or Z unless the gap was long.
    void set_word_space_correction(int on) { wsc = on; }
    // Tracks signal and noise and keys on their difference (threshold 15849, about 42 dB).
    void set_auto_threshold(bool on);
    // Key threshold on the detector output, linear.
    void set_threshold(u32 linear) { threshold_linear = linear; }
    // n samples of 16-bit audio; now_sec: the time in seconds (error and speed report times).
    void process(const s2_t *samps, int n, u32 now_sec, cw_events_t &ev);

    bool enabled() const { return on; }
    int wpm() const { return wpm_int; }
    u32 threshold() const { return threshold_linear; }

private:
    void calc_pulse_avg() { pulse_avg = (dash_avg + dot_avg / 4) / 2; }
    void learn_gap(float L, bool word);
    void word_threshold();
    void start_gap_means();
    void update_speed();
    u32 code_by_len(const u32 *marks, int n) const;
    void error_count(cw_events_t &ev);
    bool recover(const u32 *el, const u32 *gp, int n, cw_events_t &ev);
    void char_done(int n, const u32 *el, const u32 *gp, cw_events_t &ev);
    int decode_step();
    void run_decoder(cw_events_t &ev);
    void train(cw_events_t &ev);
    void goertzel_block(cw_events_t &ev);

    u32 now = 0;  // the call's time, s

    bool on = false;
    int wsc = 1;
    u32 wpm_report_slot = 0;
    int err_count = 0;
    u32 err_reset_time = 0;
    float sample_rate = AUDIO_RATE_NOMINAL;
    u1_t wpm_int = 0;
    bool auto_threshold = false;
    u32 tracker_rate = 0;
    u32 threshold_linear = 0;
    bool glitch_filter = true;
    float samples[BLOCK] = {};
    int k = 0;
    float w = 0, sinw = 0, cosw = 0, coeff = 0;
    u32 pulses[PULSES] = {};
    int pulse_wr = 0, pulse_wr_copy = 0, pulse_rd = 0;
    int duration = 0;
    u32 elements[MAX_ELEMENTS] = {};
    u32 gaps[MAX_ELEMENTS] = {};
    u1_t n_elements = 0;
    bool key = false;
    u1_t flags = 0;
    float pulse_avg = 0, dot_avg = 0, dash_avg = 0, symspace_avg = 0, wordspace_avg = 0;
    // Mean character and word gaps: the word gap threshold stays between them.
    float chargap_avg = 0, wordgap_avg = 0;
    int wpm_reported = -1;
    int last_space = 0;
    int duration_step = 1, duration_seen = 0;
    float sig_level = 0, noise_level = 0;
    float prev_value = 0.001f;
    float wpm_f = 0;
    bool last_key = false, glitch_pending = false;
    u2_t sample_idx = 0;
    s2_t train_start = 0, train_pos = 0;
    bool training = false;
    bool word_sent = false;
    int training_interval = 0;
    int plot_count = 0;
};
