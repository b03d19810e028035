/*
 * Declares the register map, limits and enums of an I2C clock generator, and the class that
 * programs it. The class keeps a software record of reference frequencies, corrections, PLL
 * frequencies and PLL assignments beside the chip's own registers. Register access goes through
 * the private read() and write(), which add the device address and pass the call to the
 * I2CInterface.
 */
#pragma once
// Si5351 clock synthesiser driver (register layout of the data sheet and AN619).
// Frequencies are unsigned 64-bit in hundredths of a hertz.
#include "support/types.h"
#include "zynq/i2c.h"

#define SI5351_BUS_BASE_ADDR 0x60

// Hundredths of Hz unless stated.
#define SI5351_PLL_VCO_MIN 60000000000ULL
// 600 to 900 MHz in hundredths of a hertz. Both limits exceed 32 bits, hence the ULL suffix;
// arithmetic on them must stay in u64.
#define SI5351_PLL_VCO_MAX 90000000000ULL
// Limits of the feedback divider. With a 25 MHz reference the VCO range needs only 600 / 25 = 24
// to 900 / 25 = 36, well inside them.
#define SI5351_PLL_A_MIN 15
#define SI5351_PLL_A_MAX 90
// 800 MHz, which is exactly 32 times a 25 MHz reference.
#define SI5351_PLL_FIXED 80000000000ULL
// 500 kHz: the highest VCO frequency over the largest divider, 900 MHz / 1800.
#define SI5351_MULTISYNTH_MIN_FREQ 50000000ULL
#define SI5351_MULTISYNTH_MAX_FREQ 22500000000ULL
// 150 MHz is 900 MHz / 6, the most that the smallest ordinary divider can give; faster outputs
// need the divide-by-4 setting.
#define SI5351_MULTISYNTH_DIVBY4_FREQ 15000000000ULL
#define SI5351_MULTISYNTH_SHARE_MAX 10000000000ULL
#define SI5351_MULTISYNTH_A_MIN 6
#define SI5351_MULTISYNTH_A_MAX 1800
#define SI5351_MULTISYNTH67_A_MAX 254
// 4 kHz lies below the multisynth's own minimum, so it needs the R divider: 500 kHz / 128 is about
// 3.9 kHz.
#define SI5351_CLKOUT_MIN_FREQ 400000ULL
#define SI5351_CLKOUT67_MAX_FREQ 14999999999ULL
#define SI5351_FRAC_DENOM 1000000ULL
#define SI5351_XTAL_FREQ 25000000  // Hz

// Registers (decimal numbers of the register map).
#define SI5351_DEVICE_STATUS 0
#define SI5351_INTERRUPT_STATUS 1
#define SI5351_OUTPUT_ENABLE_CTRL 3
#define SI5351_PLL_INPUT_SOURCE 15
#define SI5351_CLK0_CTRL 16
#define SI5351_CLK_DIS_STATE_1 24
#define SI5351_CLK_DIS_STATE_2 25
#define SI5351_PLLA_PARAMETERS 26
#define SI5351_PLLB_PARAMETERS 34
#define SI5351_CLK0_PARAMETERS 42
// The blocks of outputs 0 to 5 take eight registers each (42 + 6 * 8 = 90); outputs 6 and 7 have a
// single register each.
#define SI5351_CLK6_PARAMETERS 90
#define SI5351_CLK7_PARAMETERS 91
#define SI5351_CLK67_R_DIV 92
#define SI5351_VXCO_PARAMETERS_LOW 162
#define SI5351_CLK0_PHASE_OFFSET 165
#define SI5351_PLL_RESET 177
#define SI5351_CRYSTAL_LOAD 183
#define SI5351_FANOUT_ENABLE 187

#define SI5351_CLK_POWERDOWN 0x80
#define SI5351_CLK_INTEGER_MODE 0x40
#define SI5351_CLK_PLL_SELECT 0x20
#define SI5351_CLK_INVERT 0x10
#define SI5351_CLK_INPUT_MASK 0x0c
#define SI5351_CLK_INPUT_MULTISYNTH_N 0x0c
#define SI5351_CLK_DRIVE_MASK 0x03
#define SI5351_PLL_RESET_A 0x20
#define SI5351_PLL_RESET_B 0x80
#define SI5351_CRYSTAL_LOAD_MASK 0xc0
#define SI5351_CRYSTAL_LOAD_6PF (1 << 6)
#define SI5351_CRYSTAL_LOAD_8PF (2 << 6)
#define SI5351_CRYSTAL_LOAD_10PF (3 << 6)
#define SI5351_CLKIN_DIV_1 0x00
#define SI5351_CLKIN_DIV_2 0x40
#define SI5351_CLKIN_DIV_4 0x80
#define SI5351_FANOUT_CLKIN 0x80
#define SI5351_FANOUT_XO 0x40
#define SI5351_FANOUT_MS 0x10

// Status register bits.
#define SI5351_STATUS_SYS_INIT 0x80
#define SI5351_STATUS_LOL_B 0x40
#define SI5351_STATUS_LOL_A 0x20
#define SI5351_STATUS_LOS 0x10
#define SI5351_STATUS_REVID 0x03

