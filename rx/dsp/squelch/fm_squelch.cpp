/*
 * Measures noise as the smoothed magnitude of a high-passed copy of the input, then passes the
 * audio or writes a constant 1. fm_squelch_init has to succeed before blocks are processed, since
 * it designs the filter. The noise level and the open or closed state carry over from block to
 * block.
 */
#include "rx/dsp/squelch/fm_squelch.h"

#include <cmath>

bool fm_squelch_init(fm_squelch *sq, int rx_chan, float rate) {
    (void) rx_chan;
    if (!std::isfinite(rate) || rate <= 0) return false;
    sq->rate = rate;
    sq->alpha = 1 - expf(-50.0f / rate);
    sq->hpf.DesignHighPass(0, 1, 50, 2400, 1949.9999f, rate);
    sq->noise = 0;
    sq->squelched = 0;
    sq->changed = 1;
    return true;
}

void fm_squelch_reset(fm_squelch *sq) {
    sq->noise = 0;
    sq->squelched = 0;
    sq->changed = 1;
}

bool fm_squelch_set(fm_squelch *sq, int value, float param) {
    if (value < 0 || value > 99 || !std::isfinite(param) || param < 0 || param > 1e6f) return false;
    sq->squelch = (float) value;
    int c = param == 0 ? 8192 : (int) param;
    // Value 50 with param 0 gives 8192 - 4137 = 4055; value 99 gives 0, which fm_squelch_process
    // treats as closed.
    sq->threshold = (float) (c - value * c / 99);
    sq->changed = 1;
    return true;
}

int fm_squelch_process(fm_squelch *sq, int n, const float *in, TYPEMONO16 *out) {
    // y holds FM_SQUELCH_MAX_N samples; a larger block leaves out unwritten.
    if (n > FM_SQUELCH_MAX_N || n < 0) return 0;
    float y[FM_SQUELCH_MAX_N];
    sq->hpf.Run(n, in, y);
    float noise = sq->noise, a = sq->alpha;
    for (int i = 0; i < n; i++) noise = (1 - a) * noise + a * fabsf(y[i]);
    sq->noise = noise;

    bool was_closed = sq->squelched;
    int rv = 0;
    if (sq->squelch == 0) {
        sq->squelched = 0;
        rv = was_closed ? -1 : 0;
    } else if (sq->threshold == 0) {
        sq->squelched = 1;
        rv = was_closed ? 0 : 1;
    } else if (was_closed) {
        // At threshold 4055 it opens below 4005 and closes from 4105.
        if (noise < sq->threshold - 50) sq->squelched = 0, rv = -1;
    } else {
        if (noise >= sq->threshold + 50) sq->squelched = 1, rv = 1;
    }

    if (sq->squelched) {
        for (int i = 0; i < n; i++) out[i] = 1;
    } else {
        for (int i = 0; i < n; i++) {
            float v = in[i];
            out[i] = (TYPEMONO16) (v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
        }
    }
    if (sq->changed) {
        sq->changed = 0;
        rv = sq->squelched ? 1 : -1;
    }
    return rv;
}
