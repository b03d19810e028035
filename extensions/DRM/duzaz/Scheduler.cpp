/*
 * Turns daily start and end times into a map keyed by second of the UTC day, then into a queue of
 * absolute-time events. Front and Pop refill an empty queue from that map, so one table serves day
 * after day; LoadSchedule has to fill the map first. With nothing scheduled, both return a stop at
 * the current time.
 */
#include "extensions/DRM/duzaz/Scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int CScheduler::LoadSchedule(const std::string &filename) {
    const int ok = ini.LoadFile(filename) ? 1 : 0;
    if (!ok) return ok;
    if (testing) before();
    for (int n = 1; n <= 98; n++) {
        const std::string k = std::to_string(n);
        const std::string f = ini.GetValue("Settings", "Freq" + k);
        const std::string s = ini.GetValue("Settings", "StartTime" + k);
        const std::string e = ini.GetValue("Settings", "EndTime" + k);
        if (s == e) continue;
        // A start stored later replaces a stop at the same second, so slots listed in order switch
        // straight over: slot 1 ending and slot 2 starting at 10:00:00 leave slot 2's frequency at
        // key 36000.
        schedule[ParseTime(s)] = int(atol(f.c_str()));
        schedule[ParseTime(e)] = -1;
    }
    fill();
    return ok;
}

void CScheduler::fill() {
    const int64_t t_now = now();
    const time_t tt = time_t(t_now);
    struct tm g;
    gmtime_r(&tt, &g);
    g.tm_hour = g.tm_min = g.tm_sec = 0;
    const int64_t midnight = int64_t(timegm(&g));
    std::map<int64_t, int> next;
    for (const auto &[key, freq] : schedule) {
        int64_t t = midnight + key;
        // A time already past moves to tomorrow: at 10:00:00, key 32400 lands 23 hours ahead.
        if (t < t_now) t += 86400;
        next[t] = freq;
    }
    for (const auto &[t, freq] : next) events.push_back({t, freq});
}

void CScheduler::print_front() const {
    if (testing && !events.empty())
        std::cerr << FormatTime(events.front().time) << " " << events.front().frequency << "\n";
}

CScheduler::SEvent CScheduler::Front() {
    if (events.empty()) fill();
    // Nothing scheduled: a stop event now rather than reading an empty queue.
    if (events.empty()) return {now(), -1};
    print_front();
    return events.front();
}

// Drops the current event and returns its successor, not the one removed.
CScheduler::SEvent CScheduler::Pop() {
    if (!events.empty()) events.pop_front();
    if (events.empty()) fill();
    if (events.empty()) return {now(), -1};
    print_front();
    return events.front();
}

void CScheduler::before() {
    const int64_t t = now();
    ini.WriteString("Settings", "StartTime1", FormatTime(t + 10));
    ini.WriteString("Settings", "EndTime1", FormatTime(t + 40));
    ini.WriteString("Settings", "StartTime2", FormatTime(t + 40));
    ini.WriteString("Settings", "EndTime2", FormatTime(t + 70));
    std::cerr << "CScheduler::before()\n";
}

int CScheduler::ParseTime(const char *s) {
    int h = 0, m = 0, sec = 0;
    char c1, c2;
    // Missing parts stay 0: "7" gives 25200, "07:30" gives 27000.
    if (sscanf(s, "%d%c%d%c%d", &h, &c1, &m, &c2, &sec) < 1) return 0;
    return h * 3600 + m * 60 + sec;
}

std::string CScheduler::FormatTime(const struct tm &t) {
    char b[16];
    snprintf(b, sizeof b, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

std::string CScheduler::FormatTime(int64_t t) {
    const time_t tt = time_t(t);
    struct tm g;
    gmtime_r(&tt, &g);
    return FormatTime(g);
}
