#pragma once
// S-meter: the filtered baseband's power in dB (10 log10 of |x|^2 times SCALE), smoothed by a
// one-pole average with a 10 ms time constant. The reading is before the board's calibration.
#include "rx/dsp/dsp_types.h"

class SMeter {
public:
    // |x|^2 to milliwatts before calibration at the data pump's full scale.
    static constexpr float SCALE = 1.4904801e-08f;

    // rate: samples/s, > 0. Clears the reading.
    void configure(double rate);
    void reset() { level = 0; }
    // n samples; returns the reading after the block (dB) and stores it at samples 0 and n / 2
    // in taps[0] and taps[1] (the points the S-meter hook sees).
    float execute(int n, const TYPECPX *in, float taps[2]);

    float a;      // smoothing per sample
    float level;  // dB before calibration
};
