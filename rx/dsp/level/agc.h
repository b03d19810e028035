#pragma once
// Audio AGC of a receiver channel: a 15 ms look-ahead delay line so that gain reductions act
// before the peak that caused them, attack and decay averages of the peak level (log10 units of
// full scale 32767), optional hang, and a compression slope above a threshold knee.
#include <cstdint>

#include "rx/dsp/dsp_types.h"

class CAgc {
public:
    static constexpr int BUF = 2048;

    CAgc();
    virtual ~CAgc() = default;

    // agc: on/off; hang: hold the decay for `decay` ms after a peak; thresh: knee in dB of full
    // scale; manGain: gain in dB when off (100 = unity at full scale); slope: 0 (constant output
    // level) .. 100 (no compression), percent; decay: ms, >= 0; rate: samples/s, finite and > 0.
    // Identical settings change nothing; a new rate also resets the state. Returns false, keeping
    // the old settings, for a rate that is not finite or <= 0, a slope outside 0..100 or decay < 0.
    bool Configure(bool agc, bool hang, int thresh, int manGain, int slope, int decay, float rate);
    // n complex in, n complex out (in == out allowed).
    void Apply(int n, const TYPECPX *in, TYPECPX *out);
    // n complex in, real part to n 16-bit samples (truncated toward zero, held to the 16-bit range).
    void Apply(int n, const TYPECPX *in, TYPEMONO16 *out);
    // Look-ahead delay in samples.
    int Delay() const { return lookahead_len; }

    // Settings as last set.
    uint8_t enabled = 1, hang_on = 0;
    int thresh = 0, manual_db = 0, decay = 0;
    float slope = 0, rate = 100;
    // Derived.
    float manual_lin = 0, slope_frac = 0, thresh_level = 0, below_gain = 0;
    float att_up = 0, att_down = 0, dec_up = 0, dec_down = 0;
    int hang_len = 0, lookahead_len = 1, peak_len = 1;
    // State.
    float att_level = -5, dec_level = -5, peak_level = -16;
    int hang_ctr = 0, lookahead_pos = 0, peak_pos = 0;
    TYPECPX delay[BUF];
    float peak_win[BUF];

private:
    void Derive();
    void Reset();
    template <typename Out> void Run(int n, const TYPECPX *in, Out *out);
};
