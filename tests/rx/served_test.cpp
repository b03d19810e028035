// Counting which client address fetched how many files.
#include <gtest/gtest.h>

#include <cstring>

#include "init/globals.h"
#include "rx/conn.h"
#include "rx/served.h"

namespace {

TEST(WebServed, ChannelsThenTheCachedSlot) {
    int saved_chans = rx_chans;
    rx_chans = 2;
    conn_t &snd = conns[0], &other = conns[1];
    snd = {};
    snd.valid = 1;
    snd.type = STREAM_SOUND;
    strcpy(snd.remote_ip, "198.51.100.1");
    other = {};
    other.valid = 1;
    other.type = STREAM_SOUND;
    strcpy(other.remote_ip, "198.51.100.2");
    rx_channels[0].conn = &snd;
    rx_channels[1].conn = nullptr;

    web_served(WEB_SERVED_SENT, "198.51.100.1", "198.51.100.1", "a.js");
    web_served(WEB_SERVED_CACHED, "127.0.0.1", "198.51.100.1", "b.js");  // through a local proxy
    EXPECT_EQ(snd.served, 2);
    web_served(WEB_SERVED_SENT, "127.0.0.1", "127.0.0.1", "c.js");  // both loopback: not counted
    EXPECT_EQ(snd.served, 2);

    // A client without a channel yet lands in the slot; a new address takes it over.
    web_served(WEB_SERVED_SENT, "198.51.100.2", "198.51.100.2", "a.js");
    web_served(WEB_SERVED_SENT, "198.51.100.2", "198.51.100.2", "b.js");
    EXPECT_EQ(web_served_total(&other), 2);
    web_served(WEB_SERVED_SENT, "198.51.100.3", "198.51.100.3", "a.js");
    EXPECT_EQ(web_served_total(&other), 0);
    web_served(WEB_SERVED_SENT, "198.51.100.2", "198.51.100.2", "a.js");
    other.served = 5;
    EXPECT_EQ(web_served_total(&other), 6);
    web_served_clear(&other);
    EXPECT_EQ(web_served_total(&other), 5);

    // Records that are not listeners' streams do not count.
    snd.type = STREAM_ADMIN;
    web_served(WEB_SERVED_SENT, "198.51.100.1", "198.51.100.1", "a.js");
    EXPECT_EQ(snd.served, 2);

    rx_channels[0].conn = nullptr;
    snd = {};
    other = {};
    rx_chans = saved_chans;
}

}  // namespace
