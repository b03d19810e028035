#pragma once
// I/Q display core: a carrier-tracking loop (plain, after the n-th power, or on the two
// lines of a squared MSK-like signal), the de-rotated constellation as frames of bytes and
// the carrier's offset and phase.
#include <vector>

#include "extensions/IQ_display/iq_pll.h"
#include "rx/dsp/dsp_types.h"
#include "support/audio_rate.h"
#include "support/types.h"

#define IQ_MAX_POINTS 32768  // points of a draw 0 frame (4 bytes each)
#define IQ_MAX_FRAMES_S 50   // frames a second at most, whatever the points

struct iq_status_t {
    float cmaI, cmaQ, df, phase;
};

class IqDisplay {
  public:
    IqDisplay() { coeffs(); }
    // The hooked rate (Hz): loops reset, report interval a quarter second.
    void run(float rate);
    void set_gain(int value);
    void set_points(int p);
    void set_pll_mode(int mode, int arg);
    // False (nothing changed) for a bandwidth that is not a positive number.
    bool set_bandwidth(float bw);
    void set_draw(int d) { draw_ = d; }
    void set_display_mode(int m) { display_mode_ = m; }
    void clear();
    cf_t pll(cf_t x);
    // One block: frames complete in it (command byte draw x 2 goes first in each), and a
    // status when a quarter second has passed.
    void process(const TYPECPX *iq, int n, std::vector<std::vector<u1_t>> &frames, std::vector<iq_status_t> &status);
    iq_status_t status() const;
    int points() const { return points_; }
    int draw() const { return draw_; }
    float bandwidth() const { return bw_; }
    const pll_loop_t &loop(int i) const { return i == 0 ? main_ : i == 1 ? l1_ : l2_; }

  private:
    void coeffs();
    void reset_loops();
    u1_t byte(float v, float s) const;
    int points_ = 1024, count_ = 0, n_ = 1, dual_sep_ = 200, draw_ = 0, display_mode_ = 0;
    bool dual_ = false;
    float gain_ = 0, fs_ = AUDIO_RATE_NOMINAL, bw_ = 10;
    int index_ = 0, report_samples_ = 3000, since_frame_ = 0;
    bool sent_ = false;
    int k_ = 0;
    cf_t cma_{0, 0};
    float mag_ = 0;
    pll_loop_t main_, l1_, l2_;
    std::vector<u1_t> prev_ = std::vector<u1_t>(2 * IQ_MAX_POINTS, 127);
    std::vector<u1_t> frame_ = std::vector<u1_t>(4 * IQ_MAX_POINTS);
};
