/*
 * Holds the mute from the latest loud frame; reset must run first, as the fields have no initial
 * values.
 */
#include "rx/dsp/squelch/overload_mute.h"

void OverloadMute::reset(float threshold) {
    start = -1;
    muted = false;
    last_thr = threshold;
}

bool OverloadMute::execute(float level, bool on, float threshold_db, uint32_t seq, int tail) {
    float thr = OFF_THRESHOLD;
    if (!on) {
        muted = false;
    } else {
        thr = threshold_db;
        if (level >= thr) {
            muted = true;
            start = (int64_t) seq;
        } else if (muted && (int64_t) seq > start + tail + 1) {
            // With tail 2 and frame 10 the last loud one, frame 14 unmutes.
            muted = false;
        }
    }
    if (thr == last_thr) return false;
    last_thr = thr;
    return true;
}
