/*
 * Moves bytes and blocks between memory and the registers of a device on an I2C bus, through a
 * kernel descriptor or, on a simulated board, through the simulated bus. The constructor selects
 * the device address, and transfers go to whichever address was selected last, so set_address
 * redirects all later ones. The I2C methods report byte counts or negative error codes, which
 * LinuxInterface reduces to the interface's two result codes or to a zero byte.
 */
#include "zynq/i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/board.h"
#include "zynq/sim/si5351_sim.h"

static_assert(I2C_SLAVE == 0x703);

I2C::I2C(int bus, int addr) : bus_(bus), addr_(addr), fd_(-1), sim_(board_is_sim()) {
    snprintf(path_, sizeof(path_), "/dev/i2c-%d", bus);
    if (sim_) return;
    std::string dev = board_path(path_);
    fd_ = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        int e = errno;
        bus_ = -1;
        throw std::runtime_error("error " + std::to_string(e) + " while opening " + path_ + ": " +
                                 strerror(e));
    }
    if (ioctl(fd_, I2C_SLAVE, addr) < 0) {
        int e = errno;
        // A throwing constructor does not run the destructor, so the descriptor has to be closed
        // here. errno is saved first because close may change it.
        close(fd_);
        fd_ = -1;
        // The message text is the established one, missing space included.
        throw std::runtime_error("error " + std::to_string(e) + " while addressing device " +
                                 std::to_string(addr) + "on" + path_ + ": " + strerror(e));
    }
}

I2C::~I2C() {
    if (fd_ >= 0) close(fd_);
}

int I2C::set_address(int addr) {
    if (sim_) {
        addr_ = addr;
        return 0;
    }
    if (fd_ < 0) return -EBADF;
    if (ioctl(fd_, I2C_SLAVE, addr) < 0) return -errno;
    addr_ = addr;
    return 0;
}

int I2C::read_byte(u8 reg) {
    if (!sim_ && fd_ < 0) return -EBADF;
    // Writing the register number alone selects the register that the following read fetches.
    int n = sim_ ? si5351_sim_i2c_write(addr_, &reg, 1) : (int) write(fd_, &reg, 1);
    if (n < 0) return sim_ ? n : -errno;
    if (n != 1) return -ENXIO;
    u8 v = 0;
    n = sim_ ? si5351_sim_i2c_read(addr_, &v, 1) : (int) read(fd_, &v, 1);
    // Every failure is negative: a positive errno would pass for data or for a device
    // that answered.
    if (n < 0) return sim_ ? n : -errno;
    if (n == 0) return -EIO;
    return v;
}

int I2C::write_byte(u8 reg, u8 value) {
    u8 buf[2] = {reg, value};
    return write_block(buf[0], &buf[1], 1);
}

int I2C::write_block(u8 reg, const u8 *data, int len) {
    if (!sim_ && fd_ < 0) return -EBADF;
    u8 buf[256];
    // The register number takes one slot of the buffer, which leaves 255 for data.
    if (len < 0 || len > 255) return -EINVAL;
    buf[0] = reg;
    memcpy(buf + 1, data, (size_t) len);
    if (sim_) return si5351_sim_i2c_write(addr_, buf, len + 1);
    int n = (int) write(fd_, buf, (size_t) len + 1);
    // The count includes the register byte: 8 data bytes return 9 on success, and write_byte
    // returns 2.
    return n < 0 ? -errno : n;
}

int LinuxInterface::check_device(u8) {
    int r = dev_->read_byte(0);
    return r < 0 ? I2C_ERR_IO : I2C_ERR_NONE;
}

u8 LinuxInterface::read_register(u8, u8 reg) {
    int r = dev_->read_byte(reg);
    return (r < 0 || r > 255) ? 0 : (u8) r;
}

int LinuxInterface::write_register(u8, u8 reg, u8 value) {
    return dev_->write_byte(reg, value) == 2 ? I2C_ERR_NONE : I2C_ERR_IO;
}

int LinuxInterface::write_bulk(u8, u8 reg, u8 len, const u8 *data) {
    return dev_->write_block(reg, data, len) == len + 1 ? I2C_ERR_NONE : I2C_ERR_IO;
}
