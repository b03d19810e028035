#pragma once
// The server's access to the FPGA: receiver and waterfall down-converters, GPIO word,
// PPS time stamps, identity. Every operation is one or more commands on the device
// backend chosen at board set-up (zynq/fpga_dev.h).
#include "support/types.h"
#include "zynq/fpga_dev.h"

// Backend for every later command. Board set-up installs the character device or the
// simulated FPGA; tests install their own.
void fpga_dev_install(FpgaDevice *dev);
bool fpga_dev_installed();
FpgaDevice *fpga_dev();
// Opens the installed backend (during board set-up); fatal when it fails.
void fpga_dev_open();
void fpga_dev_close();
// One command on the installed backend (see FpgaDevice::command).
int fpga_cmd(unsigned long request, uintptr_t arg, void *data = nullptr);

u32 fpga_signature();
u64 fpga_device_dna();

void fpga_rx_start();
void fpga_rx_set_freq(u8 rx_chan, u64 phase_inc);
// Returns when `bytes` have arrived, on a failed command, or on a delivery larger than asked.
void fpga_rx_read(void *buf, u32 bytes);
// The receiver channels whose samples are read (bit k: channel k; all until first set). The
// board's FPGA makes every channel all the same; the simulated board renders only these.
void fpga_rx_set_listened(u32 mask);
u32 fpga_rx_listened();
// The wait before asking again for the `remaining` bytes of a block of `bytes` that takes
// `block_s` seconds to arrive: until the rest is due, at most the 10 ms poll.
u64 fpga_rx_wait_us(u32 remaining, u32 bytes, double block_s);

int fpga_wf_start(u16 wf_chan, int unused = 0);
int fpga_wf_params(u16 wf_chan, u16 decim, u64 phase_inc);
void fpga_wf_read(u16 wf_chan, void *buf, u32 bytes);

// Waterfall channel pool: `n` channels from the signature, all free.
void fpga_wf_pool_init(int n);
int fpga_wf_chan_alloc(int rx_chan);  // blocks while every channel is taken
void fpga_wf_chan_free(int wf_chan, int rx_chan);
int fpga_wf_chan_owner(int wf_chan);  // 0 free, else owning rx_chan + 10

void rf_attn_set(float dB);
void fpga_vga_set_mode(int mode);

#define FPGA_GPIO_ANT_MASK 0x7f
// Bit 6 is both the seventh antenna output and ADC dither: an antenna mask with it set
// also switches dither on, and switching dither moves that antenna output.
#define FPGA_GPIO_DITHER 0x40
#define FPGA_GPIO_PGA 0x80
#define FPGA_GPIO_LED 0x100
int fpga_gpio_set_antenna(u32 bits);
int fpga_gpio_set_pga(bool on);
int fpga_gpio_set_dither(bool on);
int fpga_gpio_set_led(bool on);

void fpga_set_ov_mask(u32 mask);
u32 fpga_ov_mask();  // the last mask handed over
void fpga_set_adc_level(int level);

void fpga_pps_start();
// Clock cycles between the last two pulses; 0 when no new pulse came or the read failed.
u64 fpga_pps_read();
