#pragma once
// Signal squelch of the non-FM modes: opens while the S-meter level stands the listener's
// threshold above the median of 65 frames' levels (the noise floor, learnt while closed) and
// closes `tail` frames after it falls 6 dB below that; the median stops learning while open.
#include <cstdint>

class SignalSquelch {
public:
    static constexpr int HIST = 65;
    static constexpr uint32_t CLOSED = (uint32_t) -1;  // open_seq while closed

    void reset();
    // One frame's level (dBm). squelch_db: the threshold above the floor, 0 = off; changed: the
    // settings changed since the last frame; seq: the frame number; tail: frames held open.
    // open_seq is the frame the squelch last opened (CLOSED when closed). Returns 1 muted,
    // 0 passed, -1 nothing to change (off and unchanged).
    int execute(float level, int squelch_db, bool changed, uint32_t seq, int tail, uint32_t *open_seq);

    float hist[HIST];  // levels of the frames learnt, a ring
    int idx;
    bool full;

private:
    void learn(float level);
};
