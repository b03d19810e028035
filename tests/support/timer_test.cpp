// Counters since start, their wrapping, wall-clock helpers and short waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "support/timer.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class SupportTimer : public testing::Test {
  protected:
    void TearDown() override {
        timer_test_offset_ms(0);
        utc_offset = dst_offset = -1;
    }
};

TEST_F(SupportTimer, MillisecondsWrapAndSpinStillWaits) {
    timer_test_offset_ms(0);
    s64 now = (s64) (timer_us64() / 1000);
    // 30 ms before the 32-bit millisecond counter wraps (about 49.71 days after start).
    timer_test_offset_ms((s64) (1ULL << 32) - 30 - now);
    EXPECT_GT(timer_ms(), 0xffffff00u);
    EXPECT_EQ(timer_sec(), (u32) (((1ULL << 32) - 30) / 1000));
    auto t0 = std::chrono::steady_clock::now();
    spin_ms(80);
    double waited = since(t0);
    EXPECT_LT(timer_ms(), 1000u) << "wrapped to small values";
    EXPECT_GE(waited, 0.079);
    EXPECT_LT(waited, 0.5);
}

TEST_F(SupportTimer, CountersAgree) {
    u64 us = timer_us64();
    u32 ms = timer_ms();
    EXPECT_NEAR((double) ms, us / 1000.0, 5.0);
    EXPECT_EQ(time_diff_u64(5, 0xfffffffbu), 10u);
    EXPECT_EQ(time_diff48(5, (1ULL << 48) - 5), 10u);
    EXPECT_EQ(time_diff48(100, 40), 60u);
}

TEST_F(SupportTimer, LocalTimeNeedsBothOffsets) {
    bool is_local = true;
    utc_offset = 3600;
    dst_offset = -1;
    time_t t = local_time(&is_local);
    EXPECT_FALSE(is_local);
    EXPECT_NEAR((double) t, (double) utc_time(), 1.0);
    dst_offset = 0;
    t = local_time(&is_local);
    EXPECT_TRUE(is_local);
    EXPECT_NEAR((double) (t - utc_time()), 3600.0, 1.0);
}

TEST_F(SupportTimer, TimeStringIs24Characters) {
    char buf[32];
    memset(buf, 'x', sizeof(buf));
    utc_time_str(buf);
    EXPECT_EQ(strlen(buf), 24u);
    time_t t = 0;
    EXPECT_STREQ(time_str(&t, buf), "Thu Jan  1 00:00:00 1970");
    int y, mo, d;
    utc_ymd(&y, &mo, &d, nullptr, nullptr);
    EXPECT_GE(y, 120);
    EXPECT_GE(mo, 1);
    EXPECT_LE(mo, 12);
}

TEST_F(SupportTimer, SleepUsSecondsAndNanoseconds) {
    auto t0 = std::chrono::steady_clock::now();
    sleep_us(1500000);
    double s = since(t0);
    EXPECT_GE(s, 1.5);
    EXPECT_LT(s, 2.5);
}

}  // namespace

namespace {

// The start record's stat failing is fatal; the fatal path's own log line reads the
// timer again, which must not wait for the set-up it interrupted.
TEST(SupportTimerDeathTest, FailedStartRecordExitsInsteadOfHanging) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            alarm(10);  // a hang ends by SIGALRM, not with status 255
            timer_test_restart("/nonexistent/sondrel");
            timer_sec();
        },
        testing::ExitedWithCode(255), "SYS_PANIC: \"stat norva server\"");
}

}  // namespace
