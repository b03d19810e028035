#pragma once
// Loran-C core: the channel's power folded modulo up to two group repetition intervals
// and averaged over many repetitions, so that the pulse groups stand out of the noise.
#include <vector>

#include "rx/dsp/dsp_types.h"
#include "support/audio_rate.h"
#include "support/types.h"

#define LORAN_MAX_BUCKET 1199

struct loran_trace_t {
    int gri = 0;  // 10 us units
    u32 sample_count = 0;
    int nbucket = 0;
    int since_frame = 0;
    int k = 0, sweeps = 0;
    double samp_per_gri = 0;
    float bucket[LORAN_MAX_BUCKET] = {};
    float gain = 0;  // 0 = automatic
    float max = 0;
    int offset = 0;
    int avg_algo = 0;
    double avg_param = 0;
    int avg_iparam = 0;
    bool reset = false;
};

// One trace's frame: trace number, then nbucket bytes; `changed` goes as the command byte.
struct loran_frame_t {
    int trace;
    u1_t changed;
    std::vector<u1_t> bytes;
};

class LoranC {
  public:
    // `srate` the channel's exact rate, `i_srate` the audio rate; returns ms per bin.
    float init(double srate, int i_srate);
    // Each setter returns false (and changes nothing) for a value it refuses.
    bool set_gri(int trace, int gri);
    bool set_offset(int trace, int bins);
    bool set_gain(int trace, int value);
    bool set_avg_algo(int trace, int algo);
    bool set_avg_param(int trace, double value);
    void start();
    void process(const TYPECPX *iq, int n, std::vector<loran_frame_t> &frames);
    const loran_trace_t &trace(int i) const { return tr_[i]; }
    bool changed() const { return changed_; }

  private:
    void sample(loran_trace_t &t, int idx, float v, std::vector<loran_frame_t> &frames);
    double srate_ = AUDIO_RATE_NOMINAL;
    int i_srate_ = AUDIO_RATE_NOMINAL;
    loran_trace_t tr_[2];
    bool changed_ = false;
};
