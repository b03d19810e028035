// Status LED pattern, recorded through the LED and wait hooks and read back as a
// viewer would: on-times tell flashes (30 ms), pattern units (40 ms), digit pulses and
// the long on; digits are read from the pulses inside each 3 s slot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/net.h"
#include "tests/server_process.h"
#include "tests/test_util.h"
#include "zynq/led.h"

namespace {

struct seg_t {
    bool on;
    u64 us;
};
std::vector<seg_t> segs;
bool level;

int rec_set(bool on) {
    level = on;
    return 0;
}
void rec_sleep(u64 us) {
    if (!segs.empty() && segs.back().on == level) segs.back().us += us;
    else segs.push_back({level, us});
}

class ZynqLed : public ::testing::Test {
  protected:
    int (*old_set)(bool);
    void (*old_sleep)(u64);
    void SetUp() override {
        old_set = led_set;
        old_sleep = led_sleep;
        led_set = rec_set;
        led_sleep = rec_sleep;
        segs.clear();
        level = false;
    }
    void TearDown() override {
        led_set = old_set;
        led_sleep = old_sleep;
        net.pvt_valid = 0;
        net.pvt_ip[0] = '\0';
    }
    void round(int valid, const char *ip) {
        net.pvt_valid = valid;
        snprintf(net.pvt_ip, sizeof(net.pvt_ip), "%s", ip);
        segs.clear();
        led_round();
    }
};

u64 total_us() {
    u64 t = 0;
    for (auto &s : segs) t += s.us;
    return t;
}

// Reads the round as tokens: 'P' pattern unit, 'f' flash, 'L' long on, digits '0'-'9'.
std::string read_round() {
    std::string out;
    size_t i = 0;
    while (i < segs.size()) {
        const seg_t &s = segs[i];
        if (!s.on) {
            i++;
            continue;
        }
        if (s.us == 30000) out += 'f';
        else if (s.us == 40000) out += 'P';
        else if (s.us == 5000000) out += 'L';
        else if (s.us == 1500000) out += '0';
        else if (s.us == 120000) {
            // Pulses of one digit follow each other with short gaps.
            int n = 1;
            while (i + 2 < segs.size() && segs[i + 1].us < 500000 && segs[i + 2].on && segs[i + 2].us == 120000) {
                n++;
                i += 2;
            }
            out += (char) ('0' + n);
        } else {
            out += '?';
        }
        i++;
    }
    return out;
}

TEST_F(ZynqLed, Ipv4AddressSpelled) {
    round(4, "192.168.1.80");
    std::string r = read_round();
    const std::string head = "PPPPPPPPPP";  // attention x3, then x2
    const std::string sep = "ff", more = "ffffff";
    std::string want = head;
    const char *digits[4] = {"192", "168", "001", "080"};
    for (int o = 0; o < 4; o++) {
        want += std::string(1, digits[o][0]) + sep + digits[o][1] + sep + digits[o][2];
        if (o < 3) want += more;
    }
    want += "PPL";
    EXPECT_EQ(r, want);
    // Each digit has its 3 s slot and 500 ms dark before whatever comes next.
    std::vector<u64> slot_to_next;
    for (size_t i = 0; i < segs.size(); i++) {
        if (!(segs[i].on && (segs[i].us == 120000 || segs[i].us == 1500000))) continue;
        u64 t = 0, lit_end = 0;
        size_t j = i;
        for (; j < segs.size(); j++) {
            if (segs[j].on && j > i && segs[j].us != 120000) break;
            t += segs[j].us;
            if (segs[j].on) lit_end = t;
        }
        EXPECT_LE(lit_end, 3000000u);
        slot_to_next.push_back(t);
        i = j - 1;
    }
    ASSERT_EQ(slot_to_next.size(), 12u);
    for (int k = 0; k < 11; k++) EXPECT_EQ(slot_to_next[k], 3500000u) << k;
    EXPECT_EQ(slot_to_next[11], 3500000u + 100000 + 500000 + 40000);  // then the closing pattern
    EXPECT_EQ(total_us(), 63460000u);  // 6.1 s lead-in, 4 octets 48.32 s, 9.04 s tail
    EXPECT_FALSE(segs.back().on);
    EXPECT_EQ(segs.back().us, 3000000u);
}

TEST_F(ZynqLed, MappedAddressAccepted) {
    round(4, "::ffff:10.0.0.7");
    std::string r = read_round();
    EXPECT_NE(r.find("0ff1ff0ffffff0ff0ff0ffffff0ff0ff0ffffff0ff0ff7"), std::string::npos) << r;
}

TEST_F(ZynqLed, FlashCountsWithoutAddress) {
    struct {
        int valid;
        const char *ip;
        int flashes;
    } cases[] = {{0, "", 32}, {6, "fe80::1", 16}, {4, "300.1.2.3", 32}, {4, "1.2.3", 32}, {4, "1.2.3.4x", 32}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ip);
        round(c.valid, c.ip);
        std::string r = read_round();
        EXPECT_EQ(r, "PPPPPPPPPP" + std::string(c.flashes, 'f') + "PPL");
        EXPECT_EQ(total_us(), 6100000u + c.flashes * 130000u + 200000u + 9040000u);
    }
}

