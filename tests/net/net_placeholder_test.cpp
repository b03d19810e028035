// The address helpers, and the network-service calls while the services are not built.
#include <gtest/gtest.h>

#include "init/globals.h"

#include "net/blacklist.h"
#include "net/mqtt.h"
#include "net/net.h"
#include "net/services.h"
#include "support/task.h"

namespace {

// Runs the address helpers over a table of texts, then starts the network services and expects an
// unchanged task count and fixed idle or failure answers. The two cases share no state. The second
// one sets no_led_task only around the start call, because that flag is global to the program.
TEST(WebFilesNet, PrivateAndLoopbackAddresses) {
    struct {
        const char *ip;
        bool pvt, loopback;
        u32 ip4;
    } cases[] = {
        {"127.0.0.1", false, true, 0},
        {"10.1.2.3", true, false, 0x0a010203},
        {"172.31.255.255", true, false, 0xac1fffff},
        {"172.32.0.1", false, false, 0},
        {"172.15.0.1", false, false, 0},
        {"192.168.0.1", true, false, 0xc0a80001},
        {"::ffff:192.168.1.1", true, false, 0xc0a80101},
        {"FD12::1", true, false, 0},
        {"::1", false, true, 0},
        {"203.0.113.9", false, false, 0},
        {"256.1.1.1", false, false, 0},
    };
    for (auto &c : cases) {
        bool lb = !c.loopback;
        u32 ip4 = 1;
        EXPECT_EQ(ip_is_private(c.ip, &lb, &ip4), c.pvt) << c.ip;
        EXPECT_EQ(lb, c.loopback) << c.ip;
        EXPECT_EQ(ip4, c.ip4) << c.ip;
    }
    bool err = false;
    for (const char *bad : {"256.1.1.1", "1.2.3", "1.2.3.4x", ""}) {
        EXPECT_EQ(inet4_text_to_u32(bad, &err), 0u) << bad;
        EXPECT_TRUE(err) << bad;
    }
    EXPECT_EQ(inet4_text_to_u32(nullptr, &err), 0u);
    EXPECT_TRUE(err);
}

TEST(WebFilesNet, ServicesAreInert) {
    int before = TaskUsed();
    no_led_task = true;  // the LED task is the one service that runs
    net_services_start();
    no_led_task = false;
    mqtt_client_init();
    mqtt_publish_event("stat", "\"temp\":%.0f, \"cpu\": %.0f", 40.0, 3.0);
    EXPECT_EQ(TaskUsed(), before);  // no service task exists yet
    EXPECT_FALSE(mqtt_publishing());
    for (const char *ip : {"1.2.3.4", "::ffff:1.2.3.4", "10.0.0.1", "junk"}) EXPECT_EQ(ip_blacklist_check(ip, true), 0);
    EXPECT_EQ(ip_blacklist_add_iptables("1.2.3.4"), -1);  // nothing was added
    EXPECT_EQ(reg_public_wakeup(0), 0);
    EXPECT_EQ(reg_public_wakeup(1), 0);
    EXPECT_EQ(http_get_file("http://127.0.0.1:1/", "/tmp/x", 1), -1);
    // Starts at 0, so the -1 expected below can only have been written by the call.
    int status = 0;
    EXPECT_EQ(http_get_kstr("http://127.0.0.1:1/", 1, &status), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(utc_offset, -1);
    EXPECT_EQ(lowres_lat, 0);
}

}  // namespace
