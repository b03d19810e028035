// The simulated board's Si5351: a bounded record of writes, and the output frequency its
// registers program.
#include <gtest/gtest.h>

#include "tests/test_util.h"
#include "zynq/i2c.h"
#include "zynq/si5351.h"
#include "zynq/sim/si5351_sim.h"

TEST(ZynqSimSi5351Sim, WriteRecordKeepsTheLatest) {
    si5351_sim_reset();
    for (int i = 0; i < 3 * SI5351_SIM_WRITES_KEPT + 5; i++) {
        u8 w[2] = {(u8) (i % 200), (u8) i};
        ASSERT_EQ(si5351_sim_i2c_write(SI5351_BUS_BASE_ADDR, w, 2), 2);
    }
    auto w = si5351_sim_writes();
    ASSERT_EQ(w.size(), (size_t) SI5351_SIM_WRITES_KEPT);
    int last = 3 * SI5351_SIM_WRITES_KEPT + 4;
    EXPECT_EQ(w.back(), (si5351_sim_write_t{(u8) (last % 200), (u8) last}));
    int first = last - SI5351_SIM_WRITES_KEPT + 1;
    EXPECT_EQ(w.front(), (si5351_sim_write_t{(u8) (first % 200), (u8) first}));
    si5351_sim_reset();
}

// What the driver programs, read back from the registers alone.
TEST(ZynqSimSi5351Sim, OutputFrequencyFromTheRegisters) {
    testutil::TempRoot root;  // the simulated board's bus
    struct Case {
        u32 ref;
        u64 centi_hz;
        s32 ppb;
    } cases[] = {{24576000, 12288000000ULL, 0}, {24576000, 12288000000ULL, 2000}, {24576000, 6144000000ULL, -1500},
                 {10000000, 10076160000ULL, 0}, {24576000, 500000ULL, 0}};
    for (const Case &c : cases) {
        si5351_sim_reset();
        EXPECT_EQ(si5351_sim_output_hz(0, c.ref), 0.0);  // nothing programmed
        LinuxInterface iface(0, 0x60);
        Si5351 si(0x60, &iface);
        ASSERT_TRUE(si.init(SI5351_CRYSTAL_LOAD_8PF, c.ref, 0));
        ASSERT_EQ(si.set_freq(c.centi_hz, SI5351_CLK0), 0);
        si.set_correction(c.ppb, SI5351_PLL_INPUT_XO);
        // The driver believes its reference is off by ppb; with the exact reference the
        // output is off the other way.
        double want = c.centi_hz / 100.0 / (1 + c.ppb * 1e-9);
        EXPECT_NEAR(si5351_sim_output_hz(0, c.ref) / want - 1, 0, 4e-8) << c.centi_hz << " " << c.ppb;
    }
    si5351_sim_reset();
}
