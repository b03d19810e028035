// The character-device backend: every command is one ioctl on the open descriptor.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "support/board.h"
#include "zynq/fpga_dev.h"

namespace {
class CharDevice final : public FpgaDevice {
  public:
    int open() override {
        fd_ = ::open(board_path("/dev/brindo").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        return fd_;
    }
    void close() override {
        if (fd_ > 0) ::close(fd_);
        fd_ = -1;
    }
    int command(unsigned long request, uintptr_t arg, void *data) override {
        // The driver takes a 32-bit buffer address; a pointer it cannot hold is refused
        // rather than truncated.
        if (data && (uintptr_t) data != (uintptr_t) (u32) (uintptr_t) data) {
            errno = EFAULT;
            return -1;
        }
        return ::ioctl(fd_, request, arg);
    }

  private:
    int fd_ = -1;
};
}  // namespace

FpgaDevice *fpga_dev_chardev() {
    static CharDevice dev;
    return &dev;
}
