// The SpyServer-protocol server of the real process on the simulated board, switched on by
// the admin settings: a client gets channel 0's I/Q blocks from the data pump in sequence,
// and clients one after another leave one data pump running; an address on the blacklist is
// refused before it is greeted; switched off, nothing listens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/mg/mg_fixture.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

u32 word(const std::string &s, size_t at) {
    const unsigned char *p = (const unsigned char *) s.data() + at;
    return p[0] | p[1] << 8 | p[2] << 16 | (u32) p[3] << 24;
}

std::string set_setting(u32 setting, u32 value) {
    std::string v;
    for (u32 x : {2u, 8u, setting, value})
        for (int k = 0; k < 4; k++) v.push_back((char) (x >> (8 * k)));
    return v;
}

// Bytes of a socket taken in exact amounts, whatever each read brings.
struct Reader {
    int fd;
    std::string buf;
    std::string take(size_t n) {
        while (buf.size() < n) {
            std::string more = mgtest::read_n(fd, n - buf.size(), 5000);
            if (more.empty()) break;
            buf += more;
        }
        std::string out = buf.substr(0, std::min(n, buf.size()));
        buf.erase(0, out.size());
        return out;
    }
};

class RxSpyserverProcess : public testutil::ServerTest {
  protected:
    RxSpyserverProcess() : ServerTest("spyserver", {{"/sim/fpga.json", "{\"rx_chans\": 2, \"wf_chans\": 1}\n"}}) {}
};

TEST_F(RxSpyserverProcess, ClientsGetChannelZerosBlocksFromOneDataPump) {
    int spy = start_with_spyserver();
    ASSERT_GT(spy, 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The channel is free again soon after a client has gone: until then one is refused.
        int fd = -1;
        std::string greet;
        ASSERT_TRUE(testutil::wait_for(
            [&] {
                fd = mgtest::tcp_connect(spy);
                greet = fd >= 0 ? mgtest::read_n(fd, 124, 2000) : "";
                if (greet.size() >= 124) return true;
                if (fd >= 0) close(fd);
                return false;
            },
            10000));
        u32 rate = word(greet, 20 + 12);  // maximum bandwidth: the audio rate
        EXPECT_GT(rate, 0u);
        ASSERT_TRUE(mgtest::send_all(fd, set_setting(1, 1)));
        Reader in{fd, greet.substr(124)};
        // Twenty messages in order, each a whole block.
        std::string head = in.take(20);
        ASSERT_EQ(head.size(), 20u);
        u32 body = word(head, 16), first = word(head, 12);
        ASSERT_GT(body, 0u);
        ASSERT_EQ(in.take(body).size(), body);
        for (u32 k = 1; k < 20; k++) {
            std::string m = in.take(20 + body);
            ASSERT_EQ(m.size(), 20 + body);
            EXPECT_EQ(word(m, 4), 0x000F0065u);
            EXPECT_EQ(word(m, 12), first + k);
        }
        close(fd);
    }
    auto names = server->thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "data_pump"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "sdrpp_server_li"), 1);
}

// The administrator's local blacklist holds 127.0.0.3: a client from there is closed before
// the greeting and gets no task; one from 127.0.0.1 is served as before.
TEST_F(RxSpyserverProcess, ABlacklistedAddressIsRefused) {
    int spy = start_with_spyserver(", \"ip_blacklist_auto_download\": false, \"ip_blacklist_local\": \"127.0.0.3\"");
    ASSERT_GT(spy, 0);
    ASSERT_TRUE(logged("ip_blacklist_init_list: 1 entries: 127.0.0.3", 10000)) << server->output();
    // The list is logged before its table is put in force, and the firewall rules follow that.
    ASSERT_TRUE(testutil::wait_for(
        [&] {
            return exists("/sim/commands.log") &&
                   read("/sim/commands.log").find("iptables-restore --noflush\n") != std::string::npos;
        },
        10000))
        << server->output();
    for (int k = 0; k < 3; k++) {
        int fd = mgtest::tcp_connect_from(spy, "127.0.0.3");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mgtest::read_all(fd, 5000), "");
        close(fd);
    }
    int fd = mgtest::tcp_connect_from(spy, "127.0.0.1");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mgtest::read_n(fd, 124, 5000).size(), 124u);
    close(fd);
    ASSERT_TRUE(logged("New client connection accepted", 5000));
    std::string out = server->output();
    size_t n = 0;
    for (size_t at = out.find("New client connection accepted"); at != std::string::npos;
         at = out.find("New client connection accepted", at + 1))
        n++;
    EXPECT_EQ(n, 1u);
}

// Off (the default) the port is given but nothing listens, once start-up has passed it.
TEST_F(RxSpyserverProcess, SwitchedOffNothingListens) {
    int spy = testutil::free_port();
    admin_set("{\"spyserver_enable\": false, \"spyserver_bind\": \"127.0.0.1\", \"spyserver_port\": " +
              std::to_string(spy) + "}");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(testutil::wait_for(
        [&] {
            auto names = server->thread_names();
            return std::count(names.begin(), names.end(), "stat_task") == 1;
        },
        10000));
    auto names = server->thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "sdrpp_server_li"), 0);
    EXPECT_EQ(mgtest::tcp_connect(spy), -1);
    EXPECT_EQ(server->output().find("sdrpp_server"), std::string::npos);
}

}  // namespace
