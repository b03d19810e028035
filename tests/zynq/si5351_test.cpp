// Si5351 driver on the simulated I2C bus. The register bytes are decoded back to
// frequencies with the AN619 formulas written out here, apart from the driver.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "tests/test_util.h"
#include "zynq/i2c.h"
#include "zynq/si5351.h"
#include "zynq/sim/si5351_sim.h"

namespace {

// AN619: a parameter block is P3[15:8] P3[7:0] x|P1[17:16] P1[15:8] P1[7:0]
// P3[19:16]|P2[19:16] P2[15:8] P2[7:0]; the divider a + b/c = (P1 + 512 + P2/P3) / 128.
struct block_t {
    unsigned p1, p2, p3, r_div, divby4;
};

block_t read_block(int base) {
    u8 r[8];
    for (int i = 0; i < 8; i++) r[i] = si5351_sim_reg((u8) (base + i));
    block_t b;
    b.p3 = ((unsigned) (r[5] >> 4) << 16) | ((unsigned) r[0] << 8) | r[1];
    b.p1 = ((unsigned) (r[2] & 3) << 16) | ((unsigned) r[3] << 8) | r[4];
    b.p2 = ((unsigned) (r[5] & 0x0f) << 16) | ((unsigned) r[6] << 8) | r[7];
    b.r_div = (r[2] >> 4) & 7;
    b.divby4 = ((r[2] >> 2) & 3) == 3;
    return b;
}

long double ratio(const block_t &b) { return ((long double) b.p1 + 512 + (long double) b.p2 / b.p3) / 128; }

// Frequency of a PLL (0 = A, 1 = B) from its registers and the true reference.
long double pll_hz(int pll, long double ref_hz) { return ref_hz * ratio(read_block(pll ? 34 : 26)); }

// Frequency at output n (0-5) from its control, multisynth and PLL registers.
long double output_hz(int n, long double ref_hz) {
    u8 ctrl = si5351_sim_reg((u8) (16 + n));
    int pll = (ctrl >> 5) & 1;
    block_t ms = read_block(42 + 8 * n);
    long double div = ms.divby4 ? 4.0L : ratio(ms);
    return pll_hz(pll, ref_hz) / div / (long double) (1u << ms.r_div);
}

bool output_running(int n) {
    return !(si5351_sim_reg(3) & (1 << n)) && !(si5351_sim_reg((u8) (16 + n)) & 0x80);
}

class ZynqSi5351 : public ::testing::Test {
  protected:
    testutil::TempRoot root{true};
    std::unique_ptr<LinuxInterface> iface;
    std::unique_ptr<Si5351> si;

