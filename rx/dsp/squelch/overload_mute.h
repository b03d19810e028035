#pragma once
// Overload mute: mutes the channel while the S-meter level is at or above a threshold (dBm) and
// for tail + 1 frames after it falls below. Off, the threshold reads 90 dBm and nothing mutes.
#include <cstdint>

class OverloadMute {
public:
    static constexpr float OFF_THRESHOLD = 90;

    // threshold: the last threshold reported (dBm). Clears the mute.
    void reset(float threshold);
    // One frame's level (dBm); on: the listener's switch; threshold_db: the receiver's setting;
    // seq: the frame number; tail: frames held muted. Returns true when the threshold in force
    // changed since the frame before (the listener is told it); muted tells the result.
    bool execute(float level, bool on, float threshold_db, uint32_t seq, int tail);

    int64_t start;  // frame the mute last began, -1 none
    bool muted;
    float last_thr;
};
