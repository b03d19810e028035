#pragma once
// The simulated board's I2C bus: one Si5351 register file at 0x60 that answers reads and
// records the writes (register, value) in order: the latest SI5351_SIM_WRITES_KEPT of them,
// so that a long run with clock corrections stays bounded.
#include <utility>
#include <vector>

#include "support/types.h"

#define SI5351_SIM_WRITES_KEPT 4096

struct si5351_sim_write_t {
    u8 reg, value;
    bool operator==(const si5351_sim_write_t &) const = default;
};

// Starts afresh: registers 0, no writes recorded. present = false: the device does not
// acknowledge; init_reads: number of status reads that still show "initialising"
// (-1 = forever).
void si5351_sim_reset(bool present = true, int init_reads = 0);
// The next `count` reads fail with -err (the register pointer write before them succeeds).
void si5351_sim_fail_reads(int count, int err);
std::vector<si5351_sim_write_t> si5351_sim_writes();
void si5351_sim_clear_writes();
u8 si5351_sim_reg(u8 reg);
// Frequency (Hz) of output `clk` (0-5) as the registers program it from a reference of
// `ref_hz` at the CLKIN/XTAL pin; 0 when that output is not programmed.
double si5351_sim_output_hz(int clk, double ref_hz);

// The bus side used by the I2C object. Results follow i2c-dev: bytes moved, or -errno.
int si5351_sim_i2c_write(int addr, const u8 *data, int len);
int si5351_sim_i2c_read(int addr, u8 *data, int len);
