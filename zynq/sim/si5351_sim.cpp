#include "zynq/sim/si5351_sim.h"

#include <cerrno>
#include <mutex>

#include "zynq/si5351.h"

namespace {
std::mutex m;
u8 regs[256];
u8 pointer;  // register pointer set by the last write
bool present = true;
int init_reads = 0;
int failing_reads = 0, failing_errno = 0;
std::vector<si5351_sim_write_t> writes;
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
    return writes;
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
        u8 reg = (u8) (data[0] + i - 1);
        regs[reg] = data[i];
        writes.push_back({reg, data[i]});
    }
    return len;
}

int si5351_sim_i2c_read(int addr, u8 *data, int len) {
    std::lock_guard<std::mutex> g(m);
    if (!present || addr != SI5351_BUS_BASE_ADDR) return -ENXIO;
    if (failing_reads > 0) {
        failing_reads--;
        return -failing_errno;
    }
    for (int i = 0; i < len; i++) {
        u8 reg = (u8) (pointer + i);
        u8 v = regs[reg];
        if (reg == SI5351_DEVICE_STATUS && init_reads != 0) {
            v |= SI5351_STATUS_SYS_INIT;
            if (init_reads > 0) init_reads--;
        }
        data[i] = v;
    }
    return len;
}
