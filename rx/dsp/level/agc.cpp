/*
 * Levels a complex stream by a gain computed from the peak of recent input and applied to a
 * delayed copy. Configure stores the settings, Derive turns them into per-sample constants, and
 * Run carries the delay line, peak window and two level averages from block to block. Levels are
 * log10 of amplitude over 32767, so full scale is 0. With the AGC off, Run applies the manual gain
 * without delay and leaves the state as it is.
 */
#include "rx/dsp/level/agc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The server's fast log2 (frexp mantissa polynomial), inlined for normal positive x.
inline float fast_log10_pos(float x) {
    uint32_t b;
    memcpy(&b, &x, 4);
    int e = (int) ((b >> 23) & 0xff) - 126;
    // Forces the exponent so that m lies in 0.5..1. For x = 1, e is 1 and m 0.5, and the result is
    // about 0.0004 instead of 0.
    b = (b & 0x807fffffu) | (126u << 23);
    float m;
    memcpy(&m, &b, 4);
    return ((float) e - 3.1339645f + m * (6.0219703f + m * (m * 1.2314959f - 4.118525f))) * 0.30103f;
}

inline void put(TYPECPX *o, TYPECPX y, float g) {
    o->re = y.re * g;
    o->im = y.im * g;
}

inline void put(TYPEMONO16 *o, TYPECPX y, float g) {
    float v = y.re * g;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    *o = (TYPEMONO16) v;  // truncation toward zero
}

}  // namespace

CAgc::CAgc() {
    Derive();
    Reset();
}

bool CAgc::Configure(bool agc, bool hang, int thresh_, int manGain, int slope_, int decay_, float rate_) {
    if (!std::isfinite(rate_) || rate_ <= 0 || slope_ < 0 || slope_ > 100 || decay_ < 0) return false;
    if (agc == (bool) enabled && hang == (bool) hang_on && thresh_ == thresh && manGain == manual_db &&
        (float) slope_ == slope && decay_ == decay && rate_ == rate)
        return true;
    // Taken before rate is overwritten; other changes keep the audio in the delay line.
    bool new_rate = rate_ != rate;
    enabled = agc, hang_on = hang, thresh = thresh_, manual_db = manGain, slope = (float) slope_, decay = decay_;
    rate = rate_;
    Derive();
    if (new_rate) Reset();
    return true;
}

void CAgc::Derive() {
    // A setting of 100 gives 32767, 80 a tenth of that.
    manual_lin = (float) (pow(10.0, (manual_db - 100) / 20.0) * 32767);
    slope_frac = slope / 100;
    thresh_level = thresh / 20.0f;
    // The curve's own value at the knee, so the gain does not jump there. Thresh -100 and slope 0
    // give level -5 and gain 70000.
    below_gain = (float) (0.7 * pow(10.0, thresh_level * (slope_frac - 1)));
    // Time constants are 2 ms up and 5 ms down here, then 0.3 * decay ms for dec_up.
    att_up = 1 - expf(-499.99997f / rate);
    att_down = 1 - expf(-200.0f / rate);
    // decay 0: follow at once (no division by a zero time).
    dec_up = decay > 0 ? 1 - expf(-3333.3333f / (rate * decay)) : 1;
    // With hang on, decay sets the waiting time and the fall has a fixed 50 ms time constant.
    if (hang_on)
        dec_down = 1 - expf(-20.0f / rate);
    else
        dec_down = decay > 0 ? 1 - expf(-999.99994f / (rate * decay)) : 1;
    // The decay comes from the browser: a huge one means "hold", not an overflow.
    hang_len = (int) std::min((double) rate * decay / 1000.0, (double) INT_MAX);
    lookahead_len = (int) (rate * 15.0 / 1000.0);  // 15 ms, exact for whole rates
    if (lookahead_len > BUF - 1) lookahead_len = BUF - 1;
    if (lookahead_len < 1) lookahead_len = 1;
    // Longer than the look-ahead, so a peak is still in the window when it leaves the delay line:
    // 216 against 180 samples at 12000.
    peak_len = (int) (rate * 18.0 / 1000.0);  // 18 ms
    if (peak_len > BUF) peak_len = BUF;
    if (peak_len < 1) peak_len = 1;
    if (lookahead_pos >= lookahead_len) lookahead_pos = 0;
    if (peak_pos >= peak_len) peak_pos = 0;
}

void CAgc::Reset() {
    memset(delay, 0, sizeof(delay));
    for (float &p : peak_win) p = -16;
    att_level = dec_level = -5;
    peak_level = -16;
    hang_ctr = lookahead_pos = peak_pos = 0;
}

template <typename Out>
void CAgc::Run(int n, const TYPECPX *in, Out *out) {
    if (!enabled) {
        for (int i = 0; i < n; i++) put(&out[i], in[i], manual_lin);
        return;
    }
    const float knee_exp = slope_frac - 1;
    for (int i = 0; i < n; i++) {
        TYPECPX x = in[i];
        // The 1e-16 keeps the argument a normal positive number; silence gives about -8, the floor
        // of the rescan below.
        float m = 0.5f * fast_log10_pos((x.re * x.re + x.im * x.im) * 9.313794e-10f + 1e-16f);

        TYPECPX y = delay[lookahead_pos];
        delay[lookahead_pos] = x;
        if (++lookahead_pos >= lookahead_len) lookahead_pos = 0;

        float leaving = peak_win[peak_pos];
        peak_win[peak_pos] = m;
        if (++peak_pos >= peak_len) peak_pos = 0;
        if (m > peak_level) {
            peak_level = m;
        } else if (leaving == peak_level) {
            float p = -8;
            for (int k = 0; k < peak_len; k++)
                if (peak_win[k] > p) p = peak_win[k];
            peak_level = p;
        }

        att_level += (peak_level > att_level ? att_up : att_down) * (peak_level - att_level);

        if (hang_on) {
            if (peak_level > dec_level) {
                dec_level += dec_up * (peak_level - dec_level);
                hang_ctr = 0;
            } else if (hang_ctr < hang_len) {
                hang_ctr++;
            } else {
                dec_level += dec_down * (peak_level - dec_level);
            }
        } else {
            dec_level += (peak_level > dec_level ? dec_up : dec_down) * (peak_level - dec_level);
        }

        float level = att_level > dec_level ? att_level : dec_level;
        // At slope 0 this is 0.7 * 10^-level, which brings any steady level above the knee to 0.7
        // of full scale.
        float gain = level <= thresh_level ? below_gain : 0.7f * exp10f(knee_exp * level);
        put(&out[i], y, gain);
    }
}

void CAgc::Apply(int n, const TYPECPX *in, TYPECPX *out) { Run(n, in, out); }
void CAgc::Apply(int n, const TYPECPX *in, TYPEMONO16 *out) { Run(n, in, out); }
