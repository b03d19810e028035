// PID controller against the textbook positional form
//   y[n] = Kp e[n] + Ki sum(e[0..n]) + Kd (e[n] - e[n-1]).
#include <gtest/gtest.h>

#include <cmath>

#include "support/pid.h"

TEST(RxDspPid, GainsFromKpKiKd) {
    pid_inst_t p{};
    p.Kp = 1.4f;
    p.Ki = 0.15f;
    p.Kd = 0.01f;
    // Nonzero values make it visible whether pid_init touches the state.
    p.state[0] = p.state[1] = p.state[2] = 7.0f;
    pid_init(&p, false);
    // A0 is Kp + Ki + Kd = 1.4 + 0.15 + 0.01, A1 is -(Kp + 2 Kd) = -(1.4 + 0.02), and A2 is Kd.
    EXPECT_FLOAT_EQ(p.A0, 1.56f);
    EXPECT_FLOAT_EQ(p.A1, -1.42f);
    EXPECT_FLOAT_EQ(p.A2, 0.01f);
    EXPECT_EQ(p.state[2], 7.0f);  // kept without reset
    pid_init(&p, true);
    EXPECT_EQ(p.state[0], 0.0f);
    EXPECT_EQ(p.state[1], 0.0f);
    EXPECT_EQ(p.state[2], 0.0f);
}

TEST(RxDspPid, SeriesMatchesPositionalForm) {
    pid_inst_t p{};
    p.Kp = 1.4f;
    p.Ki = 0.15f;
    p.Kd = 0.01f;
    pid_init(&p, true);
    const double in[] = {1000, 800, 650, 500, 420, 300, -100, -50, 0, 10, 2000, 0};
    double sum = 0, prev = 0;
    for (double e : in) {
        sum += e;
        double want = 1.4 * e + 0.15 * sum + 0.01 * (e - prev);
        prev = e;
        float got = pid_run(&p, (float) e);
        // The tolerance grows with the expected value, as float rounding does; the added 1 keeps
        // it above zero near zero.
        EXPECT_NEAR(got, want, 1e-4 * (1 + fabs(want))) << e;
    }
    pid_reset(&p);
    // Without history the first output is A0 times the input, 1.56 * 100.
    EXPECT_NEAR(pid_run(&p, 100), 156.0, 1e-3);
}
