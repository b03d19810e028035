/*
 * Turns receiver, waterfall, GPIO and PPS operations into commands on the one installed backend.
 * Block reads repeat a command until the buffer is full, sleeping in between. Waterfall channels
 * come from a pool in which a semaphore counts the free channels and an owner array says who holds
 * which. The backend must be opened before commands are sent, and the pool set up before a channel
 * is allocated.
 */
#include "zynq/fpga.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"
#include "zynq/clock.h"

namespace {
FpgaDevice *dev_ = nullptr;
int fd_ = -1;

constexpr int WF_CHANS_MAX = 15;  // the signature's 4-bit field
int wf_chans_fpga = 0;
sem_t wf_sem;
bool wf_sem_init = false;
std::atomic<int> wf_owner[WF_CHANS_MAX];

// Falls back to the character device on first use, after which fpga_dev_installed also answers
// true.
FpgaDevice *device() {
    if (!dev_) dev_ = fpga_dev_chardev();
    return dev_;
}

// Clears first and then sets, leaving other bits alone: 0x180 with clear 0x7f and set 0x02 becomes
// 0x182. A failed read skips the write, since the other bits would be unknown. The result is 0
// even on failure, which shows only in the log.
int gpio_update(u32 clear, u32 set) {
    u32 w = 0;
    if (fpga_cmd(FPGA_GET_GPIO, (uintptr_t) &w) < 0) {
        log_printf("Get GPIO failed\n");
        return 0;
    }
    w = (w & ~clear) | set;
    if (fpga_cmd(FPGA_SET_GPIO, w) < 0) log_printf("Set GPIO failed\n");
    return 0;
}

// A block read: re-issued for the remainder until everything has arrived.
template <typename Rec, typename Wait>
void block_read(Rec &rec, unsigned long request, u8 *buf, u32 bytes, Wait wait_us, const char *fail) {
    // `bytes` shrinks with every round, while the wait is worked out from the share of the whole
    // block still open.
    const u32 total = bytes;
    for (;;) {
        // The record holds only the low 32 bits of the address; the full pointer travels beside it
        // as the command's `data`.
        rec.addr = (u32) (uintptr_t) buf;
        rec.wanted = bytes;
        rec.delivered = 0;  // the driver adds to it; a stale count would skip data
        if (fpga_cmd(request, (uintptr_t) &rec, buf) < 0) {
            log_printf("%s\n", fail);
            return;
        }
        // Without this check the subtraction below would wrap to a huge remainder and the loop
        // would write past the buffer.
        if (rec.delivered > rec.wanted) {
            log_printf("%s: delivered %u of %u\n", fail, rec.delivered, rec.wanted);
            return;
        }
        if (rec.delivered == rec.wanted) return;
        // If 600 of 1000 bytes arrived, the next round asks for 400 at offset 600. A delivery of 0
        // simply repeats the request after the sleep.
        buf += rec.delivered;
        bytes -= rec.delivered;
        TaskSleep("TaskSleep", wait_us(bytes, total));
    }
}
}  // namespace

// The previous backend is neither closed nor deleted here.
void fpga_dev_install(FpgaDevice *dev) {
    dev_ = dev;
    fd_ = -1;
}

bool fpga_dev_installed() { return dev_ != nullptr; }

FpgaDevice *fpga_dev() { return device(); }

void fpga_dev_open() {
    fd_ = device()->open();
    if (fd_ < 0) sys_panic(board_path("/dev/brindo").c_str());
    // Zero is refused as well as negative values, so a backend has to answer a successful open
    // with a positive number.
    if (fd_ == 0) panic("Failed to open kernel driver");
}

void fpga_dev_close() {
    device()->close();
    fd_ = -1;
}

int fpga_cmd(unsigned long request, uintptr_t arg, void *data) { return device()->command(request, arg, data); }

u32 fpga_signature() {
    u32 sig = 0;
    if (fpga_cmd(FPGA_GET_SIGNATURE, (uintptr_t) &sig) < 0) sys_panic("Get FPGA Signature failed");
    return sig;
}

