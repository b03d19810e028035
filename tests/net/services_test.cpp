// The network services while they are not built: starting them creates no task (the LED's
// is switched off here), and every call answers as a service that is off (init/standins.cpp).
#include <gtest/gtest.h>

#include "init/globals.h"
#include "net/blacklist.h"
#include "net/file_get.h"
#include "net/mqtt.h"
#include "net/services.h"
#include "support/task.h"
#include "support/timer.h"
#include "tests/test_util.h"

namespace {

TEST(NetServices, ServicesAreInert) {
    int before = TaskUsed();
    no_led_task = true;  // the LED task and the file refresh are the services that run
    static int file_runs[2];
    auto saved_run = file_get_run;
    file_get_run = [](int restart_only) { file_runs[restart_only ? 1 : 0]++; };
    net_services_start();
    file_get_run = saved_run;
    no_led_task = false;
    EXPECT_EQ(file_runs[0], 1);  // the start-up pass
    EXPECT_EQ(file_runs[1], 0);
    mqtt_client_init();
    mqtt_publish_event("stat", "\"temp\":%.0f, \"cpu\": %.0f", 40.0, 3.0);
    EXPECT_EQ(TaskUsed(), before);  // no service task exists yet
    EXPECT_FALSE(mqtt_publishing());
    for (const char *ip : {"1.2.3.4", "::ffff:1.2.3.4", "10.0.0.1", "junk"}) EXPECT_EQ(ip_blacklist_check(ip, true), 0);
    EXPECT_EQ(reg_public_wakeup(0), 0);
    EXPECT_EQ(reg_public_wakeup(1), 0);
    // The HTTP client is real: nothing listens on port 1.
    std::string dir = testutil::make_temp_dir("http-get");
    EXPECT_EQ(http_get_file("http://127.0.0.1:1/", (dir + "/x").c_str(), 1), -1);
    EXPECT_EQ(http_get_file("http://127.0.0.1:1/", (dir + "/no/such/folder").c_str(), 1), -1);
    int status = 0;
    EXPECT_EQ(http_get_kstr("http://127.0.0.1:1/", 1, &status), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(utc_offset, -1);
    EXPECT_EQ(lowres_lat, 0);
}

}  // namespace
