#pragma once
// FM discriminator on the AGC'd complex baseband: the phase step between neighbouring samples,
// scaled so that FULL_DEV_HZ of deviation reads LIMIT (held to +-LIMIT beyond).
#include "rx/dsp/dsp_types.h"
#include "support/audio_rate.h"

class FmDemod {
public:
    static constexpr float LIMIT = 8192.0f;
    static constexpr double FULL_DEV_HZ = 5000;  // the widest common NBFM deviation
    static constexpr float GAIN_12K = (float) (LIMIT * AUDIO_RATE_NOMINAL / (2 * 3.14159265358979323846 * FULL_DEV_HZ));
    // Scale for the sample rate (Hz); 0 or less keeps 12 kHz.
    void configure(double rate);
    // Forgets the previous sample (a new frequency or mode).
    void reset() { prev_i = prev_q = 0; }
    // n complex samples to n float samples in -LIMIT..LIMIT; a zero sample (or a step from
    // zero) gives 0.
    void execute(int n, const TYPECPX *in, float *out);

    float prev_i = 0, prev_q = 0;  // last sample of the block before
    float gain = GAIN_12K;         // output per radian of phase step
};
