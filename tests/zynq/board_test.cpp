// Board set-up and the board utilities, on a private simulated board root.
#include <fstream>
#include <thread>

#include "init/globals.h"
#include "support/board.h"
#include "support/runner.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/board.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/si5351.h"
#include "zynq/sim/si5351_sim.h"

namespace {
struct ZynqBoard : testing::Test {
    testutil::TempRoot root;
    TestFpgaDevice dev;
    // Also called by hand for each case in BitstreamFollowsTheClock, so it must be repeatable and
    // put back every setting a test changes. The two bitstreams differ in content so that a test
    // can tell which one was loaded.
    void SetUp() override {
        root.write("/media/mmcblk0p1/sondrel_hf.bit", "HF-BITSTREAM\n");
        root.write("/media/mmcblk0p1/sondrel_vhf.bit", "VHF-BITSTREAM\n");
        root.write("/dev/.keep", "");
        root.write("/sim/.keep", "");
        si5351_sim_reset(true);
        clk.ref_clk = 24576000;
        clk.ext_ADC_freq = 0;
        clk.ext_ADC_clk = false;
        server_flags.airband = false;
        server_flags.ext_clk = false;
        adc_clock_nom = 122880000.0;
        // Without this, board_hw_init would find the set-up already done and change nothing.
        board_hw_forget();
        fpga_dev_install(&dev);
    }
    // dev is a member of the fixture, so the installed pointer has to be cleared before the
    // fixture is destroyed.
    void TearDown() override {
        board_hw_forget();
        fpga_dev_install(nullptr);
        server_flags.airband = false;
        adc_clock_nom = 122880000.0;
    }
    // Reads the whole log again on each call, one command per line, oldest first; a log that
    // cannot be opened gives an empty list.
    std::vector<std::string> sim_commands() {
        std::vector<std::string> lines;
        std::ifstream f(runner_sim_log_path());
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }
};
}  // namespace

TEST_F(ZynqBoard, SetUpOrderAndSecondCallChangesNothing) {
    size_t writes_at_open = 0;
    std::string bit_at_open;
    u64 clk0_at_open = 0;
    // Runs at the moment the device is opened and records what was done by then; after
    // board_hw_init returns, the order could no longer be seen.
    dev.on_open = [&] {
        writes_at_open = si5351_sim_writes().size();
        bit_at_open = root.read("/dev/xdevcfg");
        clk0_at_open = board_si5351()->clk_freq[0];
    };
    board_hw_init();

    // Synthesiser first (output 0 at the ADC clock, strongest drive), then the bitstream,
    // then the device and its commands.
    EXPECT_GT(writes_at_open, 0u);
    // Synthesiser frequencies are in hundredths of a hertz: 122880000 Hz * 100 = 12288000000.
    EXPECT_EQ(clk0_at_open, 12288000000ull);
    // Register 16 controls output 0, and its low two bits select the drive strength.
    EXPECT_EQ(si5351_sim_reg(16) & 3, 3);
    EXPECT_EQ(bit_at_open, "HF-BITSTREAM\n");
    EXPECT_EQ(dev.opens, 1);
    std::vector<unsigned long> want = {FPGA_SET_CLOCK, FPGA_SET_VGA_MODE, FPGA_SET_ATTN, FPGA_GET_SIGNATURE};
    // Comparing the whole list also catches an extra, repeated or reordered request.
    EXPECT_EQ(dev.requests(), want);
    EXPECT_EQ(dev.calls[0].arg, 1u);  // internal clock
    EXPECT_EQ(dev.calls[1].arg, 0u);  // not airband
    EXPECT_EQ(dev.calls[2].arg, 0u);  // no attenuation
    EXPECT_EQ(board_si5351()->clk_freq[2], 0u);

    // The pool follows the signature's waterfall count (0x0208: two).
    int a = fpga_wf_chan_alloc(1), b = fpga_wf_chan_alloc(2);
    EXPECT_NE(a, b);
    fpga_wf_chan_free(a, 1);
    fpga_wf_chan_free(b, 2);

    size_t writes = si5351_sim_writes().size();
    // With the file gone, a second bitstream load would show up by creating it again.
    unlink(root.path("/dev/xdevcfg").c_str());
    board_hw_init();
    EXPECT_EQ(si5351_sim_writes().size(), writes);
    EXPECT_EQ(dev.requests().size(), want.size());
    EXPECT_EQ(dev.opens, 1);
    EXPECT_FALSE(root.exists("/dev/xdevcfg"));
}

