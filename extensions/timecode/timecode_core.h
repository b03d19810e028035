#pragma once
// Time-code core: the carrier-tracking loop of the I/Q display locked on a time station's
// carrier (with an adjustable loop offset), and the de-rotated in-phase component as one
// byte a sample for the browser's decoders.
#include <vector>

#include "extensions/IQ_display/iq_pll.h"
#include "rx/dsp/dsp_types.h"
#include "support/audio_rate.h"
#include "support/types.h"

class TimeCode {
  public:
    TimeCode() { loop_.coeffs(bw_, fs_); }
    void run(float rate);
    void set_gain(int value);
    void set_pll_mode(int mode, int arg);
    bool set_bandwidth(float bw);  // false for one that is not a positive number
    bool set_offset(float hz);     // false for one that is not a number
    void set_display_mode(int m) { display_mode_ = m; }
    void clear();
    // One block: its bytes (`out`, n of them) and, each quarter second, a status (true).
    bool process(const TYPECPX *iq, int n, u1_t *out);
    float df() const { return n_ ? loop_.w / (2 * (float) M_PI * n_) : 0; }
    float phase() const { return loop_.phi; }
    const pll_loop_t &loop() const { return loop_; }

  private:
    void reset() {
        loop_.coeffs(bw_, fs_);
        loop_.reset(fs_, pll_offset_);
    }
    int n_ = 1, display_mode_ = 0, k_ = 0, count_ = 0, report_samples_ = 0;
    float gain_ = 0, fs_ = AUDIO_RATE_NOMINAL, bw_ = 10, pll_offset_ = 0, mag_ = 0;
    pll_loop_t loop_;
};
