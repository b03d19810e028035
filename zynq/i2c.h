#pragma once
// Linux I2C access (i2c-dev) and the register interface the clock synthesiser driver
// talks through. On the simulated board the I2C object talks to the simulated bus of
// zynq/sim/si5351_sim.h instead of "/dev/i2c-N".
#include "support/types.h"

class I2C {
  public:
    // Opens "/dev/i2c-<bus>" and selects the slave; throws std::runtime_error on failure.
    I2C(int bus, int addr);
    virtual ~I2C();
    I2C(const I2C &) = delete;
    I2C &operator=(const I2C &) = delete;

    int set_address(int addr);                           // 0 or -errno
    int read_byte(u8 reg);                               // byte 0-255, or -errno on any failure
    int write_byte(u8 reg, u8 value);                    // bytes written or -errno
    int write_block(u8 reg, const u8 *data, int len);    // bytes written or -errno

    int bus() const { return bus_; }
    int address() const { return addr_; }
    const char *path() const { return path_; }

  private:
    int bus_;   // -1 after an open failure
    int addr_;
    int fd_;
    char path_[64];
    bool sim_;  // simulated bus: no descriptor
};

// Register access to one device; every operation names the device address first.
class I2CInterface {
  public:
    virtual int check_device(u8 addr) = 0;                                   // 0 or 4
    virtual u8 read_register(u8 addr, u8 reg) = 0;                           // 0 on error
    virtual int write_register(u8 addr, u8 reg, u8 value) = 0;               // 0 or 4
    virtual int write_bulk(u8 addr, u8 reg, u8 len, const u8 *data) = 0;     // 0 or 4
    virtual ~I2CInterface() = default;
};

// Over one I2C object, which it owns; it is bound to its address already, so the
// address argument is ignored.
class LinuxInterface : public I2CInterface {
  public:
    explicit LinuxInterface(I2C *dev) : dev_(dev) {}
    LinuxInterface(int bus, int addr) : dev_(new I2C(bus, addr)) {}
    ~LinuxInterface() override { delete dev_; }
    LinuxInterface(const LinuxInterface &) = delete;
    LinuxInterface &operator=(const LinuxInterface &) = delete;

    int check_device(u8 addr) override;
    u8 read_register(u8 addr, u8 reg) override;
    int write_register(u8 addr, u8 reg, u8 value) override;
    int write_bulk(u8 addr, u8 reg, u8 len, const u8 *data) override;

    I2C *device() { return dev_; }

  private:
    I2C *dev_;
};

#define I2C_ERR_NONE 0
#define I2C_ERR_IO 4
