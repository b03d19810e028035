// GPS record from gpsd reports: unit cases on hand-made reports, then a real gpsd fed
// by gpsfake with a small NMEA log, and the retry path with gpsd gone.
#include <gps.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "support/log.h"
#include "support/runner.h"
#include "support/task.h"
#include "tests/test_util.h"
#include "zynq/gps.h"

namespace {

// Counts lines, not occurrences: a line that holds the text twice adds one. The loop stops at the
// number of lines saved or at the size of the store, whichever comes first.
int log_count(const char *text) {
    int n = 0;
    for (int i = 0; i < N_LOG_SAVE && i < log_save_p->idx; i++)
        if (strstr(log_save_p->arr[i], text)) n++;
    return n;
}
bool log_has(const char *text) { return log_count(text) > 0; }

// 2026-12-18 12:34:56 UTC, a Friday.
constexpr time_t T0 = 1797597296;

// Feeds gps_report directly, without gpsd or the task, and reads the result from the global gps
// record. gps_init gives every case an empty record, and g is the report that the case fills in.
class ZynqGpsReport : public ::testing::Test {
  protected:
    gps_data_t g{};
    void SetUp() override {
        gps_init();
        memset(&g, 0, sizeof(g));
    }
    void report_at(time_t t, gps_mask_t extra = 0) {
        // The mask is rewritten on each call, so a position or satellites from an earlier report
        // stay in g but count again only if their bit is passed in extra.
        g.set = MODE_SET | TIME_SET | extra;
        g.fix.mode = MODE_3D;
        g.fix.time.tv_sec = t;
        g.fix.time.tv_nsec = 0;
        gps_report(&g);
    }
    void sat(int i, int prn, int gnssid, double az, double el) {
        satellite_t &s = g.skyview[i];
        s.PRN = (short) prn;
        s.gnssid = (unsigned char) gnssid;
        s.azimuth = az;
        s.elevation = el;
        // The half shows that the signal strength is cut to 40, not rounded up.
        s.ss = 40.5;
        s.used = true;
    }
};

TEST_F(ZynqGpsReport, NoModeOnlyClearsAcq) {
    // The time is present and marked, but without MODE_SET it must not be taken over: neither the
    // fix count nor the fix time moves.
    g.set = TIME_SET;
    g.fix.time.tv_sec = T0;
    gps_report(&g);
    EXPECT_EQ(gps.acq, 0);
    EXPECT_EQ(gps.fixes, 0);
    EXPECT_EQ(gps.fix_time, 0);
    report_at(T0);
    EXPECT_EQ(gps.acq, 1);
    EXPECT_EQ(gps.fixes, 1);
    EXPECT_EQ(gps.fix_time, (double) T0);
    EXPECT_EQ(gps.weekday, 5);  // Friday, 0 = Sunday
    // 12:34:56 as seconds since midnight is 45296. The day is held separately in weekday.
    EXPECT_EQ(gps.tow, 12 * 3600 + 34 * 60 + 56);
    EXPECT_EQ(gps.have_time, 1);
}

TEST_F(ZynqGpsReport, MinuteAndHourRollover) {
    // Cutting T0 to the hour gives 12:00:00. Starting at minute 59 lets one step of 60 s change
    // both the minute and the hour.
    time_t t59 = T0 - (T0 % 3600) + 59 * 60;  // 12:59:00
    report_at(t59);
    report_at(t59 + 10);
    // Something stored in minute 0 an hour ago must be cleared when minute 0 starts.
    gps.el_hist[0][3] = 45;
    gps.az_hist[0][3] = 100;
    EXPECT_EQ(gps.fixes_min_cur, 2);
    report_at(t59 + 60);  // 13:00:00
    EXPECT_EQ(gps.minute, 0);
    // The finished minute had the reports at 12:59:00 and 12:59:10. The report that starts the new
    // minute already counts towards that one.
    EXPECT_EQ(gps.fixes_min, 2);
    EXPECT_EQ(gps.fixes_min_cur, 1);
    EXPECT_EQ(gps.el_hist[0][3], 0);
    EXPECT_EQ(gps.az_hist[0][3], 0);
    // First hour: fixes_hour counts every report; from the second change on the last hour's count.
    EXPECT_EQ(gps.hours, 2);
    EXPECT_EQ(gps.fixes_hour, 2);
    report_at(t59 + 70);
    EXPECT_EQ(gps.fixes_hour, 2);
    report_at(t59 + 3600 + 60);  // 14:00
    EXPECT_EQ(gps.hours, 3);
    // Hour 13 had two reports, at 13:00:00 and 13:00:10. The one at 14:00:00 closes that hour and
    // belongs to the next.
    EXPECT_EQ(gps.fixes_hour, 2);
    EXPECT_EQ(gps.fixes, 5);
}

TEST_F(ZynqGpsReport, PositionAndSamples) {
    g.fix.latitude = -33.5;
    g.fix.longitude = 151.25;
    g.fix.altMSL = 12.5;
    report_at(T0, LATLON_SET | ALTITUDE_SET);
    EXPECT_EQ(gps.lat, -33.5);
    EXPECT_EQ(gps.abs_lat, 33.5);
    EXPECT_EQ(gps.NS, 'S');
    EXPECT_EQ(gps.EW, 'E');
    EXPECT_EQ(gps.alt, 12.5);
    ASSERT_EQ(gps.pos_count, 1);
    // WGS-84 earth-centred X, Y, worked independently.
    double la = -33.5 * M_PI / 180, lo = 151.25 * M_PI / 180;
    // Radius of curvature at this latitude, from the semi-major axis and the squared eccentricity
    // of the ellipsoid. The height is added to it before projecting, and 2 m of difference is
    // allowed.
    double n = 6378137.0 / sqrt(1 - 0.00669437999014 * sin(la) * sin(la));
    EXPECT_NEAR(gps.pos[0].x, (n + 12.5) * cos(la) * cos(lo), 2);
    EXPECT_NEAR(gps.pos[0].y, (n + 12.5) * cos(la) * sin(lo), 2);
    // Clears the stored sample, so the count below speaks for the second report alone. With
    // longitude 0 and no altitude bit, that report adds none.
    gps_init();
    g.fix.longitude = 0;
    report_at(T0, LATLON_SET);
    EXPECT_EQ(gps.pos_count, 0);
}

TEST_F(ZynqGpsReport, SatellitesTableHistoryAndSky) {
    g.satellites_visible = 4;
    // The constellation number picks the letter of the name: 0 gives N, 5 gives Q, 6 gives G and 2
    // gives E. The number after it is the PRN.
    sat(0, 3, 0, 120, 45);
    sat(1, 199, 5, 200, 30);
    sat(2, 12, 6, 360, 20);  // azimuth 360: not recorded
    sat(3, 14, 2, 40, 0);    // elevation 0: not recorded
    report_at(T0, SATELLITE_SET);
    EXPECT_EQ(gps.sats, 4);
    EXPECT_EQ(gps.tracking, 4);
    EXPECT_STREQ(gps.sat_table[0].name, "N3");
    EXPECT_STREQ(gps.sat_table[1].name, "Q199");
    EXPECT_STREQ(gps.sat_table[2].name, "G12");
    EXPECT_STREQ(gps.sat_table[3].name, "E14");
    // Each channel points into the satellite table by index. Entry 0 is a real satellite, so an
    // unused channel holds -1.
    EXPECT_EQ(gps.ch[0].sat, 0);
    EXPECT_EQ(gps.ch[0].snr, 40);
    EXPECT_EQ(gps.ch[4].sat, -1);
    int m = gps.minute;
    EXPECT_EQ(gps.az_hist[m][0], 120);
    EXPECT_EQ(gps.el_hist[m][0], 45);
    EXPECT_EQ(gps.el_hist[m][2], 0);
    EXPECT_EQ(gps.el_hist[m][3], 0);
    EXPECT_EQ(gps.sky[120], 1u << 16);  // round(45 x 0.34444445 = 15.5)
    // Azimuth 360 must not be folded onto 0 either.
    EXPECT_EQ(gps.sky[0], 0u);
    // Azimuth and elevation of the Q satellite are also kept on their own.
    EXPECT_EQ(gps.qzs_azel[0], 200.0f);
    EXPECT_EQ(gps.qzs_azel[1], 30.0f);
}

TEST_F(ZynqGpsReport, FullSatelliteTable) {
    // Fills every entry with a satellite other than PRN 5, so the lookup finds neither a match nor
    // a free place.
    for (int i = 0; i < MAX_SATS; i++) {
        gps.sat_table[i].prn = 1000 + i;
        gps.sat_table[i].gnssid = 0;
    }
    g.satellites_visible = 1;
    sat(0, 5, 0, 10, 10);
    report_at(T0, SATELLITE_SET);
    EXPECT_EQ(gps.ch[0].sat, -1);  // shown in its channel, but no entry or history
    EXPECT_EQ(gps.ch[0].el, 10);
    for (int i = 0; i < MAX_SATS; i++) EXPECT_EQ(gps.el_hist[gps.minute][i], 0);
}

TEST_F(ZynqGpsReport, NoHistoryBeforeFirstTimedReport) {
    g.satellites_visible = 1;
    sat(0, 7, 0, 90, 50);
    // Filled in by hand because report_at always adds TIME_SET, and this case needs a report
    // without a time.
    g.set = MODE_SET | SATELLITE_SET;
    g.fix.mode = MODE_2D;
    gps_report(&g);
    // No minute is known yet. Used as an index, -1 would write in front of the history table, so
    // the history is skipped while the channel and the table entry are still filled.
    EXPECT_EQ(gps.minute, -1);
    EXPECT_EQ(gps.sats, 1);
    EXPECT_EQ(gps.ch[0].sat, 0);
    for (int mm = 0; mm < 60; mm++) EXPECT_EQ(gps.el_hist[mm][0], 0);
}

TEST(ZynqGpsConvert, DateAndWeek) {
    EXPECT_EQ(gps_ymdhms_to_unix(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(gps_ymdhms_to_unix(2026, 12, 18, 12, 34, 56), (double) T0);
    // The first day after a leap day: leaving out 29 February would give a result 86400 s too
    // small.
    EXPECT_EQ(gps_ymdhms_to_unix(2024, 3, 1, 0, 0, 0), 1709251200.0);
    // A year beyond the accepted range gives 0, the same value as the epoch itself.
    EXPECT_EQ(gps_ymdhms_to_unix(2100, 1, 1, 0, 0, 0), 0);
    double frac;
    // 315964800 is 1980-01-06 in UNIX time, the start of GPS week 0. No leap seconds are taken
    // off.
    EXPECT_EQ(gps_week_to_unix(0, 0, &frac), 315964800.0);
    // The whole seconds go into the result and the rest into frac. 0.25 is exact in binary, so it
    // can be compared for equality.
    EXPECT_EQ(gps_week_to_unix(2000, 10.25, &frac), 2000 * 604800.0 + 10 + 315964800.0);
    EXPECT_EQ(frac, 0.25);
    // A week has 604800 s. A time of week far beyond that is dropped and the start of the week is
    // returned.
    EXPECT_EQ(gps_week_to_unix(1, 2e9, &frac), 604800.0 + 315964800.0);
}

// --- against a real gpsd ---

std::string nmea(const std::string &body) {
    // The checksum is the XOR of the characters between the dollar sign and the star. It stays
    // within one byte, so two hex digits are enough, and the tail needs 6 of its 8 bytes including
    // the final zero.
    unsigned c = 0;
    for (char ch : body) c ^= (unsigned char) ch;
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", c);
    return "$" + body + tail;
}

// Runs the real gps_task against a gpsd on a local port. The task writes the record from its own
// thread, so reads of it while gpsd is feeding take gps_lock.
class ZynqGpsLive : public ::testing::Test {
  protected:
    testutil::TempRoot root{true};
    int fake_pid = 0;
    int task = -1;

    void SetUp() override {
        log_save_init();
        root.write("/sim/answers/.keep", "");
        // 200 ms between tries instead of the 5 s that TearDown puts back, so several restarts fit
        // into the waiting times below.
        gps_set_retry_us(200000);
    }
    void TearDown() override {
        // The task goes first: with gpsd stopped under it, it would start logging failures and
        // asking for restarts. The server and the retry time are put back once nothing uses them.
        if (task > 0) TaskRemove(task);
        stop_fake();
        gps_set_server("localhost", "2947");
        gps_set_retry_us(5000000);
    }
    bool start_fake(int port) {
        int rc;
        // gpsd is looked up by its full path because /usr/sbin need not be in the search path.
        // Without both programs the test is skipped, not failed.
        testutil::run("command -v gpsfake >/dev/null && test -x /usr/sbin/gpsd", &rc);
        if (rc != 0) return false;
        std::string log;
        // Four seconds from 12:34:56, so fix times run from T0 to T0 + 3.
        for (int s = 56; s < 60; s++) {
            char t[16];
            snprintf(t, sizeof(t), "1234%02d.00", s);
            // Degrees and minutes run together: 5130.0000 is 51 degrees 30 minutes, 51.5, and
            // 00007.2000 W is 7.2 / 60 = 0.12 degrees west. The date 181226 is day, month and
            // year.
            log += nmea(std::string("GPRMC,") + t + ",A,5130.0000,N,00007.2000,W,0.0,0.0,181226,,,A");
            log += nmea(std::string("GPGGA,") + t + ",5130.0000,N,00007.2000,W,1,07,1.0,45.3,M,47.0,M,,");
            log += nmea("GPGSA,A,3,03,07,11,19,22,27,30,,,,,,1.8,1.0,1.5");
            // Four values per satellite: PRN, elevation, azimuth and signal strength. A sentence
            // holds at most four satellites, so the seven take two sentences. 27,70,250,44 in the
            // second is the one the test looks up.
            log += nmea("GPGSV,2,1,07,03,45,120,40,07,30,200,35,11,60,045,42,19,10,300,30");
            log += nmea("GPGSV,2,2,07,22,25,090,38,27,70,250,44,30,05,010,25");
        }
        root.write("/gps.nmea", log);
        // Fed over UDP (-u), not through a pseudo-terminal: gpsd opens its device after it
        // has dropped its privileges, and terminal permissions differ from machine to machine.
        std::string out = testutil::run("cd '" + root.dir() + "' && PATH=$PATH:/usr/sbin setsid gpsfake -u -q -c 0.05 -P " +
                                        std::to_string(port) + " gps.nmea >gpsfake.log 2>&1 & echo $!");
        fake_pid = atoi(out.c_str());
        return fake_pid > 0;
    }
    void stop_fake() {
        if (fake_pid > 0) {
            // A negative number addresses the whole process group, so the gpsd started by gpsfake
            // is stopped along with it. Signal 0 below just asks whether the group still exists,
            // and what has not gone after 5 s is killed.
            kill(-fake_pid, SIGTERM);
            testutil::wait_for([&] { return kill(-fake_pid, 0) != 0; }, 5000);
            if (kill(-fake_pid, 0) == 0) kill(-fake_pid, SIGKILL);
        }
        // Makes another call do nothing, as TearDown calls this again after a test has already
        // stopped it.
        fake_pid = 0;
    }
    // Reads the runner's log from the start on each call and counts exact lines. A log that cannot
    // be opened counts as 0.
    int restarts() {
        std::ifstream f(runner_sim_log_path());
        std::string line;
        int n = 0;
        while (std::getline(f, line))
            if (line == "/etc/init.d/gpsd restart") n++;
        return n;
    }
};

TEST_F(ZynqGpsLive, GpsfakeFillsRecordThenGpsdGoes) {
    auto filled = [] {
        lock_guard_t lk(&gps_lock);
        // Satellites, time, altitude and position need not come in the same report, so all four
        // are awaited before any value is checked.
        return gps.sats == 7 && gps.fix_time != 0 && gps.alt != 0 && gps.lon != 0;
    };
    // The free port can be taken by another program before gpsd binds it: then again on
    // another one.
    auto port_taken = [&] { return root.read("/gpsfake.log").find("Address already in use") != std::string::npos; };
    for (int attempt = 0;; attempt++) {
        int port = testutil::free_port();
        if (!start_fake(port)) GTEST_SKIP() << "gpsfake/gpsd not installed";
        // Address and record are set before the task starts, so its first connection already goes
        // to this attempt's port.
        gps_set_server("127.0.0.1", std::to_string(port));
        gps_init();
        task = create_task(gps_task, "gps_task", 0, 30, TASK_NO_USER_LOG, 0);
        // gpsfake (python) starts its gpsd and feeds it only once a client watches: on a busy
        // machine that takes its time, so the wait is bounded only against a gpsd that never
        // reports.
        testutil::wait_for([&] { return filled() || port_taken(); }, 90000);
        // Another attempt makes sense just for a port that was taken. A plain timeout ends the
        // loop and is reported below, and so does the fifth attempt.
        if (filled() || !port_taken() || attempt == 4) break;
        TaskRemove(task);
        // Tells TearDown that this task is already gone. Removing it before the next gps_init also
        // keeps it from writing into the fresh record.
        task = -1;
        stop_fake();
    }
    if (!filled()) {
        lock_guard_t lk(&gps_lock);
        FAIL() << "sats " << gps.sats << " fix_time " << gps.fix_time << " alt " << gps.alt << " lon " << gps.lon
               << " fixes " << gps.fixes << ", gpsd restarts " << restarts() << ", \"open gpsd failed\" said "
               << log_count("open gpsd failed\n") << "\n" << root.read("/gpsfake.log");
    }
    {
        // The lock is held for this block alone. The waits further down need the task to move on,
        // and it would stand still if the test kept the lock.
        lock_guard_t lk(&gps_lock);
        EXPECT_NEAR(gps.lat, 51.5, 1e-9);
        EXPECT_NEAR(gps.lon, -0.12, 1e-9);
        EXPECT_EQ(gps.NS, 'N');
        EXPECT_EQ(gps.EW, 'W');
        EXPECT_NEAR(gps.alt, 45.3, 1e-6);  // above mean sea level
        EXPECT_GE(gps.fix_time, (double) T0);
        EXPECT_LE(gps.fix_time, (double) T0 + 3);
        EXPECT_EQ(gps.minute, 34);
        EXPECT_EQ(gps.acq, 1);
        EXPECT_GT(gps.fixes, 0);
        EXPECT_GT(gps.pos_count, 0);
        bool seen = false;
        for (int i = 0; i < GPS_MAX_CHANS; i++)
            if (gps.ch[i].sat >= 0 && strcmp(gps.sat_table[gps.ch[i].sat].name, "N27") == 0) {
                seen = true;
                EXPECT_EQ(gps.ch[i].el, 70);
                EXPECT_EQ(gps.ch[i].az, 250);
                EXPECT_EQ(gps.ch[i].snr, 44);
                EXPECT_TRUE(gps.ch[i].used);
            }
        EXPECT_TRUE(seen);
    }
    // One restart at the start, more while gpsd was still coming up.
    int restarts_before = restarts(), failed_before = log_count("open gpsd failed\n");
    EXPECT_GE(restarts_before, 1);

    // gpsd goes away: the session fails, the task restarts gpsd and keeps trying.
    stop_fake();
    // Two further restarts show that the task keeps trying. With them in the log, a single new
    // failure line proves that the message is not repeated on each try.
    ASSERT_TRUE(testutil::wait_for([&] { return restarts() >= restarts_before + 2; }, 15000));
    EXPECT_EQ(log_count("open gpsd failed\n"), failed_before + 1);  // said once while it stays away
    EXPECT_TRUE(TaskIsInUse(task));
}

TEST_F(ZynqGpsLive, NoGpsdLogsAndRetries) {
    // A free port has nobody listening, so each connection is refused at once.
    gps_set_server("127.0.0.1", std::to_string(testutil::free_port()));
    gps_init();
    task = create_task(gps_task, "gps_task", 0, 30, TASK_NO_USER_LOG, 0);
    // Three restarts mean that the task went round its retry path more than once.
    ASSERT_TRUE(testutil::wait_for([&] { return restarts() >= 3; }, 5000));
    EXPECT_TRUE(log_has("open gpsd failed\n"));
    EXPECT_EQ(gps.fixes, 0);
}

}  // namespace
