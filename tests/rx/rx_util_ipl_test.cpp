// The 24-hour address-limit cache: counts per address, and the daily clear while the
// statistics tick, the connection checks and the user list read and count in it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "init/cfg.h"
#include "rx/rx_util.h"

namespace {

class RxUtilIpl : public ::testing::Test {
  protected:
    void SetUp() override { cfg_ipl_init(); }
    void TearDown() override { cfg_ipl_init(); }
    static int value(const char *key, bool *missing) { return cfg_int(cfg_ipl, key, missing, CFG_NO_DOT); }
};

TEST_F(RxUtilIpl, CountsAndTheClear) {
    struct step_t {
        const char *key;
        int add;
        int total;
    } steps[] = {
        {"198.51.100.1", 10, 10}, {"198.51.100.1", 10, 20}, {"198.51.100.1_last", 1, 1},
        {"198.51.100.2", 10, 10}, {"198.51.100.1", 10, 30}, {"198.51.100.1_last", 1, 2},
    };
    for (const step_t &s : steps) EXPECT_EQ(cfg_ipl_add(s.key, s.add), s.total) << s.key;
    // Addresses keep their dots: they are member names, not paths.
    bool missing = true;
    EXPECT_EQ(value("198.51.100.1", &missing), 30);
    EXPECT_FALSE(missing);

    cfg_ipl_clear();
    EXPECT_STREQ(cfg_get_json(cfg_ipl), "{}");
    for (const char *k : {"198.51.100.1", "198.51.100.1_last", "198.51.100.2"}) {
        missing = false;
        EXPECT_EQ(value(k, &missing), 0) << k;
        EXPECT_TRUE(missing) << k;
    }
    // Counting starts again from nothing; a second clear of an empty cache is harmless.
    EXPECT_EQ(cfg_ipl_add("198.51.100.1", 10), 10);
    cfg_ipl_clear();
    cfg_ipl_clear();
    EXPECT_EQ(cfg_ipl_add("198.51.100.1", 10), 10);
}

// Clears while four tasks count and read: every value read is a whole count, and with
// no clear running no count is lost.
TEST_F(RxUtilIpl, ClearsRaceNoReaderOrCounter) {
    const int threads = 4, adds = 2000;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int k = 0; k < threads; k++)
        th.emplace_back([&, k] {
            std::string own = "203.0.113." + std::to_string(k + 1);
            while (!go) {}
            for (int i = 0; i < adds; i++) {
                int n = cfg_ipl_add("203.0.113.100", 10);
                if (n <= 0 || n % 10 || n > 10 * threads * adds) bad++;
                cfg_ipl_add(own.c_str(), 1);
                bool missing = false;
                int v = value(own.c_str(), &missing);
                if (!missing && (v <= 0 || v > adds)) bad++;
            }
        });
    std::thread clearer([&] {
        while (!go) {}
        int clears = 0;
        while (!stop || clears < 50) {
            cfg_ipl_clear();
            clears++;
            std::this_thread::yield();
        }
    });
    go = true;
    for (auto &t : th) t.join();
    stop = true;
    clearer.join();
    EXPECT_EQ(bad, 0);

    cfg_ipl_clear();
    th.clear();
    for (int k = 0; k < threads; k++)
        th.emplace_back([&] {
            for (int i = 0; i < adds; i++) cfg_ipl_add("203.0.113.100", 10);
        });
    for (auto &t : th) t.join();
    bool missing = true;
    EXPECT_EQ(value("203.0.113.100", &missing), 10 * threads * adds);
}

}  // namespace
