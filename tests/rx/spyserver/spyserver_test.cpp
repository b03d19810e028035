// The SpyServer-protocol server in this process, talked to by a client written from the
// protocol's published layout: the greeting, one client at a time, settings in pieces,
// I/Q messages of channel 0's ring (sent as the ring gains a block, paused and resumed
// with their sequence numbers running on), the channel freed at the close, the bind address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <string>
#include <vector>

#include "init/globals.h"
#include "pkgs/sdrpp_server/sdrpp_proto.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/spyserver/spyserver.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace {

u32 word(const std::string &s, size_t at) {
    const u1_t *p = (const u1_t *) s.data() + at;
    return p[0] | p[1] << 8 | p[2] << 16 | (u32) p[3] << 24;
}

std::string cmd(u32 type, const std::vector<u32> &words, const std::string &text = "") {
    std::string v;
    auto put = [&](u32 x) {
        for (int k = 0; k < 4; k++) v.push_back((char) (x >> (8 * k)));
    };
    put(type);
    put((u32) (4 * words.size() + text.size()));
    for (u32 w : words) put(w);
    return v + text;
}

// One block into channel 0's ring, as the data pump stores it and wakes the reader.
void feed(int k) {
    rx_dpump_t &d = rx_dpump[0];
    int wr = d.wr_pos.load();
    for (int i = 0; i < nrx_samps; i++) {
        d.in_samps[wr][i].re = 0.001f * (float) (k + 1);
        d.in_samps[wr][i].im = -0.5f;
    }
    d.wr_pos.store((wr + 1) % N_DPBUF);
    int w = rx_dpump_waiter[0].load();
    if (w >= 0) TaskWakeup(w, 0, 0);
}

// The writer streams and waits for the ring's next block.
bool writer_waits() {
    int w = rx_dpump_waiter[0].load();
    const task_t *t = w >= 0 ? TaskSlot(w) : nullptr;
    return t && t->sleeping && strcmp(t->reason, "sdrpp ring") == 0;
}

class RxSpyserver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        audio_rate = 12000;
        nrx_samps = 512;
        memset((void *) &rx_channels[0], 0, sizeof rx_channels[0]);
        sdrpp_server_listen("127.0.0.1", 0);
        ASSERT_TRUE(testutil::wait_for([] { return sdrpp_server_port() > 0; }));
    }
    void SetUp() override {
        log_save_init();
        mgtest::log_mark();
    }
    const size_t iq_bytes = 20 + 4 * 512;
};