// The third case has airband off yet expects VHF, so the clock alone can select that bitstream.
TEST_F(ZynqBoard, BitstreamFollowsTheClock) {
    struct Case {
        bool airband;
        double clock;
        const char *bit;
    } cases[] = {{false, 122880000.0, "HF"}, {true, 100761600.0, "VHF"}, {false, 61440000.0, "VHF"}};
    for (const Case &c : cases) {
        SetUp();
        server_flags.airband = c.airband;
        adc_clock_nom = c.clock;
        board_hw_init();
        EXPECT_EQ(root.read("/dev/xdevcfg"), std::string(c.bit) + "-BITSTREAM\n") << c.clock;
        // Adding 0.5 rounds to the nearest hundredth of a hertz before the cast cuts off the
        // fraction, e.g. 100761600.0 gives 10076160000.
        EXPECT_EQ(board_si5351()->clk_freq[0], (u64) (c.clock * 100 + 0.5));
        EXPECT_EQ(dev.calls[1].arg, c.airband ? 1u : 0u);
        // dev lives through all the cases, so without this calls[1] would still be the first
        // case's request.
        dev.calls.clear();
    }
}

TEST_F(ZynqBoard, ExternalClockOutputAndClockSource) {
    clk.ext_ADC_freq = 10000000;
    server_flags.ext_clk = true;
    board_hw_init();
    // 10000000 Hz in hundredths of a hertz; with ext_ADC_freq at 0 this output stays at 0, as the
    // set-up order test checks.
    EXPECT_EQ(board_si5351()->clk_freq[2], 1000000000ull);
    EXPECT_EQ(board_si5351()->pll_assignment[2], SI5351_PLLA);
    EXPECT_EQ(si5351_sim_reg(18) & 3, 3);
    EXPECT_EQ(dev.calls[0].arg, 0u);
}

// Each statement needs a fresh start: the last one reaches the signature request only if the
// bitstream deleted by the first is there again.
TEST_F(ZynqBoard, FatalSetUpFailures) {
    EXPECT_FATAL(
        {
            unlink(root.path("/media/mmcblk0p1/sondrel_hf.bit").c_str());
            board_hw_init();
        },
        "Fail to load bitstram file");
    EXPECT_FATAL(
        {
            si5351_sim_reset(false);
            board_hw_init();
        },
        "i2c si5351 is not found");
    EXPECT_FATAL(
        {
            dev.answer = [](const FpgaCall &c, uintptr_t, void *) {
                errno = c.req == FPGA_GET_SIGNATURE ? EIO : 0;
                return c.req == FPGA_GET_SIGNATURE ? -1 : 0;
            };
            board_hw_init();
        },
        "Get FPGA Signature failed");
}

// The count goes 1, 2, 1, 0, and only the steps from 0 to 1 and from 1 to 0 remount. The last call
// finds it at 0 and must neither log a command nor make it negative.
TEST_F(ZynqBoard, SdCardRemountsOnceForOverlappingWriters) {
    sd_card_rw(true);
    sd_card_rw(true);
    sd_card_rw(false);
    EXPECT_EQ(sim_commands().size(), 1u);
    sd_card_rw(false);
    sd_card_rw(false);  // unbalanced: ignored
    std::string part = root.path("/media/mmcblk0p1");
    std::vector<std::string> want = {"mount -o rw,remount " + part, "mount -o ro,remount " + part};
    EXPECT_EQ(sim_commands(), want);
    EXPECT_EQ(sd_card_users(), 0);
}