u64 fpga_device_dna() {
    u32 w[2] = {0, 0};  // low word first
    if (fpga_cmd(FPGA_GET_DNA, (uintptr_t) w) < 0) sys_panic("Get FPGA Signature failed");
    return ((u64) w[1] << 32) | w[0];
}

void fpga_rx_start() {
    // The decimation is sent in units of 256, so 512 goes out as 2.
    if (fpga_cmd(FPGA_RX_START, (uintptr_t) (rx_decim / 256)) < 0) sys_panic("Start RX failed");
}

void fpga_rx_set_freq(u8 rx_chan, u64 phase_inc) {
    fpga_rx_freq_t rec{rx_chan, phase_inc};
    if (fpga_cmd(FPGA_RX_SET_FREQ, (uintptr_t) &rec) < 0) log_printf("Set RX freq failed\n");
}

// With 300 of 1200 bytes left in a 20 ms block, the rest is due in 5000 us, and the slack makes it
// about 5100. Results are kept between 250 and 10000 us.
u64 fpga_rx_wait_us(u32 remaining, u32 bytes, double block_s) {
    const u64 poll_us = 10000, least_us = 250, slack_us = 100;
    if (bytes == 0 || !(block_s > 0) || !std::isfinite(block_s)) return poll_us;
    double us = std::ceil((double) remaining / bytes * block_s * 1e6) + slack_us;
    // Written as a negation so that anything not clearly below the poll time is caught before the
    // conversion to an integer.
    if (!(us < (double) poll_us)) return poll_us;
    return us < least_us ? least_us : (u64) us;
}

void fpga_rx_read(void *buf, u32 bytes) {
    fpga_rx_read_t rec{};
    // A block is one receiver block's time of samples: rather than polling, wait until the
    // rest is due, so the block leaves as soon as it is complete.
    double block_s = adc_clock_nom > 0 ? (double) nrx_samps * rx_decim / adc_clock_nom : 0;
    auto wait = [block_s](u32 remaining, u32 total) { return fpga_rx_wait_us(remaining, total, block_s); };
    block_read(rec, FPGA_RX_READ, (u8 *) buf, bytes, wait, "Read RX failed");
}

namespace {
std::atomic<u32> rx_listened{~0u};
}
// Relaxed order is enough because the mask stands alone and publishes no other data.
void fpga_rx_set_listened(u32 mask) { rx_listened.store(mask, std::memory_order_relaxed); }
u32 fpga_rx_listened() { return rx_listened.load(std::memory_order_relaxed); }

int fpga_wf_start(u16 wf_chan, int) {
    int rc = fpga_cmd(FPGA_WF_START, wf_chan);
    if (rc < 0) log_printf("WF Start failed\n");
    return rc;
}

int fpga_wf_params(u16 wf_chan, u16 decim, u64 phase_inc) {
    fpga_wf_params_t rec{wf_chan, decim, phase_inc};
    int rc = fpga_cmd(FPGA_WF_PARAMS, (uintptr_t) &rec);
    if (rc < 0) log_printf("WF Parameter failed\n");
    return rc;
}

void fpga_wf_read(u16 wf_chan, void *buf, u32 bytes) {
    fpga_wf_read_t rec{};
    rec.wf_chan = wf_chan;
    // Waterfall reads wait a fixed 1 ms between rounds, whatever is left.
    block_read(rec, FPGA_WF_READ, (u8 *) buf, bytes, [](u32, u32) { return (u64) 1000; }, "Read WF failed");
}

// No task may be waiting in fpga_wf_chan_alloc when this runs again, because destroying a
// semaphore with waiters is undefined.
void fpga_wf_pool_init(int n) {
    if (n < 0) n = 0;
    if (n > WF_CHANS_MAX) n = WF_CHANS_MAX;
    wf_chans_fpga = n;
    if (wf_sem_init) sem_destroy(&wf_sem);
    sem_init(&wf_sem, 0, (unsigned) n);
    wf_sem_init = true;
    for (auto &o : wf_owner) o.store(0);
}

