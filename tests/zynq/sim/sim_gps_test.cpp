// The simulated board's GPS: the run command's gpsd, fed by the generated NMEA stream,
// through the GPS task.
#include <signal.h>
#include <time.h>

#include <cmath>
#include <fstream>

#include "support/log.h"
#include "support/runner.h"
#include "support/task.h"
#include "tests/init/cfg_fixture.h"
#include "tests/test_util.h"
#include "zynq/gps.h"

namespace {
int log_count(const char *text) {
    int n = 0;
    for (int i = 0; i < N_LOG_SAVE && i < log_save_p->idx; i++)
        if (strstr(log_save_p->arr[i], text)) n++;
    return n;
}

class ZynqSimSimGps : public CfgTest {
  protected:
    int task = -1;
    bool started = false;
    void SetUp() override {
        CfgTest::SetUp();
        log_save_init();
        root.write("/sim/answers/.keep", "");
        gps_set_retry_us(200000);
    }
    void TearDown() override {
        if (task > 0) TaskRemove(task);
        stop();
        gps_set_server("localhost", "2947");
        gps_set_retry_us(5000000);
        CfgTest::TearDown();
    }
    bool have_gpsd() {
        int rc;
        testutil::run("test -x /usr/sbin/gpsd || command -v gpsd >/dev/null", &rc);
        return rc == 0;
    }
    std::string script(const char *cmd) {
        int rc;
        std::string out = testutil::run(
            std::string("bash " + testutil::source_dir() + "/scripts/sim_gps.sh ") + cmd + " '" + root.dir() + "' 2>&1",
            &rc);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    void start() {
        script("start");
        started = true;
    }
    void stop() {
        if (started) script("stop");
        started = false;
    }
    int restarts() {
        std::ifstream f(runner_sim_log_path());
        std::string line;
        int n = 0;
        while (std::getline(f, line))
            if (line == "/etc/init.d/gpsd restart") n++;
        return n;
    }
};
}  // namespace

TEST_F(ZynqSimSimGps, FixAtTheScenesPositionThenGpsdGoesAndComesBack) {
    if (!have_gpsd()) GTEST_SKIP() << "gpsd not installed";
    int port = testutil::free_port();
    load("{}", "{\"gpsd_port\": " + std::to_string(port) + "}");
    root.write("/sim/scene.json", R"({"noise_dbm": -125, "position": {"lat": -33.8568, "lon": 151.2153, "alt_m": 42}})");
    gps_read_server();
    EXPECT_EQ(gps_server_port(), std::to_string(port));
    gps_init();
    task = create_task(gps_task, "gps_task", 0, 30, TASK_NO_USER_LOG, 0);

    // No daemon yet: said once, however often the task tries again.
    ASSERT_TRUE(testutil::wait_for([&] { return restarts() >= 4; }, 5000));
    EXPECT_EQ(log_count("open gpsd failed\n"), 1);

    start();
    auto fixed = [&] {
        lock_guard_t lk(&gps_lock);
        return gps.fixes >= 3 && gps.sats >= 4 && std::fabs(gps.lat + 33.8568) < 1e-6;
    };
    // gpsd's start and its first reports take seconds on a busy machine: the bounds only end a
    // run whose daemon never reports.
    ASSERT_TRUE(testutil::wait_for(fixed, 60000)) << root.read("/sim/gpsd.log");
    {
        lock_guard_t lk(&gps_lock);
        EXPECT_NEAR(gps.lat, -33.8568, 1e-6);
        EXPECT_NEAR(gps.lon, 151.2153, 1e-6);
        EXPECT_NEAR(gps.alt, 42, 0.01);
        EXPECT_EQ(gps.NS, 'S');
        EXPECT_EQ(gps.EW, 'E');
        EXPECT_GT(gps.ttff, -1);
        // Reports carry the whole UTC second just gone: when the simulated PPS came.
        EXPECT_EQ(gps.fix_time, std::floor(gps.fix_time));
        EXPECT_NEAR(gps.fix_time, (double) time(nullptr), 2.5);
        int used = 0;
        for (int i = 0; i < gps.sats; i++) {
            EXPECT_GE(gps.ch[i].el, 5);
            used += gps.ch[i].used;
        }
        EXPECT_EQ(used, gps.sats);
    }

    // The daemon goes: one more line; it comes back: reports again.
    int failed = log_count("open gpsd failed\n");
    stop();
    int r = restarts();
    ASSERT_TRUE(testutil::wait_for([&] { return restarts() >= r + 3; }, 15000));
    EXPECT_EQ(log_count("open gpsd failed\n"), failed + 1);
    int fixes = gps.fixes;
    start();
    ASSERT_TRUE(testutil::wait_for([&] { return gps.fixes > fixes + 1; }, 60000)) << root.read("/sim/gpsd.log");
}

// Without "position" the scene puts the board at the default place.
TEST_F(ZynqSimSimGps, DefaultPosition) {
    if (!have_gpsd()) GTEST_SKIP() << "gpsd not installed";
    int port = testutil::free_port();
    load("{}", "{\"gpsd_port\": " + std::to_string(port) + "}");
    root.write("/sim/scene.json", R"({"noise_dbm": -125, "signals": []})");
    gps_read_server();
    gps_init();
    start();
    task = create_task(gps_task, "gps_task", 0, 30, TASK_NO_USER_LOG, 0);
    ASSERT_TRUE(testutil::wait_for([&] { return gps.fixes >= 2 && gps.lat != 0; }, 60000)) << root.read("/sim/gpsd.log");
    lock_guard_t lk(&gps_lock);
    EXPECT_NEAR(gps.lat, 47.3769, 1e-6);
    EXPECT_NEAR(gps.lon, 8.5417, 1e-6);
}
