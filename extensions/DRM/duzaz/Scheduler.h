#pragma once
// Daily frequency slots from a schedule file, turned into a time-ordered queue of tuning
// events (frequency -1: stop).
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <string>

#include "extensions/DRM/duzaz/util/Settings.h"

class CScheduler {
  public:
    struct SEvent {
        int64_t time;
        int frequency;
    };

    explicit CScheduler(bool bTest = false) : testing(bTest) {}
    int LoadSchedule(const std::string &filename);
    bool IsEmpty() const { return events.empty(); }
    SEvent Front();
    SEvent Pop();
    void before();
    static int ParseTime(const char *s);
    static int ParseTime(const std::string &s) { return ParseTime(s.c_str()); }
    static std::string FormatTime(const struct tm &t);
    static std::string FormatTime(int64_t t);

    // Clock of the refill; tests set a fixed time.
    int64_t (*now)() = [] { return int64_t(time(nullptr)); };

    std::map<int64_t, int> schedule;
    std::deque<SEvent> events;
    CSettings ini;
    bool testing;

  private:
    void fill();
    void print_front() const;
};
