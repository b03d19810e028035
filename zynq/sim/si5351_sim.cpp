/*
 * Keeps a register file of 256 bytes that I2C writes fill and I2C reads return, and works out an
 * output frequency from its contents. A write's first byte sets the register pointer and a later
 * read starts there, so the write has to come first. Reset and the read-failure counter set the
 * conditions that the bus calls then meet. One mutex guards all of this state, which belongs to
 * the process and not to an object.
 */
#include "zynq/sim/si5351_sim.h"

#include <cerrno>
#include <deque>
#include <mutex>

#include "zynq/si5351.h"

namespace {
std::mutex m;
u8 regs[256];
u8 pointer;  // register pointer set by the last write
bool present = true;
int init_reads = 0;
int failing_reads = 0, failing_errno = 0;
std::deque<si5351_sim_write_t> writes;
}  // namespace

void si5351_sim_reset(bool p, int reads) {
    std::lock_guard<std::mutex> g(m);
    for (u8 &r : regs) r = 0;
    pointer = 0;
    present = p;
    init_reads = reads;
    failing_reads = 0;
    writes.clear();
}

void si5351_sim_fail_reads(int count, int err) {
    std::lock_guard<std::mutex> g(m);
    failing_reads = count;
    failing_errno = err;
}

std::vector<si5351_sim_write_t> si5351_sim_writes() {
    std::lock_guard<std::mutex> g(m);
    return std::vector<si5351_sim_write_t>(writes.begin(), writes.end());
}

void si5351_sim_clear_writes() {
    std::lock_guard<std::mutex> g(m);
    writes.clear();
}

u8 si5351_sim_reg(u8 reg) {
    std::lock_guard<std::mutex> g(m);
    return regs[reg];
}

int si5351_sim_i2c_write(int addr, const u8 *data, int len) {
    std::lock_guard<std::mutex> g(m);
    if (!present || addr != SI5351_BUS_BASE_ADDR) return -ENXIO;
    if (len <= 0) return 0;
    pointer = data[0];
    for (int i = 1; i < len; i++) {
        // The register number wraps within u8, so it cannot leave regs. Bytes {16, a, b} put a in
        // 16 and b in 17 and return 3; a single byte only moves the pointer and records nothing.
        u8 reg = (u8) (data[0] + i - 1);
        regs[reg] = data[i];
        writes.push_back({reg, data[i]});
        if (writes.size() > SI5351_SIM_WRITES_KEPT) writes.pop_front();
    }
    return len;
}

int si5351_sim_i2c_read(int addr, u8 *data, int len) {
    std::lock_guard<std::mutex> g(m);
    if (!present || addr != SI5351_BUS_BASE_ADDR) return -ENXIO;
    // A read that fails here leaves init_reads as it was.
    if (failing_reads > 0) {
        failing_reads--;
        return -failing_errno;
    }
    for (int i = 0; i < len; i++) {
        u8 reg = (u8) (pointer + i);
        u8 v = regs[reg];
        if (reg == SI5351_DEVICE_STATUS && init_reads != 0) {
            // The bit goes into the returned copy alone, so regs keeps the written value. A
            // negative init_reads is not counted down and so never ends.
            v |= SI5351_STATUS_SYS_INIT;
            if (init_reads > 0) init_reads--;
        }
        data[i] = v;
    }
    return len;
}

namespace {
// a + b / c of a PLL or multisynth parameter block (AN619: P1, P2, P3 over 8 registers).
double divider_of(const u8 *p) {
    u32 p3 = ((u32) (p[5] & 0xf0) << 12) | ((u32) p[0] << 8) | p[1];
    u32 p1 = ((u32) (p[2] & 0x03) << 16) | ((u32) p[3] << 8) | p[4];
    u32 p2 = ((u32) (p[5] & 0x0f) << 16) | ((u32) p[6] << 8) | p[7];
    // Cleared registers give P3 = 0, and the 0 returned marks the block as not programmed. P1 =
    // 4096, P2 = 0, P3 = 1 give (4096 + 512) / 128 = 36.
    if (p3 == 0) return 0;
    return (p1 + 512 + (double) p2 / p3) / 128.0;
}
}  // namespace

double si5351_sim_output_hz(int clk, double ref_hz) {
    if (clk < 0 || clk > 5) return 0;
    std::lock_guard<std::mutex> g(m);
    u8 ctrl = regs[SI5351_CLK0_CTRL + clk];
    if (ctrl & SI5351_CLK_POWERDOWN) return 0;
    bool pllb = ctrl & SI5351_CLK_PLL_SELECT;
    // The PLL's input: the crystal pin, or CLKIN through its divider.
    bool clkin = regs[SI5351_PLL_INPUT_SOURCE] & (pllb ? 0x08 : 0x04);
    double in = ref_hz;
    if (clkin) in /= 1 << ((regs[SI5351_PLL_INPUT_SOURCE] >> 6) & 3);
    double pll = divider_of(&regs[pllb ? SI5351_PLLB_PARAMETERS : SI5351_PLLA_PARAMETERS]);
    const u8 *ms = &regs[SI5351_CLK0_PARAMETERS + 8 * clk];
    // With both bits set the divider is 4, whatever the parameter block holds.
    double div = (ms[2] & 0x0c) == 0x0c ? 4 : divider_of(ms);
    if (pll <= 0 || div <= 0) return 0;
    int r = (ms[2] >> 4) & 7;
    // A 25 MHz input with pll = 36, div = 9 and r = 0 gives 100 MHz; r = 3 divides that by 8.
    return in * pll / div / (1 << r);
}