TEST_F(ZynqLed, DigitsHelper) {
    segs.clear();
    led_digits(305, 3, 3);
    EXPECT_EQ(read_round(), "3ff0ff5");
}

}  // namespace

namespace {

// The LED as the running server drives it on the simulated board: one round read back
// from "/sim/led.log" (each line "<ms> <0|1>"). With no private address known yet the
// round is the attention patterns, 32 flashes and the long on.
struct led_edge_t {
    long ms;
    int on;
};

std::vector<led_edge_t> read_led_log(const std::string &path) {
    std::vector<led_edge_t> v;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return v;
    long ms;
    int on;
    while (fscanf(f, "%ld %d", &ms, &on) == 2) v.push_back({ms, on});
    fclose(f);
    return v;
}

// On-pulses as (start, length) in ms.
std::vector<std::pair<long, long>> pulses(const std::vector<led_edge_t> &e) {
    std::vector<std::pair<long, long>> p;
    for (size_t i = 0; i + 1 < e.size(); i++)
        if (e[i].on && !e[i + 1].on) p.push_back({e[i].ms, e[i + 1].ms - e[i].ms});
    return p;
}

class ZynqLedServer : public ::testing::Test {
  protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/sondrel-led-XXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(testutil::prepare_sim_root(root), 0);
    }
    void TearDown() override { testutil::run("rm -rf '" + root + "'"); }
};

TEST_F(ZynqLedServer, RunningServerShowsNoAddressRound) {
    // Without a network of its own the server soon finds this machine's address, and a
    // round that starts after that shows its digits instead.
    if (!testutil::can_own_network()) GTEST_SKIP() << "no network namespace here (needs root)";
    testutil::ServerProcess server(root, {}, "127.0.0.1", true);
    std::string log = root + "/sim/led.log";
    std::vector<std::pair<long, long>> p;
    // A round takes about 19.4 s; the long on (5 s) ends it and the file starts afresh
    // with the next round.
    bool whole = testutil::wait_for(
        [&] {
            p = pulses(read_led_log(log));
            return !p.empty() && p.back().second >= 4000;
        },
        30000);
    ASSERT_TRUE(whole) << server.output();
    std::vector<std::string> threads = server.thread_names();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "led_task"), threads.end());
    // Six pattern pulses (three patterns), four (two), the 32 flashes, two (one pattern),
    // then the long on.
    ASSERT_EQ(p.size(), 6u + 4u + 32u + 2u + 1u);
    // Flashes are 30 ms on, 130 ms apart; the bounds leave room for a loaded machine's
    // scheduling while still telling one run from the 3 s digit slots.
    for (size_t i = 10; i < 42; i++) {
        EXPECT_LT(p[i].second, 1000) << i;
        if (i > 10) {
            EXPECT_LT(p[i].first - p[i - 1].first, 1500) << "flashes come in one run " << i;
        }
    }
    EXPECT_GE(p.back().second, 4500);
    EXPECT_LE(p.back().second, 6500);
}

TEST_F(ZynqLedServer, LedOptionLeavesItOff) {
    for (const char *opt : {"-led", "-leds"}) {
        testutil::ServerProcess server(root, {opt});
        ASSERT_TRUE(server.wait_output("for HTTP connections", 20000)) << server.output();
        usleep(200000);
        std::vector<std::string> threads = server.thread_names();
        EXPECT_EQ(std::find(threads.begin(), threads.end(), "led_task"), threads.end()) << opt;
        EXPECT_FALSE(testutil::run("ls '" + root + "/sim/'").find("led.log") != std::string::npos) << opt;
    }
}

}  // namespace
