// Signal squelch: learns the floor as the median of 65 levels, opens at floor + threshold,
// holds open down to 6 dB below that, closes after the tail.
#include <gtest/gtest.h>

#include "rx/dsp/squelch/signal_squelch.h"

TEST(RxDspSignalSquelch, OffUnchangedLeavesTheMute) {
    SignalSquelch sq;
    sq.reset();
    uint32_t open = SignalSquelch::CLOSED;
    EXPECT_EQ(sq.execute(-80, 0, false, 1, 10, &open), -1);
    EXPECT_EQ(sq.idx, 0) << "nothing learnt";
    EXPECT_EQ(sq.execute(-80, 0, true, 2, 10, &open), 0);
    EXPECT_EQ(sq.idx, 1);
}

TEST(RxDspSignalSquelch, OpensHoldsAndClosesAfterTheTail) {
    SignalSquelch sq;
    sq.reset();
    uint32_t open = SignalSquelch::CLOSED, seq = 0;
    // 64 levels: not yet a full history, muted whatever comes.
    for (int i = 0; i < 64; i++) ASSERT_EQ(sq.execute(i % 2 ? -121.f : -119.f, 10, false, seq++, 3, &open), 1);
    EXPECT_FALSE(sq.full);
    // The 65th fills it; median of 32 x -121 and 33 x -119 is -119: opens at -109.
    EXPECT_EQ(sq.execute(-119.f, 10, false, seq++, 3, &open), 1);
    ASSERT_TRUE(sq.full);
    struct {
        float level;
        int muted;
        const char *why;
    } steps[] = {
        {-109.5f, 1, "below floor + 10"},
        {-109.0f, 0, "at floor + 10: opens"},
        {-114.9f, 0, "open: holds down to floor + 4"},
        {-115.5f, 0, "below the hold, tail frame 1"},
        {-115.5f, 0, "tail frame 2"},
        {-115.5f, 0, "tail frame 3"},
        {-115.5f, 1, "after the tail: closes"},
        {-112.0f, 1, "closed again: needs floor + 10"},
        {-100.0f, 0, "opens"},
    };
    for (auto &s : steps) EXPECT_EQ(sq.execute(s.level, 10, false, seq++, 3, &open), s.muted) << s.why;
    EXPECT_EQ(open, seq - 1);
}

TEST(RxDspSignalSquelch, OpenSquelchStopsLearning) {
    SignalSquelch sq;
    sq.reset();
    uint32_t open = SignalSquelch::CLOSED, seq = 0;
    for (int i = 0; i < 65; i++) sq.execute(-120, 10, false, seq++, 100, &open);
    // The frame that opens it is learnt (it came while closed), none after it.
    ASSERT_EQ(sq.execute(-90, 10, false, seq++, 100, &open), 0);
    int idx = sq.idx;
    EXPECT_EQ(idx, 1);
    for (int i = 0; i < 200; i++) ASSERT_EQ(sq.execute(-90, 10, false, seq++, 100, &open), 0);
    EXPECT_EQ(sq.idx, idx) << "a long signal does not raise the floor";
}
