// Status LED pattern, recorded through the LED and wait hooks and read back as a
// viewer would: on-times tell flashes (30 ms), pattern units (40 ms), digit pulses and
// the long on; digits are read from the pulses inside each 3 s slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

led_addr_t fake_addr;
void fake_get(led_addr_t *a) { *a = fake_addr; }

class StatusLedTest : public ::testing::Test {
  protected:
    int (*old_set)(bool);
    void (*old_sleep)(u64);
    void (*old_get)(led_addr_t *);
    void SetUp() override {
        old_set = led_set;
        old_sleep = led_sleep;
        old_get = led_get_addr;
        led_set = rec_set;
        led_sleep = rec_sleep;
        led_get_addr = fake_get;
        segs.clear();
        level = false;
    }
    void TearDown() override {
        led_set = old_set;
        led_sleep = old_sleep;
        led_get_addr = old_get;
    }
    void round(int valid, const char *ip) {
        fake_addr.pvt_valid = valid;
        snprintf(fake_addr.pvt_ip, sizeof(fake_addr.pvt_ip), "%s", ip);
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

TEST_F(StatusLedTest, Ipv4AddressSpelled) {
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

TEST_F(StatusLedTest, MappedAddressAccepted) {
    round(4, "::ffff:10.0.0.7");
    std::string r = read_round();
    EXPECT_NE(r.find("0ff1ff0ffffff0ff0ff0ffffff0ff0ff0ffffff0ff0ff7"), std::string::npos) << r;
}

TEST_F(StatusLedTest, FlashCountsWithoutAddress) {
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

TEST_F(StatusLedTest, DigitsHelper) {
    segs.clear();
    led_digits(305, 3, 3);
    EXPECT_EQ(read_round(), "3ff0ff5");
}

}  // namespace