TEST_F(RxSpyserver, OneClientStreamsChannelZero) {
    int port = sdrpp_server_port();
    int a = mgtest::tcp_connect(port);
    ASSERT_GE(a, 0);
    std::string greet = mgtest::read_n(a, 124);
    ASSERT_EQ(greet.size(), 124u);
    EXPECT_EQ(word(greet, 0), SPYSERVER_PROTOCOL_VERSION);
    EXPECT_EQ(word(greet, 4), SPYSERVER_MSG_TYPE_DEVICE_INFO);
    EXPECT_EQ(word(greet, 20 + 4 * 2), 24000u);  // maximum sample rate
    EXPECT_EQ(word(greet, 68 + 4), SPYSERVER_MSG_TYPE_CLIENT_SYNC);
    EXPECT_EQ(word(greet, 68 + 20 + 4 * 2), 14040000u);
    EXPECT_TRUE(testutil::wait_for([] { return rx_channels[0].busy && rx_channels[0].streaming; }));

    // A second client while the first holds the channel: closed at once.
    int b = mgtest::tcp_connect(port);
    ASSERT_GE(b, 0);
    EXPECT_EQ(mgtest::read_all(b, 3000), "");
    close(b);
    EXPECT_GE(mgtest::log_count("receiver channel 0 busy"), 1);

    // Hello and streaming on, a byte at a time.
    std::string on = cmd(SPYSERVER_CMD_HELLO, {SPYSERVER_PROTOCOL_VERSION}, "test") + cmd(SPYSERVER_CMD_SET_SETTING, {100, 1}) +
                     cmd(SPYSERVER_CMD_SET_SETTING, {1, 1});
    for (char c : on) ASSERT_TRUE(mgtest::send_all(a, std::string(1, c)));
    ASSERT_TRUE(testutil::wait_for(writer_waits));
    for (int k = 0; k < 3; k++) feed(k);
    std::string got = mgtest::read_n(a, 3 * iq_bytes, 5000);
    ASSERT_EQ(got.size(), 3 * iq_bytes);
    for (int k = 0; k < 3; k++) {
        size_t m = k * iq_bytes;
        EXPECT_EQ(word(got, m + 4), SPYSERVER_MSG_TYPE_INT16_IQ_GAIN);
        EXPECT_EQ(word(got, m + 8), SPYSERVER_STREAM_TYPE_IQ);
        EXPECT_EQ(word(got, m + 12), (u32) k);
        EXPECT_EQ(word(got, m + 16), 4u * 512);
        int16_t i0 = (int16_t) word(got, m + 20), q0 = (int16_t) (word(got, m + 20) >> 16);
        EXPECT_EQ(i0, (int16_t) (0.001f * (k + 1) * 16384.0f));
        EXPECT_EQ(q0, -8192);
    }

    // Off: nothing more is sent, and the blocks of the pause are left out; on again: the
    // new blocks come, numbered on from 3.
    ASSERT_TRUE(mgtest::send_all(a, cmd(SPYSERVER_CMD_SET_SETTING, {1, 0})));
    ASSERT_TRUE(testutil::wait_for([] { return mgtest::log_count("SPYSERVER_SETTING_STREAMING_ENABLED = 0") == 1; }));
    feed(3);
    feed(4);
    EXPECT_EQ(mgtest::read_n(a, 1, 500), "");
    ASSERT_TRUE(mgtest::send_all(a, cmd(SPYSERVER_CMD_SET_SETTING, {1, 1})));
    ASSERT_TRUE(testutil::wait_for(writer_waits));
    feed(5);
    feed(6);
    got = mgtest::read_n(a, 2 * iq_bytes, 5000);
    ASSERT_EQ(got.size(), 2 * iq_bytes);
    EXPECT_EQ(word(got, 12), 3u);
    EXPECT_EQ(word(got, iq_bytes + 12), 4u);
    EXPECT_EQ((int16_t) word(got, 20), (int16_t) (0.001f * 6 * 16384.0f));  // block 5, not 3

    // The close frees the channel and ends the writer; the next client is taken.
    int writer = rx_dpump_waiter[0];
    ASSERT_GE(writer, 0);
    close(a);
    ASSERT_TRUE(testutil::wait_for([] { return !rx_channels[0].busy && rx_dpump_waiter[0] < 0; }));
    EXPECT_TRUE(testutil::wait_for([&] { return !TaskIsInUse(writer) || TaskNameOf(writer) != std::string("sdrpp_WR"); }));
    EXPECT_EQ(mgtest::log_count("Client connection closed"), 1);  // the refused one had no task
    int c = mgtest::tcp_connect(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(mgtest::read_n(c, 124).size(), 124u);
    close(c);
    EXPECT_TRUE(testutil::wait_for([] { return !rx_channels[0].busy; }));
}

// A client that says nothing, and one that greets and then neither streams nor sends: each
// is closed and channel 0 comes free (before, a silent client held it for ever).
TEST_F(RxSpyserver, SilentClientsAreClosed) {
    sdrpp_server_waits(1, 2);
    for (bool greet : {false, true}) {
        int a = mgtest::tcp_connect(sdrpp_server_port());
        ASSERT_GE(a, 0);
        ASSERT_EQ(mgtest::read_n(a, 124).size(), 124u);
        if (greet) ASSERT_TRUE(mgtest::send_all(a, cmd(SPYSERVER_CMD_HELLO, {SPYSERVER_PROTOCOL_VERSION}, "quiet")));
        EXPECT_TRUE(testutil::wait_for([] { return rx_channels[0].busy; }));
        EXPECT_TRUE(testutil::wait_for([] { return !rx_channels[0].busy; }, 10000)) << greet;
        EXPECT_EQ(mgtest::read_all(a, 1000), "");
        close(a);
    }
    EXPECT_EQ(mgtest::log_count("sdrpp_server: client closed: no hello within 1 s"), 1);
    EXPECT_EQ(mgtest::log_count("sdrpp_server: client closed: nothing within 2 s"), 1);
    sdrpp_server_waits(10, 60);
}

// Bound to 127.0.0.1: the same port on another loopback address is closed.
TEST_F(RxSpyserver, ListensOnTheBindAddressOnly) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((u16) sdrpp_server_port());
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_NE(connect(fd, (sockaddr *) &a, sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
}

}  // namespace
