// The RSID detector in the real server: a recorded burst on the simulated air, demodulated
// as USB by a listener's channel, is logged with its mode and audio frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "rx/snd/rsid.h"
#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// 16-bit mono WAV at 12 kHz: silence, the burst of `code` at 11025 Hz bin j, silence.
void write_burst_wav(const std::string &path, int code, int j) {
    const double fs = 12000;
    const size_t lead = (size_t) (0.7 * fs);
    std::vector<int16_t> a(lead, 0);
    u1_t sym[RSID_NSYM];
    rsid_encode(code, sym);
    double ph = 0;
    for (int k = 0; k < RSID_NSYM; k++) {
        double f = (j + 2 * sym[k]) * RSID_BIN_HZ;
        size_t end = lead + (size_t) llround((k + 1) * 1024.0 / RSID_RATE * fs);
        size_t n = end - a.size();
        for (size_t i = 0; i < n; i++, ph += 2 * M_PI * f / fs) a.push_back((int16_t) lrint(20000 * sin(ph)));
    }
    a.insert(a.end(), (size_t) (2.0 * fs), 0);
    auto le = [](std::ofstream &o, uint32_t v, int n) {
        for (int i = 0; i < n; i++) o.put((char) ((v >> (8 * i)) & 0xff));
    };
    std::ofstream o(path, std::ios::binary);
    uint32_t bytes = (uint32_t) (a.size() * 2);
    o << "RIFF";
    le(o, 36 + bytes, 4);
    o << "WAVEfmt ";
    le(o, 16, 4), le(o, 1, 2), le(o, 1, 2), le(o, 12000, 4), le(o, 24000, 4), le(o, 2, 2), le(o, 16, 2);
    o << "data";
    le(o, bytes, 4);
    o.write((const char *) a.data(), bytes);
}

// The detector runs while the administrator's debug switch is on; an administrator login
// without a password needs a client on the server's own subnet.
class RxRsidProcess : public testutil::ServerTest {
  protected:
    RxRsidProcess() : ServerTest("rsid") {}
};

TEST_F(RxRsidProcess, BurstOnTheAirIsReportedAtItsFrequency) {
    std::string ip = testutil::local_ipv4();
    if (ip.empty()) GTEST_SKIP() << "no global IPv4 address for a local administrator";
    write_burst_wav(root + "/sim/rsid.wav", 57, 200);  // MFSK16
    write("/sim/scene.json",
          R"({"noise_dbm": -130, "signals": [{"kind": "file", "freq_khz": 7100, "dbm": -60, "path": "rsid.wav", "mod": "usb"}]})");
    ASSERT_NO_FATAL_FAILURE(start({}, ip));
    int rc = -1;
    std::string out = testutil::run_python("rx/py/rsid_ws.py", host + " " + std::to_string(port) + " 7100 9", 60, &rc);
    EXPECT_EQ(rc, 0) << out;
    ASSERT_TRUE(server->wait_output("RSID: MFSK16 @ ", 3000)) << server->output();
    const std::string &log = server->output();
    // (j + 15 - 0.5) bins of 11025/2048 Hz; the simulated path may land it one bin over. The
    // resampler's spurs can make an earlier report of the same code elsewhere (a phantom),
    // so the report at the burst's frequency is looked for among them.
    const double want = (200 + 14.5) * RSID_BIN_HZ;
    double f = 0, best = 1e9;
    for (size_t at = log.find("RSID: MFSK16 @ "); at != std::string::npos; at = log.find("RSID: MFSK16 @ ", at + 1))
        if (sscanf(log.c_str() + at + 15, "%lf", &f) == 1 && std::fabs(f - want) < std::fabs(best - want)) best = f;
    EXPECT_NEAR(best, want, RSID_BIN_HZ + 0.05) << log;
    EXPECT_NE(log.find("RSID: init"), std::string::npos);
    EXPECT_EQ(log.find("RSID: RSID:"), std::string::npos) << "no other code found";
}

}  // namespace
