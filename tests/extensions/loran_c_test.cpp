// Loran-C through its glue: readiness and bin size, refused commands, the hook and frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/Loran_C/loran_c.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "tests/extensions/ext6_fixture.h"

namespace {

// Sends text commands to the Loran-C extension, feeds sample blocks straight into its receive hook
// and reads the frames that come out. A start installs the hook in the channel's first iq_func
// slot and a stop clears it; trace frames appear only once a valid GRI has been set.
class ExtensionsLoranCTest : public exttest::BoundChannel {
  protected:
    bool say(std::string m) { return loran_c_msgs(m.data(), ch); }
};

TEST_F(ExtensionsLoranCTest, StartFramesAndStop) {
    ASSERT_TRUE(say("SET ext_server_init"));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].rfind("EXT ms_per_bin=", 0), 0u);
    EXPECT_NE(f[0].find(" ready"), std::string::npos);
    ASSERT_TRUE(say("SET gri0=5000"));
    ASSERT_TRUE(say("SET avg_param0=5"));
    ASSERT_TRUE(say("SET start"));
    EXPECT_EQ(ext_chans[ch].iq_func[0].load(), &loran_c_receive_iq);
    std::vector<TYPECPX> iq(512, TYPECPX{1, 0});
    // 60 x 512 = 30720 samples, 2.56 s at 12 kHz, enough for frames that come about once a second.
    for (int b = 0; b < 60; b++) loran_c_receive_iq(ch, 0, 512, iq.data(), 0);
    auto dat = with_prefix(frames(), "DAT ");
    ASSERT_GE(dat.size(), 1u);
    EXPECT_EQ((u1_t) dat[0][4], 1);  // changed
    EXPECT_EQ((u1_t) dat[0][5], 0);  // trace 0
    // GRI 5000 is 50 ms, 600 samples at 12 kHz; the bins follow the four-byte tag, the changed
    // flag and the trace number.
    EXPECT_GT(dat[0].size(), 5u + 500);
    ASSERT_TRUE(say("SET stop"));
    EXPECT_EQ(ext_chans[ch].iq_func[0].load(), nullptr);
}

TEST_F(ExtensionsLoranCTest, RefusedCommandsAreTakenAndChangeNothing) {
    ASSERT_TRUE(say("SET ext_server_init"));
    // True says only that the command's form was recognised, not that its value was taken.
    for (const char *m : {"SET gri0=0", "SET gri1=-5", "SET gri2=9960", "SET gri12=9960", "SET offset0=3",
                          "SET gain5=3", "SET avg_algo0=7", "SET avg_param0=nan", "SET avg_param1=-1",
                          "SET gri0=x", "SET gri0=99999999999"})
        EXPECT_TRUE(say(m)) << m;
    EXPECT_FALSE(say("SET gri=9960"));
    EXPECT_FALSE(say("SET nothing"));
    ASSERT_TRUE(say("SET start"));
    std::vector<TYPECPX> iq(512, TYPECPX{1, 0});
    for (int b = 0; b < 60; b++) loran_c_receive_iq(ch, 0, 512, iq.data(), 0);
    // No trace has a GRI: nothing to send.
    EXPECT_TRUE(with_prefix(frames(), "DAT ").empty());
    say("SET stop");
}

}  // namespace
