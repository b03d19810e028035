// Antenna switch: the deny matrix, switching with and without mixing, the GPIO byte on the
// simulated board, one announcement per change, thunderstorm grounding, and the receiver
// settings that only a listener who may switch can change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extensions/ant_switch/ant_switch.h"
#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/stats.h"
#include "tests/extensions/ext6_fixture.h"
#include "tests/init/cfg_fixture.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/sim/sim_fpga.h"
#include "tests/zynq/fpga_test_device.h"

namespace {

// Runs the switch against a simulated board, with configuration files under a temporary root and
// one made-up listener bound to the channel. The tests change three things: the rules in the
// configuration, the listener's privilege and the commands sent. They then read the reply frames
// and the GPIO byte.
class ExtensionsAntSwitchTest : public exttest::BoundChannel {
  protected:
    // The board has to exist before the scope installs it as the FPGA device, and both come before
    // ant_switch_reset(). The channel table and user count are globals shared with other tests, so
    // they are saved before being changed. The last frames() drops anything already queued, so the
    // first say() returns its own replies alone.
    void SetUp() override {
        BoundChannel::SetUp();
        for (cfg_t *c : {cfg, adm}) cfg_reset_for_test(c);
        sim = sim_fpga_create(adc_clock_nom);
        scope = std::make_unique<FpgaDeviceScope>(sim_fpga_device(sim));
        listener.magic = CONN_MAGIC;
        listener.valid = 1;
        saved_chan = rx_channels[ch];
        rx_channels[ch].enabled = 1;
        rx_channels[ch].conn = &listener;
        // With one user the denymultiuser rule does not bite, so the command tests depend on
        // denyswitching and the privilege.
        saved_users = stats_users;
        stats_users = 1;
        ant_switch_reset();
        frames();
    }
    // The scope refers to the simulator's device, so it is dropped before the simulator is
    // destroyed.
    void TearDown() override {
        rx_channels[ch] = saved_chan;
        stats_users = saved_users;
        scope.reset();
        sim_fpga_destroy(sim);
        for (cfg_t *c : {cfg, adm}) cfg_reset_for_test(c);
        BoundChannel::TearDown();
    }
    // Takes the inside of the "ant_switch" JSON object; an empty string gives an object with no
    // rules. The configurations are reset first, so a test can call this again to change rules
    // midway. The listener's privilege carries over.
    void rules(const std::string &ant_switch) {
        for (cfg_t *c : {cfg, adm}) cfg_reset_for_test(c);
        root.write("/root/config/sondrel.json", "{\"freq_offset\": 0, \"ant_switch\": {" + ant_switch + "}}");
        root.write("/root/config/admin.json", "{}");
        root.write("/media/mmcblk0p1/config/.keep", "");
        ASSERT_EQ(cfg_init(cfg, 0), 1);
    }
    // Uses the numbering of ant_switch_deny's first argument: 1 is a local listener, 2 one
    // exempted by password, 0 neither. It leaves auth_admin alone, which is a separate right.
    void as(int privilege) {
        listener.is_local = privilege == 1;
        listener.tlimit_exempt_by_pwd = privilege == 2;
    }
    // Takes the string by value because the handler wants a writable buffer. An empty result means
    // the command was recognised but sent no reply.
    std::vector<std::string> say(std::string m) {
        EXPECT_TRUE(ant_switch_msgs(m.data(), ch)) << m;
        return frames();
    }
    // Antenna n is bit n-1, so antenna 5 reads as 0x10; the mask drops the GPIO bits that are not
    // antenna outputs.
    u32 gpio() { return sim_fpga_state(sim).gpio & FPGA_GPIO_ANT_MASK; }
    testutil::TempRoot root;
    SimFpga *sim = nullptr;
    std::unique_ptr<FpgaDeviceScope> scope;
    conn_t listener{};
    rx_chan_t saved_chan{};
    int saved_users = 0;
};

// The result is 0 for allowed, 1 for refused by denyswitching and 2 for refused because of other
// users. When both rules are set, denyswitching decides first: at level 2 with three users,
// privilege 0 gets 1, while privilege 2 passes that rule and gets 2.
TEST_F(ExtensionsAntSwitchTest, DenyMatrix) {
    struct {
        const char *rules;
        int users;
        int deny[3];  // privilege 0, 1, 2
    } cases[] = {
        {"", 5, {0, 0, 0}},
        {"\"denyswitching\": 0", 1, {0, 0, 0}},
        {"\"denyswitching\": 1", 1, {1, 0, 1}},
        {"\"denyswitching\": 2", 1, {1, 0, 0}},
        {"\"denymultiuser\": 1", 1, {0, 0, 0}},
        {"\"denymultiuser\": 1", 2, {2, 0, 2}},
        {"\"denymultiuser\": 0", 2, {0, 0, 0}},
        {"\"denyswitching\": 2, \"denymultiuser\": 1", 3, {1, 0, 2}},
        {"\"denyswitching\": 1, \"denymultiuser\": 1", 3, {1, 0, 1}},
    };
    for (auto &c : cases) {
        rules(c.rules);
        for (int p = 0; p < 3; p++) EXPECT_EQ(ant_switch_deny(p, c.users), c.deny[p]) << c.rules << " users " << c.users << " priv " << p;
    }
}

TEST_F(ExtensionsAntSwitchTest, MixingTogglesAndGpioByte) {
    rules("");
    as(0);
    EXPECT_EQ(say("SET Antenna=2"), std::vector<std::string>{"EXT AntennaDenySwitching=0"});
    EXPECT_EQ(gpio(), 0x02u);
    say("SET Antenna=5");
    EXPECT_EQ(gpio(), 0x12u);
    say("SET Antenna=2");  // a second time: out of the mix again
    EXPECT_EQ(gpio(), 0x10u);
    // The reply reports the right to switch, not success: antenna 7 is outside the six outputs, so
    // the mask stays at 0x10.
    EXPECT_EQ(say("SET Antenna=7"), std::vector<std::string>{"EXT AntennaDenySwitching=0"});
    EXPECT_EQ(gpio(), 0x10u);
    say("SET Antenna=0");
    EXPECT_EQ(gpio(), 0u);
    rules("\"denymixing\": 1");
    say("SET Antenna=1");
    // Without mixing the new antenna replaces the old one: 0x04, where mixing would give 0x05.
    say("SET Antenna=3");
    EXPECT_EQ(gpio(), 0x04u);
    EXPECT_EQ(ant_switch_selected(), 0x04);
}

TEST_F(ExtensionsAntSwitchTest, RefusedListenerChangesNothing) {
    rules("\"denyswitching\": 1");
    as(2);
    say("SET Antenna=3");
    EXPECT_EQ(say("SET Antenna=4"), std::vector<std::string>{"EXT AntennaDenySwitching=1"});
    EXPECT_EQ(gpio(), 0u);
    rules("\"denyswitching\": 2");
    // The same listener passes at level 2. Mixing is on here, so a leftover from the refused
    // antenna 3 would show as 0x0c instead of 0x08.
    EXPECT_EQ(say("SET Antenna=4"), std::vector<std::string>{"EXT AntennaDenySwitching=0"});
    EXPECT_EQ(gpio(), 0x08u);
}

TEST_F(ExtensionsAntSwitchTest, StatusAndOneAnnouncementPerChange) {
    rules("\"denymixing\": 0");
    as(1);
    int seq0 = notify_seq;
    std::vector<std::string> want = {"EXT Antenna=0", "EXT AntennaDenySwitching=0", "EXT AntennaDenyMixing=0",
                                     "EXT Thunderstorm=0"};
    EXPECT_EQ(say("GET Antenna"), want);
    say("SET Antenna=1");
    say("SET Antenna=6");
    want[0] = "EXT Antenna=1,6";
    EXPECT_EQ(say("GET Antenna"), want);
    EXPECT_EQ(std::string(notify_msg), "Selected antennas are now: 1,6");
    EXPECT_EQ(notify_chan, ch);
    // Taken after the change to 1,6 has been announced, so the later comparisons count from there.
    int seq1 = notify_seq;
    EXPECT_EQ(say("GET Antenna"), want);
    EXPECT_EQ(notify_seq, seq1);  // no change, no announcement
    say("SET Antenna=0");
    say("GET Antenna");
    EXPECT_EQ(std::string(notify_msg), "All antennas now grounded.");
    // The SET and the GET after it together add exactly one announcement.
    EXPECT_EQ(notify_seq, seq1 + 1);
    (void) seq0;
}

// The status frames come first and still say Antenna=0; the grounding follows as a separate "g"
// frame.
TEST_F(ExtensionsAntSwitchTest, ThunderstormGrounds) {
    rules("\"thunderstorm\": 1, \"denymixing\": 1");
    as(0);
    auto f = say("GET Antenna");
    std::vector<std::string> want = {"EXT Antenna=0", "EXT AntennaDenySwitching=0", "EXT AntennaDenyMixing=1",
                                     "EXT Thunderstorm=1", "EXT Antenna=g"};
    EXPECT_EQ(f, want);
    EXPECT_EQ(gpio(), 0u);
}

TEST_F(ExtensionsAntSwitchTest, ReceiverSettingsNeedTheSwitchingRight) {
    rules("\"denyswitching\": 2");
    as(0);
    // Known starting values, so that a refused command which still took effect would show.
    rx_high_side = false;
    rx_high_side_configured = false;
    double before = freq_offset;
    EXPECT_EQ(say("SET freq_offset=100000"), std::vector<std::string>{"EXT AntennaDenySwitching=1"});
    EXPECT_EQ(say("SET high_side=1"), std::vector<std::string>{"EXT AntennaDenySwitching=1"});
    EXPECT_EQ(freq_offset, before);
    EXPECT_FALSE(rx_high_side);
    EXPECT_FALSE(rx_high_side_configured);
    // A listener who may switch antennas may not set them either (before, anyone could,
    // saved for every listener after a restart); an administrator may.
    as(2);
    EXPECT_EQ(say("SET freq_offset=100000"), std::vector<std::string>{"EXT AntennaDenySwitching=1"});
    EXPECT_EQ(say("SET high_side=1"), std::vector<std::string>{"EXT AntennaDenySwitching=1"});
    EXPECT_EQ(freq_offset, before);
    EXPECT_FALSE(rx_high_side);
    listener.auth_admin = 1;
    // An accepted setting sends no frame, whereas a refusal answers with AntennaDenySwitching=1.
    EXPECT_TRUE(say("SET freq_offset=100000").empty());
    EXPECT_TRUE(say("SET high_side=1").empty());
    EXPECT_EQ(freq_offset, 100000);
    EXPECT_TRUE(rx_high_side);
    EXPECT_TRUE(rx_high_side_configured);
    EXPECT_NE(root.read("/root/config/sondrel.json").find("100000"), std::string::npos);
    say("SET freq_offset=0");
    listener.auth_admin = 0;
    // Called directly because say() expects the command to be recognised. The temporary string
    // lives until the end of the full expression, so the pointer stays valid during the call.
    EXPECT_FALSE(ant_switch_msgs((char *) std::string("SET other").data(), ch));
    // The administrator may let listeners who may switch set them too.
    rules("\"denyswitching\": 2, \"allow_receiver_settings\": 1");
    as(2);
    EXPECT_TRUE(say("SET freq_offset=100").empty());
    EXPECT_EQ(freq_offset, 100);
    as(0);
    // The new rule does not replace the switching right: privilege 0 is still refused at level 2,
    // and the offset has to be put back as privilege 2.
    EXPECT_EQ(say("SET freq_offset=200"), std::vector<std::string>{"EXT AntennaDenySwitching=1"});
    as(2);
    say("SET freq_offset=0");
}

// The numeric commands at a listener's extremes, by an administrator: the antenna stays
// within the switch's outputs, the offset within 0 to 100 GHz (before, INT_MIN was saved
// for every listener), the high side a flag.
TEST_F(ExtensionsAntSwitchTest, ExtremeArgumentsStayInRange) {
    rules("");
    as(1);
    listener.auth_admin = 1;
    const char *values[] = {"-2147483648", "2147483647", "nan", "inf", "-inf", "-5", "", "1e30", "0"};
    for (const char *form : {"SET Antenna=%s", "SET freq_offset=%s", "SET high_side=%s"})
        for (const char *v : values) {
            char cmd[64];
            snprintf(cmd, sizeof cmd, form, v);
            SCOPED_TRACE(cmd);
            // The handler's return value is not checked here, since the test is about the state
            // left behind.
            ant_switch_msgs((char *) std::string(cmd).data(), ch);
            frames();
            EXPECT_LE(gpio(), (1u << 6) - 1);
            EXPECT_GE(freq_offset, 0);
            // The offset is in kHz, so 1e8 is 100 GHz.
            EXPECT_LE(freq_offset, 1e8);
        }
    EXPECT_EQ(root.read("/root/config/sondrel.json").find("-2147483648"), std::string::npos);
    say("SET freq_offset=0");
}

// With no antenna rules loaded the switch reports six channels, and "ready" comes before the
// details.
TEST_F(ExtensionsAntSwitchTest, InitReplies) {
    std::vector<std::string> want = {"EXT ready", "EXT backend_ver=2.1", "EXT channels=6"};
    EXPECT_EQ(say("SET ext_server_init"), want);
}

}  // namespace
