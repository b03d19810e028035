#pragma once
// One-time board set-up (clock synthesiser, bitstream, FPGA device, front-end defaults,
// waterfall pool) and the board utilities beside it: SD-card remounts, the U-Boot
// environment, reboot and power-off.
//
// On the simulated board the U-Boot environment is the file "/sim/fw_env" under the
// board root, one "name=value" line per variable as fw_printenv prints them; the call
// itself still goes through the command runner (and is recorded there). Without that
// file the runner's answer ("/sim/answers/fw_printenv") stands.
#include "support/types.h"

class Si5351;

void board_hw_init();
void board_hw_close();

// The synthesiser (null before set-up).
Si5351 *board_si5351();

// Bitstream name the set-up loads: "vhf" or "hf".
const char *board_bitstream_name();

int serial_number_from_env();
int refclock_from_env();

[[noreturn]] void sys_reboot();
[[noreturn]] void sys_poweroff();
[[noreturn]] void sys_halt();

// Tests: forget the set-up so that it runs again (objects already made are kept).
void board_hw_forget();
