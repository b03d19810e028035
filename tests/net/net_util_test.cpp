// The address helpers: private and loopback ranges, dotted IPv4 text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "net/net.h"

namespace {

// Checks the address helpers on literal texts first, then isLocal_if_ip against server addresses
// placed in the global net. That second case saves net, fills in two IPv6 addresses with their
// netmasks, and puts the copy back at the end.
TEST(NetUtil, PrivateAndLoopbackAddresses) {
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
        // Neither start value matches its row, so an output the helper forgets to write is
        // noticed.
        bool lb = !c.loopback;
        u32 ip4 = 1;
        EXPECT_EQ(ip_is_private(c.ip, &lb, &ip4), c.pvt) << c.ip;
        EXPECT_EQ(lb, c.loopback) << c.ip;
        EXPECT_EQ(ip4, c.ip4) << c.ip;
    }
    bool err = false;
    for (const char *bad : {"256.1.1.1", "1.2.3", "1.2.3.4x", "", "1.2.3.4.5", "1..3.4", "1.2.3.0004", "1.2.3.-4"}) {
        EXPECT_EQ(inet4_text_to_u32(bad, &err), 0u) << bad;
        EXPECT_TRUE(err) << bad;
    }
    EXPECT_EQ(inet4_text_to_u32(nullptr, &err), 0u);
    EXPECT_TRUE(err);
}

}  // namespace

namespace {

// An IPv6 client is local when it shares a prefix with any of the server's global
// addresses, not only the first one's.
TEST(NetUtil, Ipv6ClientAgainstEveryGlobalAddress) {
    auto saved = net;
    net.ip6.count = 2;
    const char *addrs[] = {"2001:db8:1::1", "2001:db8:2::1"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(inet_pton(AF_INET6, addrs[i], net.ip6.addr[i]), 1);
        memset(net.ip6.netmask[i], 0, 16);
        // With eight mask bytes set, 2001:db8:1::9 matches the first address and 2001:db8:2::5
        // only the second; 2001:db8:3::5 differs from both in its sixth byte.
        memset(net.ip6.netmask[i], 0xff, 8);  // /64
    }
    struct {
        const char *client;
        int local;
    } rows[] = {{"2001:db8:1::9", 1}, {"2001:db8:2::5", 1}, {"2001:db8:3::5", 0}, {"fe80::5", 0}};
    for (auto &r : rows) EXPECT_EQ(isLocal_if_ip(nullptr, r.client, nullptr), r.local) << r.client;
    net = saved;
}

}  // namespace
