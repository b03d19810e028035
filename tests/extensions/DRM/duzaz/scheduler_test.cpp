// Scheduler: slots of a schedule file as the next tuning events, against Python's datetime.
#include <gtest/gtest.h>

#include <fstream>

#include "extensions/DRM/duzaz/Scheduler.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"
#include "tests/test_util.h"

namespace {

// Runs the scheduler on a clock the tests set themselves. g_now is that clock: it has to live at
// namespace scope because the lambdas given to CScheduler::now capture nothing. A test writes a
// schedule file, sets g_now, hooks up now and only then calls LoadSchedule, since the events
// queued depend on the time at loading. An event is a UTC time with a frequency, where -1 means
// stop.
int64_t g_now;

// Slot 1 runs over midnight. Slot 3 ends in the second slot 4 starts, 13:15:30 = 47730 s, so the
// expected keys hold no stop between them.
std::string schedule_file() {
    const std::string path = testutil::make_temp_dir("drm_sched") + "/sched.ini";
    std::ofstream(path) << "[Settings]\n"
                           "Freq1=6000\nStartTime1=23:00:00\nEndTime1=01:00:00\n"
                           "Freq2=7000\nStartTime2=05:30:00\nEndTime2=05:30:00\n"  // start = end: ignored
                           "Freq3=9500\nStartTime3=12:00:00\nEndTime3=13:15:30\n"
                           "Freq4=11000\nStartTime4=13:15:30\nEndTime4=14:00:00\n";
    return path;
}

TEST(ExtensionsDrmScheduler, EventsOverAWeek) {
    const std::string path = schedule_file();
    // Keys as the file gives them: seconds of the day and frequency (-1 stop).
    const std::vector<double> keys = {82800, 6000, 3600, -1, 43200, 9500, 47730, 11000, 50400, -1};
    // Whole tens of seconds: the reference reads 9 significant digits.
    std::vector<int64_t> nows;
    // The step is 17280 + 990 = 18270 s, so each load falls at another time of day.
    for (int64_t t = 1798329600; t < 1798329600 + 7 * 86400; t += 86400 / 5 + 990) nows.push_back(t);
    nows.push_back(1798329600 + 12 * 3600);  // 12:00 exactly: that slot starts now
    std::vector<std::vector<drmref::Row>> req;
    for (int64_t n : nows) req.push_back({{double(n)}, keys});
    const auto want = drmref::flats("sched_events", req);
    ASSERT_EQ(want.size(), nows.size());
    for (size_t i = 0; i < nows.size(); i++) {
        g_now = nows[i];
        CScheduler s;
        s.now = [] { return g_now; };
        ASSERT_EQ(s.LoadSchedule(path), 1);
        // The reference comes as a flat row of time and frequency pairs, hence twice the number of
        // events.
        ASSERT_EQ(s.events.size() * 2, want[i].size()) << i;
        for (size_t k = 0; k < s.events.size(); k++) {
            EXPECT_EQ(s.events[k].time, int64_t(want[i][2 * k])) << i << " " << k;
            EXPECT_EQ(s.events[k].frequency, int(want[i][2 * k + 1])) << i << " " << k;
        }
    }
}

TEST(ExtensionsDrmScheduler, NightSlotAtNoonAndRefill) {
    const std::string path = testutil::make_temp_dir("drm_sched") + "/night.ini";
    std::ofstream(path) << "[Settings]\nFreq1=6000\nStartTime1=23:00:00\nEndTime1=01:00:00\n";
    g_now = 1798329600 + 12 * 3600;
    CScheduler s;
    s.now = [] { return g_now; };
    ASSERT_EQ(s.LoadSchedule(path), 1);
    auto e = s.Front();
    EXPECT_EQ(e.time, 1798329600 + 23 * 3600);
    EXPECT_EQ(e.frequency, 6000);
    // Pop drops the front event and returns the one that follows it.
    e = s.Pop();
    EXPECT_EQ(e.time, 1798329600 + 86400 + 3600);
    EXPECT_EQ(e.frequency, -1);
    g_now = e.time + 1;  // the queue runs empty just after tomorrow's 01:00 and refills
    e = s.Pop();
    EXPECT_EQ(e.time, 1798329600 + 86400 + 23 * 3600);
    EXPECT_EQ(s.events.size(), 2u);
}

TEST(ExtensionsDrmScheduler, MissingFileAndTimes) {
    CScheduler s;
    // An event put in by hand shows that a failed load leaves the queue as it was.
    s.events.push_back({5, 100});
    EXPECT_EQ(s.LoadSchedule("/nonexistent/sched.ini"), 0);
    EXPECT_EQ(s.events.size(), 1u);
    CScheduler empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Front().frequency, -1);
    // The separators don't matter: 12-30-15 is 43200 + 1800 + 15 = 45015.
    const struct {
        const char *text;
        int secs;
    } times[] = {{"00:00:00", 0}, {"23:59:59", 86399}, {"12-30-15", 45015}, {"01:02:03", 3723}};
    for (const auto &t : times) {
        EXPECT_EQ(CScheduler::ParseTime(t.text), t.secs);
        EXPECT_EQ(CScheduler::ParseTime(std::string(t.text)), t.secs);
    }
    EXPECT_EQ(CScheduler::FormatTime(int64_t(1798329600 + 3723)), "01:02:03");
}

}  // namespace
