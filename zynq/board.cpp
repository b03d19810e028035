/*
 * Brings the board up in a fixed order: synthesiser, bitstream, FPGA device, front-end defaults,
 * waterfall pool. The frequencies come from `clk` and `adc_clock_nom`, so adc_clock_init has to
 * run first. A failure of the synthesiser, the bitstream load or the signature read is fatal,
 * while front-end failures are only logged. The U-Boot environment reads and the shutdown commands
 * all go through the command runner.
 */
#include "zynq/board.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "support/runner.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/i2c.h"
#include "zynq/si5351.h"
#include "zynq/sim/sim_fpga.h"

namespace {
bool initialized = false;
LinuxInterface *i2c_iface = nullptr;
Si5351 *si5351 = nullptr;
SimFpga *sim_fpga = nullptr;
FpgaDevice *own_backend = nullptr;  // the backend set-up chose (tests may install their own)


// A quote inside the text closes the quoting, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'.
std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// "fw_printenv <name> --noheader": value and exit status.
run_result_t fw_printenv(const char *name) {
    run_result_t r = run_argv({"fw_printenv", name, "--noheader"});
    if (!board_is_sim()) return r;
    std::ifstream env(board_path("/sim/fw_env"));
    if (!env) return r;
    // The "=" belongs to the key, so looking up "serial" cannot match a line "serial2=...".
    std::string line, key = std::string(name) + "=";
    while (std::getline(env, line))
        if (line.compare(0, key.size(), key) == 0) return {0, line.substr(key.size()) + "\n"};
    return {1, ""};  // fw_printenv: "## Error: ... not defined"
}

// The number the output starts with; `dflt` when the command failed or printed none.
int env_number(const char *name, int dflt) {
    run_result_t r = fw_printenv(name);
    if (r.status != 0) return dflt;
    const char *s = r.output.c_str();
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return dflt;
    return (int) v;
}
}  // namespace

// The airband clock of 100.7616 MHz lies above the limit, so it needs the flag; narrowband at
// 61.44 MHz gets "vhf" by the comparison.
const char *board_bitstream_name() { return (server_flags.airband || adc_clock_nom < 1e8) ? "vhf" : "hf"; }

void board_hw_init() {
    if (initialized) return;

    if (!si5351) {
        i2c_iface = new LinuxInterface(0, SI5351_BUS_BASE_ADDR);
        si5351 = new Si5351(SI5351_BUS_BASE_ADDR, i2c_iface);
    }
    if (!si5351->init(0, (u32) clk.ref_clk, 0)) sys_panic("i2c si5351 is not found\n\n");
    clock_set_synth(si5351);

    // The frequency is passed in hundredths of a hertz: 122880000 Hz becomes 12288000000, which
    // needs 64 bits.
    u8 err = si5351->set_freq((u64) (adc_clock_nom * 100.0 + 0.5), SI5351_CLK0);
    log_printf("i2c si5351 initialized, error=%d\n", err);
    si5351->drive_strength(SI5351_CLK0, SI5351_DRIVE_8MA);

    if (clk.ext_ADC_freq != 0) {
        si5351->set_ms_source(SI5351_CLK2, SI5351_PLLA);
        si5351->set_freq((u64) clk.ext_ADC_freq * 100, SI5351_CLK2);
        si5351->drive_strength(SI5351_CLK2, SI5351_DRIVE_8MA);
    }

    std::string bit = board_path(std::string("/media/mmcblk0p1/sondrel_") + board_bitstream_name() + ".bit");
    run_result_t r = run_shell("cat " + shell_quote(bit) + " > " + shell_quote(board_path("/dev/xdevcfg")));
    if (r.status != 0) panic("Fail to load bitstram file");

    // A backend installed by someone else stays in place; only an empty slot or this set-up's own
    // earlier choice is filled.
    if (!fpga_dev_installed() || fpga_dev() == own_backend) {
        if (board_is_sim()) {
            if (!sim_fpga) sim_fpga = sim_fpga_create(adc_clock_nom);
            own_backend = sim_fpga_device(sim_fpga);
        } else {
            own_backend = fpga_dev_chardev();
        }
        fpga_dev_install(own_backend);
    }
    fpga_dev_open();

    bool ext = server_flags.ext_clk || clk.ext_ADC_clk;
    fpga_cmd(FPGA_SET_CLOCK, ext ? 0 : 1);
    if (fpga_cmd(FPGA_SET_VGA_MODE, server_flags.airband ? 1 : 0) < 0)
        log_printf("AD8370 set mode failed %s\n", strerror(errno));
    log_printf("Set PE4312 with %d/0x%x\n", 0, 0);
    if (fpga_cmd(FPGA_SET_ATTN, 0) < 0) log_printf("AD8370 set RF failed: %s\n", strerror(errno));

    u32 sig = 0;
    if (fpga_cmd(FPGA_GET_SIGNATURE, (uintptr_t) &sig) < 0) sys_panic("Get FPGA Signature failed");
    // Bits 8 to 11 of the signature give the number of waterfall channels: 0x0432 yields 4.
    fpga_wf_pool_init((int) ((sig >> 8) & 0xf));

    initialized = true;
}

// `initialized` stays set, so a later board_hw_init returns at once unless board_hw_forget ran in
// between.
void board_hw_close() {
    fpga_dev_close();
    if (si5351) si5351->set_freq(0, SI5351_CLK0);
}

void board_hw_forget() { initialized = false; }

Si5351 *board_si5351() { return si5351; }

int serial_number_from_env() { return env_number("serial", -1); }
int refclock_from_env() { return env_number("refclock", ADC_CLK_REF_DEFAULT); }

[[noreturn]] static void sys_cmd_exit(const char *cmd) {
    run_shell(cmd);
    norva_exit(0);
}
void sys_reboot() { sys_cmd_exit("reboot"); }
void sys_poweroff() { sys_cmd_exit("poweroff"); }
void sys_halt() { sys_cmd_exit("halt"); }
