// The SpyServer messages and the command reader, read back by a decoder written from the
// protocol's published layout (little-endian 32-bit words, 16-bit I/Q).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pkgs/sdrpp_server/sdrpp_proto.h"
#include "support/log.h"
#include "tests/mg/mg_fixture.h"

namespace {

u32 word(const u1_t *p, int i) {
    p += 4 * i;
    return p[0] | p[1] << 8 | p[2] << 16 | (u32) p[3] << 24;
}
int16_t sample(const u1_t *p, int i) { return (int16_t) (p[2 * i] | p[2 * i + 1] << 8); }

std::vector<u1_t> cmd(u32 type, const std::vector<u32> &words, const std::string &text = "") {
    std::vector<u1_t> v;
    auto put = [&](u32 x) {
        for (int k = 0; k < 4; k++) v.push_back((u1_t) (x >> (8 * k)));
    };
    put(type);
    put((u32) (4 * words.size() + text.size()));
    for (u32 w : words) put(w);
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

TEST(PkgsSdrppProto, DeviceInformationAndClientSync) {
    u1_t info[68], sync[56];
    sdrpp_device_info(info, 12000);
    sdrpp_client_sync(sync, 12000);
    const u32 want_info[17] = {0x020006A4, 0, 0, 0, 48, 3, 0, 24000, 12000, 1, 0, 1, 14034000, 14046000, 1, 1, 1};
    for (int i = 0; i < 17; i++) EXPECT_EQ(word(info, i), want_info[i]) << i;
    const u32 want_sync[14] = {0x020006A4, 1, 0, 0, 36, 1, 0, 14040000, 14040000, 14040000,
                               14034000, 14046000, 14034000, 14046000};
    for (int i = 0; i < 14; i++) EXPECT_EQ(word(sync, i), want_sync[i]) << i;
    EXPECT_EQ(info[0], 0xA4);  // little-endian on the wire
    EXPECT_EQ(info[3], 0x02);
}

TEST(PkgsSdrppProto, IqSamplesAreLittleEndianAndSaturate) {
    const float iq[] = {0.5f, -0.25f, 3.0f, -3.0f, 1.99996f, NAN, -2.0f, 1e-5f, 2.0f, -1.0f};
    const int16_t want[] = {8192, -4096, 32767, -32768, 32767, 0, -32768, 0, 32767, -16384};
    const int n = 5;
    std::vector<u1_t> m(SPYSERVER_HEADER_BYTES + 4 * n);
    sdrpp_iq_message(m.data(), 77, iq, n);
    EXPECT_EQ(word(m.data(), 0), 0x020006A4u);
    EXPECT_EQ(word(m.data(), 1), 0x000F0065u);
    EXPECT_EQ(word(m.data(), 2), 1u);
    EXPECT_EQ(word(m.data(), 3), 77u);
    EXPECT_EQ(word(m.data(), 4), 20u);
    for (int i = 0; i < 2 * n; i++) EXPECT_EQ(sample(m.data() + 20, i), want[i]) << i;
    EXPECT_EQ(m[20], 0x00);  // 8192 low byte first
    EXPECT_EQ(m[21], 0x20);
}

std::vector<int> seen;
void on_streaming(bool on) { seen.push_back(on ? 1 : 0); }

TEST(PkgsSdrppProto, CommandsAnyHowTheyArrive) {
    log_save_init();
    std::vector<u1_t> all;
    for (auto c : {cmd(SPYSERVER_CMD_HELLO, {SPYSERVER_PROTOCOL_VERSION}, "SDR++"),
                   cmd(SPYSERVER_CMD_SET_SETTING, {100, 1}), cmd(SPYSERVER_CMD_SET_SETTING, {1, 1}),
                   cmd(SPYSERVER_CMD_SET_SETTING, {102, 3}), cmd(SPYSERVER_CMD_PING, {}),
                   cmd(SPYSERVER_CMD_SET_SETTING, {999, 5}), cmd(7, {1}), cmd(SPYSERVER_CMD_SET_SETTING, {1, 0})})
        all.insert(all.end(), c.begin(), c.end());
    // In one send, in single bytes, and cut at every place into two sends.
    std::vector<std::vector<size_t>> splits = {{all.size()}, std::vector<size_t>(all.size(), 1)};
    for (size_t cut = 1; cut < all.size(); cut += 3) splits.push_back({cut, all.size() - cut});
    for (auto &sp : splits) {
        SCOPED_TRACE(sp.size());
        log_save_init();  // a fresh ring for each way
        mgtest::log_mark();
        seen.clear();
        sdrpp_rx_t rx;
        size_t at = 0;
        for (size_t k : sp) {
            ASSERT_TRUE(sdrpp_commands(&rx, all.data() + at, k, on_streaming));
            at += k;
        }
        EXPECT_EQ(rx.len, 0u);
        EXPECT_EQ(seen, (std::vector<int>{1, 0}));
        EXPECT_EQ(mgtest::log_count("SPYSERVER_CMD_HELLO ProtocolVersion=020006a4(020006a4) id=SDR++"), 1);
        EXPECT_EQ(mgtest::log_count("SPYSERVER_SETTING_IQ_FORMAT = 1"), 1);
        EXPECT_EQ(mgtest::log_count("SPYSERVER_SETTING_IQ_DECIMATION = 3"), 1);
        EXPECT_EQ(mgtest::log_count("SPYSERVER_CMD_PING"), 1);
        EXPECT_EQ(mgtest::log_count("SPYSERVER_CMD_SET_SETTING UNKNOWN Setting=999 Value=5"), 1);
        EXPECT_EQ(mgtest::log_count("sdrpp_in: CommandType=7 UNKNOWN"), 1);
    }
}

TEST(PkgsSdrppProto, AShortHelloAFragmentAndAnOversizedCommand) {
    log_save_init();
    mgtest::log_mark();
    sdrpp_rx_t rx;
    // 16 bytes: an id of 4 characters; control characters never reach the log.
    std::vector<u1_t> h = cmd(SPYSERVER_CMD_HELLO, {0x02000700}, "ab\ncd");
    h.erase(h.end() - 1);
    h[4] = 8;
    ASSERT_EQ(h.size(), 16u);
    ASSERT_TRUE(sdrpp_commands(&rx, h.data(), h.size(), on_streaming));
    EXPECT_EQ(mgtest::log_count("ProtocolVersion=02000700(020006a4) id=ab?c\n"), 1);
    // A 10-byte piece of a setting waits for the rest.
    std::vector<u1_t> s = cmd(SPYSERVER_CMD_SET_SETTING, {2, 9});
    ASSERT_TRUE(sdrpp_commands(&rx, s.data(), 10, on_streaming));
    EXPECT_EQ(rx.len, 10u);
    EXPECT_EQ(mgtest::log_count("SPYSERVER_SETTING_GAIN"), 0);
    ASSERT_TRUE(sdrpp_commands(&rx, s.data() + 10, 6, on_streaming));
    EXPECT_EQ(mgtest::log_count("SPYSERVER_SETTING_GAIN = 9"), 1);
    // A body larger than any command: the client goes.
    std::vector<u1_t> big = cmd(SPYSERVER_CMD_HELLO, {1}, std::string(4000, 'x'));
    EXPECT_FALSE(sdrpp_commands(&rx, big.data(), big.size(), on_streaming));
}

// A client sending the same setting, pings, hellos and junk as fast as it can: a setting is
// logged when its value changes, the rest once a second with a count (before, every
// command was a line: 42 MB of log in 3 s).
TEST(PkgsSdrppProto, AFloodOfCommandsLogsLittle) {
    log_save_init();
    mgtest::log_mark();
    std::vector<u1_t> all;
    for (auto c : {cmd(SPYSERVER_CMD_SET_SETTING, {102, 3}), cmd(SPYSERVER_CMD_PING, {}),
                   cmd(SPYSERVER_CMD_HELLO, {SPYSERVER_PROTOCOL_VERSION}, std::string(1000, 'x')),
                   cmd(SPYSERVER_CMD_SET_SETTING, {999, 5}), cmd(7, {1})})
        all.insert(all.end(), c.begin(), c.end());
    sdrpp_rx_t rx;
    for (int i = 0; i < 20000; i++) ASSERT_TRUE(sdrpp_commands(&rx, all.data(), all.size(), on_streaming));
    EXPECT_EQ(mgtest::log_count("SPYSERVER_SETTING_IQ_DECIMATION = 3"), 1);
    for (const char *line : {"SPYSERVER_CMD_PING", "SPYSERVER_CMD_HELLO", "Setting=999", "CommandType=7"})
        EXPECT_LE(mgtest::log_count(line), 3) << line;
    EXPECT_LE(log_save_p->idx + log_save_p->not_shown, 20);  // lines since the fresh ring
    std::vector<u1_t> d = cmd(SPYSERVER_CMD_SET_SETTING, {102, 4});
    ASSERT_TRUE(sdrpp_commands(&rx, d.data(), d.size(), on_streaming));
    EXPECT_EQ(mgtest::log_count("SPYSERVER_SETTING_IQ_DECIMATION = 4"), 1);
}

}  // namespace
