// CW skimmer glue: the page's commands, which it takes, which it leaves to others, and what
// the browser is sent for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/CW_skimmer/cws.h"
#include "rx/ext/ext.h"
#include "tests/extensions/ext6_fixture.h"

namespace {

class ExtensionsCwsTest : public exttest::BoundChannel {
  protected:
    void TearDown() override {
        cw_skimmer_close(ch);
        BoundChannel::TearDown();
    }
};

TEST_F(ExtensionsCwsTest, CommandsAndReplies) {
    const struct {
        const char *cmd;
        bool taken;
        std::vector<std::string> sent;
    } cases[] = {
        {"SET ext_server_init", true, {"EXT ready"}},
        {"SET cws_start", true, {}},
        {"SET cws_params=2,1", true, {}},
        {"SET cws_params=7,0", true, {}},  // not a mode: the first
        {"SET cws_params=1", false, {}},   // both values or nothing
        {"SET cws_test=1", true, {"EXT test_none=CW.test.au"}},
        {"SET cws_test=0", true, {}},
        {"SET cws_test=x", false, {}},
        {"SET cws_stop", true, {}},
        {"SET cws_startx", false, {}},
        {"SET cw_start=1", false, {}},
        {"SET ext_server_init", true, {"EXT ready"}},
    };
    for (const auto &c : cases) {
        std::string m = c.cmd;
        EXPECT_EQ(cw_skimmer_msgs(m.data(), ch), c.taken) << c.cmd;
        EXPECT_EQ(frames(), c.sent) << c.cmd;
    }
    // The start made the channel's audio task and the stop left it for the close.
    EXPECT_NE(ext_chans[ch].audio_task.load(), 0);
    for (int bad : {-1, N_CHANS_MAX}) {
        std::string m = "SET ext_server_init";
        EXPECT_FALSE(cw_skimmer_msgs(m.data(), bad)) << bad;
    }
}

}  // namespace
