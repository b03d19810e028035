/*
 * Compares a frame's level with the median of a ring of levels; the caller keeps the open state in
 * open_seq, and reset has to run first.
 */
#include "rx/dsp/squelch/signal_squelch.h"

#include <algorithm>
#include <cstring>

void SignalSquelch::reset() {
    memset(hist, 0, sizeof hist);
    idx = 0;
    full = false;
}

void SignalSquelch::learn(float level) {
    hist[idx] = level;
    if (++idx >= HIST) idx = 0, full = true;
}

int SignalSquelch::execute(float level, int squelch_db, bool changed, uint32_t seq, int tail, uint32_t *open_seq) {
    if (squelch_db == 0) {
        if (!changed) return -1;
        learn(level);
        return 0;
    }
    bool closed = *open_seq == CLOSED;
    if (!full || closed) learn(level);
    if (!full) return 1;
    float c[HIST];
    memcpy(c, hist, sizeof c);
    std::nth_element(c, c + HIST / 2, c + HIST);
    // With squelch_db 10 and a median of -120 it opens at -110 and holds down to -116.
    float thr = (float) squelch_db + c[HIST / 2] - (closed ? 0 : 6);
    if (level >= thr)
        *open_seq = seq;
    else if (!closed && seq > *open_seq + (uint32_t) tail)
        *open_seq = CLOSED;
    return *open_seq == CLOSED ? 1 : 0;
}
