#pragma once
// Envelope AM demodulator on the AGC'd complex baseband: |x| with a one-pole DC blocker
// (pole 0.99, about 19 Hz at 12 kHz) that removes the carrier's level.
#include "rx/dsp/dsp_types.h"

class AmDemod {
public:
    // Clears the DC blocker.
    void reset() { dc_prev = 0; }
    // n complex samples (full scale about 32767) to n float samples of the same scale; in and
    // out do not overlap.
    void execute(int n, const TYPECPX *in, float *out);

    float dc_prev;  // DC blocker memory
};
