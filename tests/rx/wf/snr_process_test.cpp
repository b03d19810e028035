// The SNR measurement task of the real server: 20 s after the start, or at once when the
// admin page asks for a measurement, it opens its loop-back waterfall connection, measures
// the six bands of the simulated air and closes it again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

class RxSnrProcess : public testutil::ServerTest {
  protected:
    RxSnrProcess() : ServerTest("snr") {}
};

TEST_F(RxSnrProcess, FirstMeasurementOverTheLoopBackWaterfall) {
    // Carriers high above the noise in the HF bands; nothing below 1.8 MHz.
    write("/sim/scene.json", R"({"noise_dbm": -125, "signals": [
      {"kind": "carrier", "freq_khz": 5000, "dbm": -40}, {"kind": "carrier", "freq_khz": 12000, "dbm": -40},
      {"kind": "carrier", "freq_khz": 25000, "dbm": -40}]})");
    admin_set("{\"admin_password\": \"snr-pass-3\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(testutil::snr_measure_now(port, "snr-pass-3"));
    ASSERT_TRUE(server->wait_output("SNR_calc-5: [", 45000)) << server->output();
    const std::string &log = server->output();
    for (int b = 0; b <= 5; b++) {
        std::string key = "SNR_calc-" + std::to_string(b) + ": [";
        size_t p = log.find(key);
        ASSERT_NE(p, std::string::npos) << key << log;
        int mn, mx, p50, p95, snr, r1, r2;
        ASSERT_EQ(sscanf(log.c_str() + p + key.size(), "%d,%d] noise(50%%)=%d signal(95%%)=%d snr=%d range=%d|%d", &mn,
                         &mx, &p50, &p95, &snr, &r1, &r2),
                  7)
            << log.substr(p, 120);
        EXPECT_LE(mn, p50);
        EXPECT_LE(p50, p95);
        EXPECT_LE(p95, mx);
        EXPECT_EQ(snr, p95 - p50);
        EXPECT_EQ(r1, p95 - mn);
        EXPECT_EQ(r2, mx - mn);
        EXPECT_LT(p50, -90) << b;   // the noise floor
        if (b != 2) {
            EXPECT_GT(mx, -70) << b;  // a carrier in the band
        }
    }
    EXPECT_EQ(log.find("SNR_meas: all channels busy"), std::string::npos);
    // Antenna connected, as assumed at the start: no wake-up line.
    EXPECT_EQ(log.find("ant_connected="), std::string::npos);
}

}  // namespace
