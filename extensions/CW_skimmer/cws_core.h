#pragma once
// The skimmer: a channel's audio cut into 128 lanes by a 256-point FFT over a common noise
// floor, a Morse decoder on each lane, and a filter that hides words of only T, E and I.
#include <complex>
#include <memory>
#include <vector>

#include "extensions/CW_skimmer/cws_decoder.h"
#include "support/types.h"

struct cws_char_t {
    int freq_hz;
    char c;
    int wpm;
};
typedef std::vector<cws_char_t> cws_chars_t;

class CwSkimmer {
  public:
    static constexpr int N_FFT = 256, N_LANES = 128, MIN_CHARS = 8;
    // Frames overlap by three quarters: a 35 wpm dit (34 ms) spans six frame steps, not one
    // or two.
    static constexpr int HOP = N_FFT / 4;
    // A lane's rises come this many samples early and its falls as late (at most LEAD_MAX
    // either way), learned from its decoder's dit and element gap: the window, the debounce
    // and the keyer's weighting shift the key times, and a 35 wpm dit or gap has few
    // milliseconds to spare.
    static constexpr float LEAD_START = 8, LEAD_MAX = 32;
    // The gate's mean: 32 ms of steps.
    static constexpr int GATE_STEPS = 6;
    // A lane keys its decoder only while its signal stands this far over the noise (mean of
    // GATE_STEPS steps, held with a 1.5 s half-life) and no lane within two bins holds more: a
    // tone's window spreads it over its neighbours, and noise alone stays under it.
    static constexpr float OPEN_LEVEL = 2.6f;
    static constexpr int OWN_SPAN = 2;
    // A neighbour takes an open lane's signal over only with this much more: a tone between
    // two bins would otherwise hop between them and split its text.
    static constexpr float HANDOVER = 1.5f;

    CwSkimmer();
    ~CwSkimmer();
    CwSkimmer(const CwSkimmer &) = delete;
    CwSkimmer &operator=(const CwSkimmer &) = delete;

    // Allocates the lanes for this rate (kept while it stays the same) and resets.
    void start(int sample_rate);
    bool started() const { return !lanes_.empty(); }
    // Lane decoders and word states, noise floor and frame.
    void reset();
    // Gives the lanes' memory back (the last listener has left); start() makes them again.
    void release();
    // Value mode 0 (over the noise), 1 (minus the noise), 2 (keyed at 6 x noise).
    void set_params(int mode, bool sharpen) { mode_ = mode, sharpen_ = sharpen; }

    // Audio samples; whole frames go through the lanes and their shown characters are appended.
    void process(const s2_t *samps, int n, cws_chars_t &out);
    // One frame of float samples whose last `fresh` are new (tests give whole frames).
    void process_frame(const float *frame, cws_chars_t &out, int fresh = N_FFT);
    // Hands over the characters the lanes hold below min_chars (the end of a recording).
    void flush(cws_chars_t &out);

    int lane_freq(int k) const { return (sample_rate_ * k) >> 8; }
    float noise() const { return noise_; }
    // The last frame's lane values (before the lane gate).
    const float *values() const { return value_; }
    const float *magnitudes() const { return mag_; }
    int lane_wpm(int k) const { return lanes_[k]->dec.wpm(); }
    // Bytes held by the lanes and the frame buffers.
    size_t memory() const;

    // The word filter on one character of lane k (tests).
    void filter(int k, char c, cws_chars_t &out);

  private:
    struct lane_t {
        SpRing<float> in;
        SpRing<unsigned char> chars;
        CwDecoder dec;
        u32 word;
        float last = 0;                  // the value queued at the end of the last step
        float lead = LEAD_START;         // samples a rise comes early and a fall late
        float hist[GATE_STEPS] = {};     // the last steps' level over the noise
        float held = 0;                  // their mean, held with a decay
        bool open = false;               // the gate let the last step through
        explicit lane_t(int rate);
    };
    void emit(int k, char c, cws_chars_t &out);

    int sample_rate_ = 0;
    float noise_ = 4.0f;
    int fill_ = 0;
    int mode_ = 0;
    bool sharpen_ = false;
    float frame_[N_FFT];
    float *fft_in_ = nullptr;
    std::complex<float> *spectrum_ = nullptr;
    void *plan_ = nullptr;
    float window_[N_FFT];
    float mag_[N_LANES], value_[N_LANES];
    int steps_ = 0;
    float gate_floor_ = 0;
    std::vector<std::unique_ptr<lane_t>> lanes_;
};
