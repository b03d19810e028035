// Time-code extension through its glue: every command logged, the byte stream a block at a
// time with the draw byte, the status, a missing test recording, the close.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "rx/ext/ext.h"
#include "extensions/timecode/timecode.h"
#include "tests/extensions/ext6_fixture.h"
#include "tests/test_util.h"

namespace {

class ExtensionsTimecodeTest : public exttest::BoundChannel {
  protected:
    bool say(std::string m) { return timecode_msgs(m.data(), ch); }
    void carrier(int blocks, double hz) {
        std::vector<TYPECPX> b(512);
        for (int k = 0; k < blocks; k++) {
            for (int i = 0; i < 512; i++) {
                std::complex<double> v = std::polar(500.0, 2 * M_PI * hz * (k * 512 + i) / 12000.0);
                b[i] = TYPECPX{(float) v.real(), (float) v.imag()};
            }
            timecode_receive_iq(ch, 0, 512, b.data(), 0);
        }
    }
};

TEST_F(ExtensionsTimecodeTest, StreamsBytesAndStatus) {
    testutil::TempRoot root;  // no test recording on this board
    timecode_close(ch);
    EXPECT_FALSE(say("SET run=1"));
    ASSERT_TRUE(say("SET ext_server_init"));
    EXPECT_EQ(frames(), std::vector<std::string>{"EXT ready"});
    ASSERT_TRUE(say("SET draw=3"));
    ASSERT_TRUE(say("SET pll_offset=1.5"));
    ASSERT_TRUE(say("SET test"));  // no file: the channel's own signal stays
    ASSERT_TRUE(say("SET run=1"));
    carrier(96, 4.0);
    auto f = frames();
    auto dat = with_prefix(f, "DAT ");
    auto st = with_prefix(f, "EXT df=");
    ASSERT_EQ(dat.size(), 96u);
    EXPECT_EQ(dat.back().size(), 5u + 512);
    EXPECT_EQ((u1_t) dat.back()[4], 3);
    EXPECT_NEAR((u1_t) dat.back()[5 + 100], 254, 1);
    ASSERT_GE(st.size(), 15u);
    double df = 0, ph = 0;
    ASSERT_EQ(sscanf(st.back().c_str(), "EXT df=%le phase=%lf", &df, &ph), 2);
    EXPECT_NEAR(df, 2.5, 0.05);
    ASSERT_TRUE(say("SET pll_offset=nan"));
    EXPECT_FALSE(say("SET bogus"));
    ASSERT_TRUE(say("SET run=0"));
    EXPECT_EQ(ext_chans[ch].iq_func[0].load(), nullptr);
    timecode_close(ch);
    carrier(2, 4.0);
    EXPECT_TRUE(frames().empty());
}

// The numeric commands at a listener's extremes, then a second of a carrier: the status
// stays a number and the hook returns (before, "SET pll_mode=0 arg=-2147483648" spun the
// audio task for ever; a huge bandwidth or offset made the status NaN).
TEST_F(ExtensionsTimecodeTest, ExtremeArgumentsKeepTheStatusANumber) {
    testutil::TempRoot root;
    const char *forms[] = {"SET gain=%s", "SET points=%s", "SET pll_mode=0 arg=%s", "SET pll_bandwidth=%s",
                           "SET pll_offset=%s", "SET draw=%s", "SET display_mode=%s"};
    const char *values[] = {"-2147483648", "2147483647", "nan", "inf", "-inf", "-5", "", "1e30", "3e38", "0"};
    for (const char *form : forms)
        for (const char *v : values) {
            char cmd[96];
            snprintf(cmd, sizeof cmd, form, v);
            SCOPED_TRACE(cmd);
            timecode_close(ch);
            ASSERT_TRUE(say("SET ext_server_init"));
            ASSERT_TRUE(say("SET run=1"));
            say(cmd);
            frames();
            carrier(24, 4.0);
            auto f = frames();
            EXPECT_LE(with_prefix(f, "DAT ").size(), 24u);
            for (const std::string &st : with_prefix(f, "EXT df=")) {
                double df = 0, ph = 0;
                ASSERT_EQ(sscanf(st.c_str(), "EXT df=%le phase=%lf", &df, &ph), 2) << st;
                EXPECT_TRUE(std::isfinite(df) && std::isfinite(ph)) << st;
            }
        }
}

}  // namespace
