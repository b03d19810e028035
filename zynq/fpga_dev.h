#pragma once
// The FPGA device: its ioctl command set and the records the commands carry, and the
// one interface every backend (the character device, the simulated FPGA) implements.
#include <cstdint>

#include "support/types.h"

// Request encoding of <linux/ioctl.h>: dir(2) | size(14) | type(8) | nr(8).
constexpr unsigned long FPGA_IOC_TYPE = 'Z';
constexpr unsigned long fpga_ioc(unsigned dir, unsigned nr, unsigned size) {
    return ((unsigned long) dir << 30) | ((unsigned long) size << 16) | (FPGA_IOC_TYPE << 8) | nr;
}
constexpr unsigned FPGA_IOC_W = 1, FPGA_IOC_R = 2, FPGA_IOC_WR = 3;

#pragma pack(push, 1)
struct fpga_rx_freq_t {  // command 5
    u32 rx_chan;
    u64 phase_inc;
};
struct fpga_rx_read_t {  // command 6
    u32 addr;
    u32 wanted;
    u32 delivered;
};
struct fpga_wf_params_t {  // command 11
    u16 wf_chan;
    u16 decim;
    u64 phase_inc;
};
struct fpga_wf_read_t {  // command 12
    u16 wf_chan;
    u32 addr;
    u32 wanted;
    u32 delivered;
};
#pragma pack(pop)
static_assert(sizeof(fpga_rx_freq_t) == 12);
static_assert(sizeof(fpga_rx_read_t) == 12);
static_assert(sizeof(fpga_wf_params_t) == 12);
static_assert(sizeof(fpga_wf_read_t) == 14);

enum : unsigned long {
    FPGA_SET_ATTN = fpga_ioc(FPGA_IOC_W, 0, 4),
    FPGA_SET_VGA_MODE = fpga_ioc(FPGA_IOC_W, 1, 4),
    FPGA_SET_CLOCK = fpga_ioc(FPGA_IOC_W, 2, 4),
    FPGA_GET_DNA = fpga_ioc(FPGA_IOC_R, 3, 8),
    FPGA_RX_START = fpga_ioc(FPGA_IOC_W, 4, 4),
    FPGA_RX_SET_FREQ = fpga_ioc(FPGA_IOC_W, 5, sizeof(fpga_rx_freq_t)),
    FPGA_RX_READ = fpga_ioc(FPGA_IOC_WR, 6, sizeof(fpga_rx_read_t)),
    FPGA_SET_GPIO = fpga_ioc(FPGA_IOC_W, 7, 4),
    FPGA_GET_GPIO = fpga_ioc(FPGA_IOC_R, 8, 4),
    FPGA_GET_SIGNATURE = fpga_ioc(FPGA_IOC_R, 9, 4),
    FPGA_WF_START = fpga_ioc(FPGA_IOC_W, 10, 4),
    FPGA_WF_PARAMS = fpga_ioc(FPGA_IOC_W, 11, sizeof(fpga_wf_params_t)),
    FPGA_WF_READ = fpga_ioc(FPGA_IOC_WR, 12, sizeof(fpga_wf_read_t)),
    FPGA_PPS_START = fpga_ioc(FPGA_IOC_W, 20, 4),
    FPGA_PPS_READ = fpga_ioc(FPGA_IOC_R, 21, 4),
};

// One backend of the device. `command` behaves as ioctl(2): 0 or more on success, -1 with
// errno set on failure. `arg` is the value itself for write commands of size 4, else the
// address of the record or buffer. For the two read commands `data` is the destination
// the record's 32-bit address names: the record holds only 32 bits of it, which is all a
// pointer is on the board, but not on a 64-bit host running the simulated board.
class FpgaDevice {
  public:
    virtual ~FpgaDevice() = default;
    // The descriptor (the simulated FPGA answers with a token); negative with errno on failure.
    virtual int open() = 0;
    virtual void close() = 0;
    virtual int command(unsigned long request, uintptr_t arg, void *data) = 0;
};

// The character device "/dev/brindo" under the board root.
FpgaDevice *fpga_dev_chardev();
