// Weak stand-ins for the FPGA device operations of zynq/board_io.h; the FPGA device's
// own definitions replace them at link time.
#include "zynq/board_io.h"

#define WEAK __attribute__((weak))

WEAK int fpga_gpio_set_led(bool) { return 0; }
WEAK void fpga_pps_start() {}
WEAK u64 fpga_pps_read() { return 0; }
