// Failed logins per address: the delays that slow guessing, and what they leave alone.
#include <gtest/gtest.h>

#include "rx/login_guard.h"

namespace {

struct attempt_t {
    const char *ip;
    u64 at_ms;
    bool ok;        // the password given is right
    bool refused;   // expected: refused unchecked
};

}  // namespace

TEST(RxLoginGuard, DelaysDoubleAfterTheFreeFailures) {
    login_guard_reset();
    const u64 t0 = 1000000;
    const attempt_t rows[] = {
        {"198.51.100.7", t0, false, false},          // three free failures
        {"198.51.100.7", t0 + 10, false, false},
        {"198.51.100.7", t0 + 20, false, false},     // now 1 s
        {"198.51.100.7", t0 + 500, true, true},      // even the right password waits
        {"203.0.113.5", t0 + 600, true, false},      // another address is not held up
        {"198.51.100.7", t0 + 1020, false, false},   // the fourth failure: 2 s
        {"198.51.100.7", t0 + 2900, false, true},
        {"198.51.100.7", t0 + 3020, false, false},   // the fifth: 4 s
        {"198.51.100.7", t0 + 6900, true, true},
        {"198.51.100.7", t0 + 7020, true, false},    // right, after the wait: all forgotten
        {"198.51.100.7", t0 + 7030, false, false},
        {"198.51.100.7", t0 + 7040, false, false},
    };
    for (const attempt_t &r : rows) {
        login_verdict_t v = login_guard_check(r.ip, r.at_ms);
        EXPECT_EQ(v.refused, r.refused) << r.ip << " at +" << r.at_ms - t0;
        if (!v.refused) login_guard_result(r.ip, r.ok, r.at_ms);
    }
    // Past the free failures the verdict counts the guesses refused meanwhile.
    login_guard_result("198.51.100.7", false, t0 + 7050);
    login_guard_check("198.51.100.7", t0 + 7060);
    login_guard_check("198.51.100.7", t0 + 7070);
    login_verdict_t v = login_guard_result("198.51.100.7", false, t0 + 8100);
    EXPECT_EQ(v.failures, 4);
    EXPECT_EQ(v.unchecked, 2);
    EXPECT_EQ(v.wait_s, 2);
}

// At most ten compared guesses a minute per address once the first few have failed, and
// the hour-long ceiling holds however long a run goes on.
TEST(RxLoginGuard, ComparedGuessesPerMinuteStayFew) {
    login_guard_reset();
    u64 t = 5000000;
    int compared_first_minute = 0, compared_tenth_minute = 0, max_wait = 0;
    for (u64 step = 0; step < 10 * 60 * 20; step++, t += 50) {  // a guess every 50 ms for ten minutes
        login_verdict_t v = login_guard_check("192.0.2.9", t);
        if (v.refused) continue;
        v = login_guard_result("192.0.2.9", false, t);
        max_wait = std::max(max_wait, v.wait_s);
        if (step < 60 * 20) compared_first_minute++;
        if (step >= 9 * 60 * 20) compared_tenth_minute++;
    }
    EXPECT_LE(compared_first_minute, LOGIN_FREE_FAILURES + 6);
    EXPECT_LE(compared_tenth_minute, 1);
    EXPECT_LE(max_wait, LOGIN_MAX_DELAY_S);
}

// Guesses from 4,000 addresses, each within its own free failures: the compares over all
// addresses stay at the overall budget (before, every one was compared: hundreds a
// second). An address that logged in before is compared throughout, and a new one's right
// password is compared again a second after the guessing stops.
TEST(RxLoginGuard, GuessesFromManyAddressesAreBoundedOverall) {
    login_guard_reset();
    u64 t = 9000000;
    login_guard_check("10.9.9.9", t);
    login_guard_result("10.9.9.9", true, t);  // the administrator, earlier
    int compared = 0, admin_refused = 0;
    char ip[32];
    for (int i = 0; i < 4000 * 2; i++, t += 5) {  // 200 guesses a second for 40 s
        snprintf(ip, sizeof ip, "10.%d.%d.%d", 1 + i / 2 / 65536, (i / 2 / 256) % 256, i / 2 % 256);
        if (login_guard_check(ip, t).refused) continue;
        compared++;
        login_guard_result(ip, false, t);
        if (i % 1000 == 0) {
            if (login_guard_check("10.9.9.9", t).refused) admin_refused++;
            else login_guard_result("10.9.9.9", true, t);
        }
    }
    EXPECT_LE(compared, LOGIN_FAILS_BURST + 40 * LOGIN_FAILS_PER_S + 1);
    EXPECT_GE(compared, 40 * LOGIN_FAILS_PER_S / 2);
    EXPECT_EQ(admin_refused, 0);
    EXPECT_FALSE(login_guard_check("10.200.0.1", t + 1000).refused);
}