int fpga_wf_chan_alloc(int rx_chan) {
    // A signal can interrupt the wait; going on without a permit would break the match between
    // permits and free channels.
    while (sem_wait(&wf_sem) < 0 && errno == EINTR) {}
    for (int i = 0; i < wf_chans_fpga; i++) {
        int expect = 0;
        // The exchange claims a channel in one step, so two tasks cannot get the same one. The
        // offset of 10 keeps receiver channel 0 apart from the 0 that marks a free entry.
        if (wf_owner[i].compare_exchange_strong(expect, rx_chan + 10)) return i;
    }
    panic("Run out of wf channels");
}

// Below 1, `rx_chan` releases the channel whoever holds it; otherwise only the owner can. A
// channel held by receiver 3 stores 13, so a call for receiver 2 expects 12 and changes nothing.
// The entry is cleared before the post, so a woken waiter finds it free.
void fpga_wf_chan_free(int wf_chan, int rx_chan) {
    if (wf_chan < 0 || wf_chan >= wf_chans_fpga) return;
    bool freed;
    if (rx_chan < 1) {
        freed = wf_owner[wf_chan].exchange(0) != 0;
    } else {
        int expect = rx_chan + 10;
        freed = wf_owner[wf_chan].compare_exchange_strong(expect, 0);
    }
    // Posting for a channel that was not held would let one more holder in than exist.
    if (freed && sem_post(&wf_sem) < 0) panic("sem_post failed");
}

int fpga_wf_chan_owner(int wf_chan) {
    if (wf_chan < 0 || wf_chan >= WF_CHANS_MAX) return 0;
    return wf_owner[wf_chan].load();
}

void rf_attn_set(float dB) {
    if (dB > 0) return;
    // Not a number, or more steps than an int holds: nothing sensible to send.
    double s = (double) dB * -2.0;
    if (!std::isfinite(s) || s >= (double) INT_MAX) {
        log_printf("rf_attn_set: refused %f dB\n", (double) dB);
        return;
    }
    // Steps are half a dB and fractions are dropped: -3.5 dB gives 7, -0.7 dB gives 1.
    int steps = (int) (dB * -2);
    log_printf("Set PE4312 with %d/0x%x\n", steps, steps);
    if (fpga_cmd(FPGA_SET_ATTN, (uintptr_t) (u32) steps) < 0)
        log_printf("AD8370 set RF failed: %s\n", strerror(errno));
}

void fpga_vga_set_mode(int mode) {
    if (fpga_cmd(FPGA_SET_VGA_MODE, (uintptr_t) (u32) mode) < 0)
        log_printf("AD8370 set mode failed %s\n", strerror(errno));
}

// The mask keeps stray bits away from the PGA and LED outputs: 0xff sets just 0x7f.
int fpga_gpio_set_antenna(u32 bits) { return gpio_update(FPGA_GPIO_ANT_MASK, bits & FPGA_GPIO_ANT_MASK); }
int fpga_gpio_set_pga(bool on) { return gpio_update(FPGA_GPIO_PGA, on ? FPGA_GPIO_PGA : 0); }
int fpga_gpio_set_dither(bool on) { return gpio_update(FPGA_GPIO_DITHER, on ? FPGA_GPIO_DITHER : 0); }
int fpga_gpio_set_led(bool on) { return gpio_update(FPGA_GPIO_LED, on ? FPGA_GPIO_LED : 0); }

// Nothing on this board takes it; kept so that what was handed over can be read back.
static std::atomic<u32> ov_mask{0};
void fpga_set_ov_mask(u32 mask) { ov_mask = mask; }
u32 fpga_ov_mask() { return ov_mask; }
void fpga_set_adc_level(int) {}

void fpga_pps_start() {
    if (fpga_cmd(FPGA_PPS_START, 1) < 0) sys_panic("Start PPS failed");
}

// EBUSY is the quiet case of no new pulse; other errors are logged. Both give 0, which pps_task
// skips.
u64 fpga_pps_read() {
    u32 ticks = 0;
    if (fpga_cmd(FPGA_PPS_READ, (uintptr_t) &ticks) < 0) {
        // A failed read leaves nothing worth measuring with.
        if (errno != EBUSY) log_printf("read PPS failed\n");
        return 0;
    }
    return ticks;
}
