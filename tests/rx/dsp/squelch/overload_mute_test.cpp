// Overload mute: mutes at or above the threshold, for tail + 1 frames after; reports each
// change of the threshold in force (90 dBm while off).
#include <gtest/gtest.h>

#include "rx/dsp/squelch/overload_mute.h"

TEST(RxDspOverloadMute, MutesAndReportsTheThreshold) {
    OverloadMute om;
    om.reset(-20);
    struct {
        float level;
        bool on;
        float thr;
        bool reported, muted;
        const char *why;
    } steps[] = {
        {-30, false, -20, true, false, "off: 90 in force, differs from -20"},
        {0, false, -20, false, false, "off never mutes"},
        {-25, true, -20, true, false, "on: -20 in force"},
        {-20, true, -20, false, true, "at the threshold"},          // frame 3 starts it
        {-40, true, -20, false, true, "tail: 4 <= 3 + 2 + 1"},
        {-40, true, -20, false, true, "tail: 5"},
        {-40, true, -20, false, true, "tail: 6"},
        {-40, true, -20, false, false, "7 > 3 + 2 + 1: ends"},
        {-10, true, -15, true, true, "a new setting is reported"},
        {-40, false, -15, true, false, "switched off: unmuted at once"},
    };
    uint32_t seq = 0;
    for (auto &s : steps) {
        EXPECT_EQ(om.execute(s.level, s.on, s.thr, seq++, 2), s.reported) << s.why;
        EXPECT_EQ(om.muted, s.muted) << s.why;
    }
    EXPECT_EQ(om.last_thr, OverloadMute::OFF_THRESHOLD);
}