TEST_F(ZynqBoard, SdCardRemountsStayInStepWithTheCount) {
    // Many writers at once: the remounts must alternate rw, ro, ... and end read-only.
    std::vector<std::thread> ts;
    // 8 threads make 320 rw/ro pairs. How many remounts result depends on the overlap, from 2 when
    // the count never returns to 0 in between up to 640, so the checks below look at order and
    // parity and not at a fixed number.
    for (int t = 0; t < 8; t++)
        ts.emplace_back([] {
            for (int i = 0; i < 40; i++) {
                sd_card_rw(true);
                sd_card_rw(false);
            }
        });
    for (auto &t : ts) t.join();
    auto cmds = sim_commands();
    ASSERT_FALSE(cmds.empty());
    // Even positions must be rw and odd ones ro; two alike in a row would mean a remount ran out
    // of step with the count.
    for (size_t i = 0; i < cmds.size(); i++)
        EXPECT_NE(cmds[i].find(i % 2 ? "ro,remount" : "rw,remount"), std::string::npos) << i;
    EXPECT_EQ(cmds.size() % 2, 0u);
    EXPECT_EQ(sd_card_users(), 0);
}

TEST_F(ZynqBoard, EnvironmentReads) {
    // A missing, empty or non-numeric value gives -1 for the serial number and 24576000 for the
    // reference clock, the figure SetUp puts in clk.ref_clk.
    struct Case {
        const char *env;  // null: no /sim/fw_env file
        int serial, refclock;
    } cases[] = {
        {"serial=1234\nrefclock=25000000\n", 1234, 25000000},
        {"refclock=10000000\n", -1, 10000000},
        {"serial=abc\nrefclock=\n", -1, 24576000},
        {nullptr, -1, 24576000},  // the runner's answer: status 0, no output
    };
    for (const Case &c : cases) {
        // Removes the previous case's file, so that the null case really runs without one; on the
        // first pass there is nothing to delete and the error is ignored.
        unlink(root.path("/sim/fw_env").c_str());
        if (c.env) root.write("/sim/fw_env", c.env);
        EXPECT_EQ(serial_number_from_env(), c.serial) << (c.env ? c.env : "none");
        EXPECT_EQ(refclock_from_env(), c.refclock) << (c.env ? c.env : "none");
    }
    std::vector<std::string> cmds = sim_commands();
    ASSERT_FALSE(cmds.empty());
    // The commands are logged even when /sim/fw_env supplies the answer, as it does in the first
    // case.
    EXPECT_EQ(cmds[0], "fw_printenv serial --noheader");
    EXPECT_EQ(cmds[1], "fw_printenv refclock --noheader");

    // Without a /sim/fw_env the runner's recorded answer is used.
    root.write("/sim/answers/fw_printenv", "0\n4321\n");
    // The last case left no /sim/fw_env. The first line of the answer file is the exit status and
    // the rest is the output, so this one means status 0 and 4321.
    EXPECT_EQ(serial_number_from_env(), 4321);
    root.write("/sim/answers/fw_printenv", "1\n");
    EXPECT_EQ(serial_number_from_env(), -1);
}

TEST_F(ZynqBoard, RebootRunsTheCommandAndExits) {
    // The death-test child runs the test afresh with its own temporary root, so both
    // sides agree on a root named after the parent process.
    auto shared_root = [](pid_t parent) { return testutil::run_tmp_dir() + "/reboot-" + std::to_string(parent); };
    // The parent names the directory by getpid and the child by getppid, which gives both the same
    // path.
    std::string dir = shared_root(getpid());
    testutil::run("mkdir -p '" + dir + "/sim'");
    // Both functions have to end the process themselves with status 0; if fn returned, the death
    // test would fail. The two children append to one log, so the order here is the order expected
    // below.
    for (auto fn : {sys_reboot, sys_poweroff}) {
        EXPECT_EXIT(
            {
                board_set_root(shared_root(getppid()).c_str(), true);
                fn();
            },
            testing::ExitedWithCode(0), "");
    }
    std::ifstream f(dir + "/sim/commands.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"reboot", "poweroff"}));
    testutil::run("rm -rf '" + dir + "'");
}
