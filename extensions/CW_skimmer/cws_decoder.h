#pragma once
// Morse from an envelope (one value per audio sample): 5 ms blocks, a hysteresis key with
// tracked levels, a debounce, adaptive dit/dah/gap lengths and a speed estimate.
#include <mutex>

#include "extensions/CW_skimmer/cws_ring.h"

class CwDecoder {
  public:
    CwDecoder(unsigned sample_rate, bool show_elements);
    CwDecoder(const CwDecoder &) = delete;
    CwDecoder &operator=(const CwDecoder &) = delete;

    void set_reader(SpRing<float> *r) { reader_ = r; }
    void set_writer(SpRing<unsigned char> *w) { writer_ = w; }
    // Statistics line every ms (0 = never).
    void set_stats_ms(unsigned ms) { stats_ms_ = ms; }

    bool canProcess();
    void process();
    // Levels, states, times and lengths back to their start; the running time is kept.
    void reset();

    unsigned wpm() const { return wpm_; }
    double dit_ms() const { return dit_ms_; }
    double dah_ms() const { return dah_ms_; }
    double gap_ms() const { return gap_ms_; }
    unsigned block() const { return block_; }

    // The character of a code (1 = empty, a dit appends 1, a dah 0); '_' when there is none.
    static char character(unsigned code);

    // Characters wait until this many marks have taught the lengths; then those marks go
    // through the element rules again, so the first word is not lost to the starting
    // lengths. A pause of PAUSE_MS before that writes what the marks gave as they came.
    static constexpr int LEARN_MARKS = 16, PAUSE_MS = 1000;
    bool learning() const { return learning_; }

  private:
    void timing(unsigned char s, int now);
    void put(char c);
    // A space of gap ms before a mark, or a mark of d ms (timed: it counts for the speed),
    // applied to the code being built.
    void space(int gap);
    void mark(int d, bool timed);
    void settle(bool learned);

    SpRing<float> *reader_ = nullptr;
    SpRing<unsigned char> *writer_ = nullptr;
    std::mutex lock_;
    unsigned sample_rate_;
    unsigned debounce_ms_ = 20;
    unsigned stats_ms_ = 0;
    bool show_elements_;
    unsigned time_s_ = 0, time_samples_ = 0;
    unsigned block_;
    double attack_ = 0.1, decay_ = 0.001;
    double min_level_ = 0.5, max_level_ = 0.5;
    unsigned char last_state_ = 0, committed_ = 0;
    int last_change_ms_ = 0, key_down_ms_ = 0, key_up_ms_ = 0;
    double dit_ms_ = 50, dah_ms_ = 100, gap_ms_ = 50;
    unsigned code_ = 1;
    unsigned wpm_ = 0;
    int last_stats_ms_ = 0;
    // Accepted lengths since the reset while learning: positive marks, negative spaces.
    int learned_[2 * LEARN_MARKS + 1];
    int n_learned_ = 0, learned_marks_ = 0;
    char held_[64];  // what the marks gave while learning
    int n_held_ = 0;
    bool learning_ = true;
};
