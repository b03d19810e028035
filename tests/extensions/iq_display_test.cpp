// I/Q display through its glue: no record no command, the hook, frames and status, several
// forms in one text, the close.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "extensions/IQ_display/iq_display.h"
#include "rx/ext/ext.h"
#include "tests/extensions/ext6_fixture.h"

namespace {

class ExtensionsIqDisplayTest : public exttest::BoundChannel {
  protected:
    bool say(std::string m) { return iq_display_msgs(m.data(), ch); }
    void carrier(int blocks, double hz) {
        std::vector<TYPECPX> b(512);
        for (int k = 0; k < blocks; k++) {
            for (int i = 0; i < 512; i++) {
                std::complex<double> v = std::polar(500.0, 2 * M_PI * hz * (k * 512 + i) / 12000.0);
                b[i] = TYPECPX{(float) v.real(), (float) v.imag()};
            }
            iq_display_receive_iq(ch, 0, 512, b.data(), 0);
        }
    }
};

TEST_F(ExtensionsIqDisplayTest, CommandsNeedTheRecordThenFramesAndStatus) {
    iq_display_close(ch);
    EXPECT_FALSE(say("SET run=1"));
    ASSERT_TRUE(say("SET ext_server_init"));
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT ready"});
    ASSERT_TRUE(say("SET points=256"));
    ASSERT_TRUE(say("SET draw=1"));
    ASSERT_TRUE(say("SET run=1"));
    EXPECT_EQ(ext_chans[ch].iq_func[0].load(), &iq_display_receive_iq);
    carrier(48, 3.2);  // about 2 s
    auto f = frames();
    auto dat = with_prefix(f, "DAT ");
    auto st = with_prefix(f, "EXT cmaI=");
    EXPECT_EQ(dat.size(), 48u * 2);
    ASSERT_FALSE(dat.empty());
    EXPECT_EQ(dat[0].size(), 5u + 512);
    EXPECT_EQ((u1_t) dat[0][4], 2);
    ASSERT_GE(st.size(), 7u);
    double cI, cQ, df, ph, clk;
    ASSERT_EQ(sscanf(st.back().c_str(), "EXT cmaI=%le cmaQ=%le df=%le phase=%lf adc_clock=%lf", &cI, &cQ, &df, &ph, &clk), 5)
        << st.back();
    EXPECT_NEAR(df, 3.2, 0.05);
    EXPECT_GT(clk, 1e6);
    ASSERT_TRUE(say("SET draw=5"));
    carrier(12, 3.2);
    f = frames();
    EXPECT_TRUE(with_prefix(f, "DAT ").empty());
    EXPECT_FALSE(with_prefix(f, "EXT cmaI=").empty());
    ASSERT_TRUE(say("SET pll_bandwidth=nan"));
    ASSERT_TRUE(say("SET run=0"));
    EXPECT_EQ(ext_chans[ch].iq_func[0].load(), nullptr);
    EXPECT_FALSE(say("SET unknown"));
    iq_display_close(ch);
    // A batch that began before the close still calls the hook: it finds the record and sends nothing.
    carrier(8, 3.2);
    EXPECT_TRUE(frames().empty());
    EXPECT_FALSE(say("SET draw=0"));
}

// Every numeric command at the extremes a listener can send, then a second of a carrier:
// the status stays a number, a second brings at most 50 frames, and the audio task's
// hook returns (before, "SET pll_mode=0 arg=-2147483648" spun it for ever in the power,
// a huge loop bandwidth made the status NaN, "SET points=-5" sent 12,000 frames a second).
TEST_F(ExtensionsIqDisplayTest, ExtremeArgumentsKeepStatusAndFrameRateBounded) {
    const char *forms[] = {"SET gain=%s", "SET points=%s", "SET pll_mode=0 arg=%s", "SET pll_mode=1 arg=%s",
                           "SET pll_mode=2 arg=%s", "SET pll_bandwidth=%s", "SET draw=%s", "SET display_mode=%s"};
    const char *values[] = {"-2147483648", "2147483647", "nan", "inf", "-inf", "-5", "", "1e30", "0"};
    for (const char *form : forms)
        for (const char *v : values) {
            char cmd[96];
            snprintf(cmd, sizeof cmd, form, v);
            SCOPED_TRACE(cmd);
            iq_display_close(ch);
            ASSERT_TRUE(say("SET ext_server_init"));
            ASSERT_TRUE(say("SET draw=1"));
            ASSERT_TRUE(say("SET run=1"));
            say(cmd);
            frames();
            carrier(24, 3.2);  // about a second
            auto f = frames();
            EXPECT_LE(with_prefix(f, "DAT ").size(), 52u);  // 50 a second over 1.024 s, and the first
            for (const std::string &st : with_prefix(f, "EXT cmaI=")) {
                double x[5];
                ASSERT_EQ(sscanf(st.c_str(), "EXT cmaI=%le cmaQ=%le df=%le phase=%lf adc_clock=%lf", &x[0], &x[1],
                                 &x[2], &x[3], &x[4]),
                          5)
                    << st;
                for (double d : x) EXPECT_TRUE(std::isfinite(d)) << st;
            }
        }
}

}  // namespace