    void SetUp() override { si5351_sim_reset(); }
    bool make(u32 ref = 24576000, s32 corr = 0) {
        iface = std::make_unique<LinuxInterface>(0, 0x60);
        si = std::make_unique<Si5351>(0x60, iface.get());
        return si->init(SI5351_CRYSTAL_LOAD_8PF, ref, corr);
    }
};

TEST_F(ZynqSi5351, InitRegisterSequence) {
    ASSERT_TRUE(make());
    // PLL A and B at 800 MHz from 24.576 MHz: a = 32, b = 552083, c = 1e6, so
    // P1 = 3654, P2 = 666624, P3 = 1000000 (worked by hand).
    const u8 pll800[8] = {0x42, 0x40, 0x00, 0x0e, 0x46, 0xfa, 0x2c, 0x00};
    std::vector<si5351_sim_write_t> want = {{183, 0x92}};
    for (int i = 0; i < 8; i++) want.push_back({(u8) (16 + i), 0x80});
    for (int i = 0; i < 8; i++) want.push_back({(u8) (16 + i), 0x0c});
    for (int i = 0; i < 8; i++) want.push_back({(u8) (26 + i), pll800[i]});
    for (int i = 0; i < 8; i++) want.push_back({(u8) (34 + i), pll800[i]});
    want.push_back({22, 0x2c});
    want.push_back({23, 0x2c});
    want.push_back({162, 0});
    want.push_back({163, 0});
    want.push_back({164, 0});
    want.push_back({177, 0x20});
    want.push_back({177, 0x80});
    want.push_back({3, 0xff});
    EXPECT_EQ(si5351_sim_writes(), want);
    EXPECT_EQ(si->plla_freq, 80000000000ULL);
    EXPECT_EQ(si->pll_assignment[6], SI5351_PLLB);
    for (int i = 0; i < 8; i++) EXPECT_EQ(si->clk_freq[i], 0u);
}

TEST_F(ZynqSi5351, ReferenceChoice) {
    struct {
        u32 ref, stored;
    } cases[] = {{0, 25000000}, {24576000, 24576000}, {10000000, 10000000},
                 {50000000, 25000000}, {80000000, 20000000}};
    for (auto &c : cases) {
        si5351_sim_reset();
        ASSERT_TRUE(make(c.ref));
        EXPECT_EQ(si->xtal_freq[0], c.stored) << c.ref;
    }
    // Above 100 MHz the previous value stays.
    si5351_sim_reset();
    ASSERT_TRUE(make(24576000));
    ASSERT_TRUE(si->init(0, 120000000, 0));
    EXPECT_EQ(si->xtal_freq[0], 24576000u);
}

TEST_F(ZynqSi5351, AbsentOrStuckDevice) {
    si5351_sim_reset(false);
    EXPECT_FALSE(make());
    // Still initialising for a few reads: waits, then carries on.
    si5351_sim_reset(true, 3);
    EXPECT_TRUE(make());
    // Never leaves initialising: the wait ends and init fails instead of hanging.
    si5351_sim_reset(true, -1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(make());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // About a second of waiting; the bound only tells a wait that ends from a hang.
    EXPECT_LT(ms, 30000);
    EXPECT_TRUE(si5351_sim_writes().empty());
}

struct clock_case_t {
    const char *name;
    u64 pre_hz;   // set first on output 0 (0 = none)
    int output;
    u64 hz;
    int ms_a;     // integer multisynth divider expected (0 = fractional)
    int r_code;
    double pll_mhz;
    double tol;   // relative
};

TEST_F(ZynqSi5351, ClockTable) {
    const clock_case_t cases[] = {
        {"ADC 122.88 MHz", 0, 0, 122880000, 6, 0, 737.28, 1e-9},
        {"airband 100.7616 MHz", 0, 0, 100761600, 8, 0, 806.0928, 1e-9},
        {"61.44 MHz beside the ADC clock", 122880000, 2, 61440000, 12, 0, 737.28, 1e-9},
        {"5 kHz with R divider", 122880000, 2, 5000, 1152, 7, 737.28, 1e-9},
        {"5 kHz on a fresh PLL", 0, 2, 5000, 1250, 7, 800.0, 2e-8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        si5351_sim_reset();
        ASSERT_TRUE(make());
        if (c.pre_hz) {
            ASSERT_EQ(si->set_freq(c.pre_hz * 100, SI5351_CLK0), 0);
        }
        ASSERT_EQ(si->set_freq(c.hz * 100, (si5351_clock) c.output), 0);
        EXPECT_TRUE(output_running(c.output));
        EXPECT_NEAR((double) (output_hz(c.output, 24576000.0L) / c.hz), 1.0, c.tol);
        EXPECT_NEAR((double) pll_hz(0, 24576000.0L) / 1e6, c.pll_mhz, c.pll_mhz * c.tol);
        block_t ms = read_block(42 + 8 * c.output);
        EXPECT_EQ(ms.r_div, (unsigned) c.r_code);
        EXPECT_EQ(ms.p2, 0u);
        EXPECT_EQ(ms.p3, 1u);
        EXPECT_EQ(ms.p1, (unsigned) (128 * c.ms_a - 512));
        EXPECT_TRUE(si5351_sim_reg((u8) (16 + c.output)) & 0x40) << "integer mode";
        EXPECT_EQ(si->clk_freq[c.output], c.hz * 100);
    }
}

TEST_F(ZynqSi5351, AboveHundredMegahertzResetsItsPll) {
    ASSERT_TRUE(make());
    si5351_sim_clear_writes();
    ASSERT_EQ(si->set_freq(12288000000ULL, SI5351_CLK0), 0);
    auto w = si5351_sim_writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), (si5351_sim_write_t{177, 0x20}));
    EXPECT_EQ(si->plla_freq, 73728000000ULL);
}

TEST_F(ZynqSi5351, FractionalFromResetPll) {
    // 61.44 MHz alone runs from PLL A as reset (800 MHz): a = 13, b = 20833 of 1e6.
    ASSERT_TRUE(make());
    ASSERT_EQ(si->set_freq(6144000000ULL, SI5351_CLK0), 0);
    block_t ms = read_block(42);
    EXPECT_EQ(ms.p3, 1000000u);
    // P1 = 128 a + floor(128 b / c) - 512, P2 = 128 b - c floor(128 b / c).
    EXPECT_EQ(ms.p1, 128u * 13 + 2 - 512);
    EXPECT_EQ(ms.p2, 128u * 20833 - 1000000u * 2);
    EXPECT_FALSE(si5351_sim_reg(16) & 0x40) << "fractional mode";
    // The 1e-6 fraction steps limit it to a few parts in 1e8 of the wanted clock.
    EXPECT_NEAR((double) (output_hz(0, 24576000.0L) / 61440000.0L), 1.0, 5e-8);
}

TEST_F(ZynqSi5351, SecondFastOutputOnSamePllRefused) {
    ASSERT_TRUE(make());
    ASSERT_EQ(si->set_freq(12288000000ULL, SI5351_CLK0), 0);
    si5351_sim_clear_writes();
    EXPECT_EQ(si->set_freq(15000000000ULL, SI5351_CLK2), 1);
    EXPECT_TRUE(si5351_sim_writes().empty());
    EXPECT_EQ(si->clk_freq[2], 0u);
    EXPECT_EQ(si->plla_freq, 73728000000ULL);
}

TEST_F(ZynqSi5351, FastOutputRewritesSharingOutputs) {
    ASSERT_TRUE(make());
    ASSERT_EQ(si->set_freq(1000000000ULL, SI5351_CLK2), 0);  // 10 MHz, from 800 MHz: 80
    ASSERT_EQ(si->set_freq(12288000000ULL, SI5351_CLK0), 0);
    // Output 2 follows the new PLL frequency.
    EXPECT_NEAR((double) (output_hz(2, 24576000.0L) / 10000000.0L), 1.0, 1e-9);
    EXPECT_EQ(read_block(42 + 16).p1, 128u * 73 + (128u * 728000 / 1000000) - 512);
}

TEST_F(ZynqSi5351, CorrectionPlus1000ppb) {
    ASSERT_TRUE(make());
    ASSERT_EQ(si->set_freq(12288000000ULL, SI5351_CLK0), 0);
    si->set_correction(1000, SI5351_PLL_INPUT_XO);
    EXPECT_EQ(si->get_correction(SI5351_PLL_INPUT_XO), 1000);
    // A reference 1000 ppb high gives the wanted clock again...
    long double true_ref = 24576000.0L * (1 + 1000e-9L);
    EXPECT_NEAR((double) (output_hz(0, true_ref) / 122880000.0L), 1.0, 1e-9);
    // ...and a nominal reference shows the correction as a 1000 ppb lower clock.
    long double nominal = output_hz(0, 24576000.0L);
    EXPECT_NEAR((double) ((nominal / 122880000.0L - 1) * 1e9), -1000.0, 1.0);
    // PLL B was rewritten with the corrected reference too.
    EXPECT_NEAR((double) (pll_hz(1, true_ref) / 800e6L), 1.0, 5e-8);  // fractional PLL
    // Back to 0 restores the uncorrected registers.
    si->set_correction(0, SI5351_PLL_INPUT_XO);
    EXPECT_NEAR((double) (output_hz(0, 24576000.0L) / 122880000.0L), 1.0, 1e-9);
}

TEST_F(ZynqSi5351, CorrectionMinus1000ppb) {
    // The other sign through the fixed-point product (done in halves where there is no __int128).
    ASSERT_TRUE(make());
    ASSERT_EQ(si->set_freq(12288000000ULL, SI5351_CLK0), 0);
    si->set_correction(-1000, SI5351_PLL_INPUT_XO);
    long double true_ref = 24576000.0L * (1 - 1000e-9L);
    EXPECT_NEAR((double) (output_hz(0, true_ref) / 122880000.0L), 1.0, 1e-9);
    long double nominal = output_hz(0, 24576000.0L);
    EXPECT_NEAR((double) ((nominal / 122880000.0L - 1) * 1e9), 1000.0, 1.0);
}

TEST_F(ZynqSi5351, DriveSourceAndEnable) {
    ASSERT_TRUE(make());
    si->drive_strength(SI5351_CLK0, SI5351_DRIVE_8MA);
    EXPECT_EQ(si5351_sim_reg(16) & 3, 3);
    si->set_ms_source(SI5351_CLK2, SI5351_PLLB);
    EXPECT_TRUE(si5351_sim_reg(18) & 0x20);
    EXPECT_EQ(si->pll_assignment[2], SI5351_PLLB);
    si->set_ms_source(SI5351_CLK2, SI5351_PLLA);
    EXPECT_FALSE(si5351_sim_reg(18) & 0x20);
    si->output_enable(SI5351_CLK2, 1);
    EXPECT_EQ(si5351_sim_reg(3), 0xfb);
    si->output_enable(SI5351_CLK2, 0);
    EXPECT_EQ(si5351_sim_reg(3), 0xff);
    si->pll_reset(SI5351_PLLB);
    EXPECT_EQ(si5351_sim_writes().back(), (si5351_sim_write_t{177, 0x80}));
}

TEST(ZynqI2c, OpenAndAddressErrors) {
    testutil::TempRoot root(false);
    try {
        I2C dev(0, 0x60);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "error 2 while opening /dev/i2c-0: No such file or directory");
    }
    root.write("/dev/i2c-0", "");  // a plain file refuses the slave request
    try {
        I2C dev(0, 0x60);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "error 25 while addressing device 96on/dev/i2c-0: Inappropriate ioctl for device");
    }
}

