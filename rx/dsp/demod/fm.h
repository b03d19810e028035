#pragma once
// FM discriminator on the AGC'd complex baseband: the phase step between samples from the cross
// product of neighbours over the power, scaled so that a deviation of the sample rate / (2 pi)
// reads GAIN, and held to +-LIMIT.
#include "rx/dsp/dsp_types.h"

class FmDemod {
public:
    static constexpr float GAIN = 11155.444f, LIMIT = 8192.0f;

    // Forgets the previous sample (a new frequency or mode).
    void reset() { prev_i = prev_q = 0; }
    // n complex samples to n float samples in -LIMIT..LIMIT; a zero sample gives 0.
    void execute(int n, const TYPECPX *in, float *out);

    float prev_i = 0, prev_q = 0;  // last sample of the block before
};
