#pragma once
// The few FPGA device operations the clock, GPS and LED code use. The FPGA device
// provides them; board_io.cpp holds weak stand-ins so these subsystems build alone.
#include "support/types.h"

int fpga_gpio_set_led(bool on);  // read-modify-write of GPIO bit 0x100; returns 0
void fpga_pps_start();           // fatal on failure
u64 fpga_pps_read();             // ADC cycles between the last two pulses; 0 = no new pulse