TEST(ZynqI2c, SimulatedBusAnswersAndRecords) {
    testutil::TempRoot root(true);
    si5351_sim_reset();
    LinuxInterface li(0, 0x60);
    EXPECT_EQ(li.check_device(0x60), 0);
    EXPECT_EQ(li.write_register(0x60, 16, 0x4f), 0);
    EXPECT_EQ(li.read_register(0x60, 16), 0x4f);
    const u8 blk[3] = {1, 2, 3};
    EXPECT_EQ(li.write_bulk(0x60, 26, 3, blk), 0);
    EXPECT_EQ(si5351_sim_reg(28), 3);
    EXPECT_EQ(si5351_sim_writes().size(), 4u);
    si5351_sim_reset(false);
    EXPECT_EQ(li.check_device(0x60), 4);
    EXPECT_EQ(li.read_register(0x60, 16), 0);
    EXPECT_EQ(li.write_register(0x60, 16, 1), 4);
    EXPECT_EQ(li.write_bulk(0x60, 26, 3, blk), 4);
}

// A read that fails after its register write went through is an error everywhere: never
// data, never a device that answered.
TEST(ZynqI2c, FailedReadIsNeitherDataNorPresence) {
    testutil::TempRoot root(true);
    si5351_sim_reset();
    LinuxInterface li(0, 0x60);
    ASSERT_EQ(li.write_register(0x60, 0, 0x11), 0);
    ASSERT_EQ(li.write_register(0x60, 16, 0x4f), 0);
    for (int err : {EIO, ENXIO, EREMOTEIO, ETIMEDOUT}) {
        si5351_sim_fail_reads(1, err);
        EXPECT_EQ(li.device()->read_byte(16), -err);
        si5351_sim_fail_reads(1, err);
        EXPECT_EQ(li.read_register(0x60, 16), 0) << err;
        si5351_sim_fail_reads(1, err);
        EXPECT_EQ(li.check_device(0x60), I2C_ERR_IO) << err;
    }
    EXPECT_EQ(li.read_register(0x60, 16), 0x4f);
    EXPECT_EQ(li.check_device(0x60), I2C_ERR_NONE);
}

}  // namespace
