/*
 * Paces a loop against absolute deadlines: each wait moves the deadline on by one interval whether
 * it slept or not, so lateness in one round does not accumulate as drift.
 */
#include <cstdio>
#include <ctime>

#include "extensions/DRM/duzaz/sound/SoundInterface.h"

namespace {
bool now_ns(unsigned long long *ns) {
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0) return false;
    *ns = (unsigned long long) t.tv_sec * 1000000000ull + (unsigned long long) t.tv_nsec;
    return true;
}
}  // namespace

CPacer::CPacer(unsigned long long period_ns) : timekeeper(0), interval(period_ns) {
    unsigned long long now = 0;
    if (!now_ns(&now)) perror("time");
    timekeeper = now + interval;
}

void CPacer::Wait() {
    unsigned long long now = 0;
    // The comparison comes before the subtraction because the values are unsigned. A lead of 15 ms
    // returns at once, 25 ms sleeps.
    if (now_ns(&now) && timekeeper > now && timekeeper - now > 20000000ull) {
        const unsigned long long d = timekeeper - now;
        struct timespec ts = {(time_t) (d / 1000000000ull), (long) (d % 1000000000ull)};
        nanosleep(&ts, nullptr);
    }
    timekeeper += interval;
}

unsigned long long CPacer::TimeToGo() const {
    unsigned long long now = 0;
    if (!now_ns(&now) || timekeeper <= now) return 0;
    return timekeeper - now;
}