// How long init waits for the device to leave its initialising state (bounded).
#define SI5351_INIT_WAIT_MS 1000

enum si5351_clock { SI5351_CLK0 = 0, SI5351_CLK1, SI5351_CLK2, SI5351_CLK3, SI5351_CLK4,
                    SI5351_CLK5, SI5351_CLK6, SI5351_CLK7 };
enum si5351_pll { SI5351_PLLA = 0, SI5351_PLLB };
enum si5351_drive { SI5351_DRIVE_2MA = 0, SI5351_DRIVE_4MA, SI5351_DRIVE_6MA, SI5351_DRIVE_8MA };
// Shifted left by two, a value fills SI5351_CLK_INPUT_MASK: 3 << 2 is 0x0c, the same as
// SI5351_CLK_INPUT_MULTISYNTH_N.
enum si5351_clock_source { SI5351_CLK_SRC_XTAL = 0, SI5351_CLK_SRC_CLKIN, SI5351_CLK_SRC_MS0,
                           SI5351_CLK_SRC_MS };
enum si5351_clock_disable { SI5351_CLK_DISABLE_LOW = 0, SI5351_CLK_DISABLE_HIGH,
                            SI5351_CLK_DISABLE_HI_Z, SI5351_CLK_DISABLE_NEVER };
enum si5351_pll_input { SI5351_PLL_INPUT_XO = 0, SI5351_PLL_INPUT_CLKIN };

// R divider codes (output = multisynth / 2^code).
#define SI5351_OUTPUT_CLK_DIV_1 0
#define SI5351_OUTPUT_CLK_DIV_128 7

struct si5351_reg_set_t {
    u32 p1, p2, p3;
};

struct si5351_status_t {
    u8 SYS_INIT, LOL_B, LOL_A, LOS, REVID;
};

struct si5351_int_status_t {
    u8 SYS_INIT_STKY, LOL_B_STKY, LOL_A_STKY, LOS_STKY;
};

class Si5351 {
  public:
    Si5351(u8 addr, I2CInterface *iface);

    // Checks the device, waits (bounded) for it to finish initialising, and resets it.
    bool init(u8 xtal_load, u32 ref_freq, s32 correction);
    // The frequency is in hundredths of a hertz, so 10 MHz is passed as 1000000000.
    u8 set_freq(u64 freq, si5351_clock output);  // 0 ok, 1 refused
    void set_pll(u64 pll_freq, si5351_pll pll);
    void set_ms(si5351_clock output, si5351_reg_set_t reg, u8 int_mode, u8 r_div, u8 div_by_4);
    void set_ms_source(si5351_clock output, si5351_pll pll);
    void drive_strength(si5351_clock output, si5351_drive strength);
    void output_enable(si5351_clock output, u8 on);
    void pll_reset(si5351_pll pll);
    void set_correction(s32 ppb, si5351_pll_input input);
    s32 get_correction(si5351_pll_input input) const;

    // Not used by the server.
    void update_status();
    void update_int_status();
    void set_clock_pwr(si5351_clock output, u8 on);
    void set_clock_invert(si5351_clock output, u8 inv);
    void set_clock_source(si5351_clock output, si5351_clock_source src);
    void set_clock_disable(si5351_clock output, si5351_clock_disable dis_state);
    void set_clock_fanout(u8 fanout, u8 enable);
    void set_phase(si5351_clock output, u8 phase);
    void set_int(si5351_clock output, u8 enable);
    void set_vcxo(u64 pll_freq, u8 ppm);
    void set_ref_freq(u32 ref_freq, si5351_pll_input input);
    void set_pll_input(si5351_pll pll, si5351_pll_input input);

    si5351_status_t dev_status{};
    si5351_int_status_t dev_int_status{};
    // Sized for the two values of si5351_pll_input. Unlike the status structs above, this and the
    // following members have no default initialiser, so their starting values rest on the
    // constructor.
    u32 xtal_freq[2];
    s32 ref_correction[2];
    si5351_pll_input plla_ref_osc, pllb_ref_osc;
    u8 clkin_div;
    u64 plla_freq, pllb_freq;
    u64 clk_freq[8];
    si5351_pll pll_assignment[8];
    bool clk_first_set[8];
    u8 i2c_bus_addr;
    // Not owned: the class declares no destructor. read() and write() dereference it without a
    // check, so it must be non-null and outlive this object.
    I2CInterface *iface;

  private:
    u64 pll_calc(si5351_pll pll, u64 freq, si5351_reg_set_t *reg, s32 correction, u8 vcxo);
    u64 multisynth_calc(u64 freq, u64 pll_freq, si5351_reg_set_t *reg);
    u64 multisynth67_calc(u64 freq, u64 pll_freq, si5351_reg_set_t *reg);
    u8 select_r_div(u64 *freq);
    u8 select_r_div_ms67(u64 *freq);
    void reset();
    void write_param_block(u8 base, const si5351_reg_set_t &reg, u8 third_high);
    // Returns the register byte alone, with no separate status, whereas write() hands back the
    // interface's int.
    u8 read(u8 reg) { return iface->read_register(i2c_bus_addr, reg); }
    int write(u8 reg, u8 v) { return iface->write_register(i2c_bus_addr, reg, v); }
};
