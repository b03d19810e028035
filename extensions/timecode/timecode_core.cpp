/*
 * Turns I/Q samples into one byte each by tracking the carrier's phase and turning the samples
 * back by it. The setters store a value and restart the loop through reset(), except for gain,
 * which applies from the next sample. process() carries the level average and the report count
 * from block to block, and clear() zeroes both.
 */
#include "extensions/timecode/timecode_core.h"

#include <cmath>

void TimeCode::run(float rate) {
    if (rate > 0 && std::isfinite(rate)) fs_ = rate;
    report_samples_ = (int) (fs_ * 0.25f);
    reset();
}

void TimeCode::set_gain(int v) {
    v = v < 0 ? 0 : v > 100 ? 100 : v;
    // 0 selects automatic scaling; otherwise ten steps are a factor of ten: 50 gives 1, 60 gives
    // 10.
    gain_ = v == 0 ? 0 : expf((v - 50) * 0.23025851f);
}

void TimeCode::set_pll_mode(int mode, int arg) {
    if (mode < 2) n_ = pll_bound_power(arg);
    reset();
}

bool TimeCode::set_bandwidth(float bw) {
    if (!std::isfinite(bw) || bw <= 0 || bw > PLL_MAX_BW) return false;
    bw_ = bw;
    reset();
    return true;
}

bool TimeCode::set_offset(float hz) {
    if (!std::isfinite(hz) || fabsf(hz) > PLL_MAX_OFFSET) return false;
    pll_offset_ = hz;
    reset();
    return true;
}

void TimeCode::clear() {
    k_ = count_ = 0;
    mag_ = 0;
    reset();
}

bool TimeCode::process(const TYPECPX *iq, int n, u1_t *out) {
    for (int i = 0; i < n; i++) {
        cf_t x(iq[i].re, iq[i].im), y = x;
        if (n_ != 0) {
            loop_.step(pll_power(x, n_));
            // The loop follows the phase of the n-th power, so the carrier's own phase is an n-th
            // of it.
            float theta = -loop_.phi / n_;
            cf_t r(cosf(theta), sinf(theta));
            y = display_mode_ == 0 ? x * r : r;
        }
        // A plain mean for the first half second, then a running average of that fixed weight.
        mag_ = (std::abs(y) + k_ * mag_) / (k_ + 1);
        if (k_ < (int) (fs_ * 0.5f)) k_++;
        float s = gain_ != 0 ? gain_ * 0.00778222f : (mag_ > 0 ? 127.5f / mag_ : 0);
        float v = s * y.real();
        // Zero maps to 127; results from 128 up give 255, those at or below -127 give 0.
        out[i] = v >= 128 ? 255 : (u1_t) (unsigned) (v + 127 > 0 ? v + 127 : 0);
    }
    count_ += n;
    if (report_samples_ > 0 && count_ > report_samples_) {
        // The remainder is carried over: at 12000 Hz, 3072 samples report and leave 72.
        count_ -= report_samples_;
        return true;
    }
    return false;
}
