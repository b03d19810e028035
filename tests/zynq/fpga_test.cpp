// The FPGA device operations against a scripted backend.
#include <linux/ioctl.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "support/task.h"
#include "tests/test_util.h"
#include "tests/zynq/fpga_test_device.h"
#include "zynq/fpga.h"

// Checks the request numbers and record layouts shared with the driver, then the FPGA calls built
// on them. Most device tests install a TestFpgaDevice through FpgaDeviceScope, call a function and
// look at what reached the device. Its command method copies the record and logs the call before
// it runs the test's answer or the built-in reply, so a record can be examined after the caller's
// own is gone. The scope puts the default backend back when it ends. The waterfall pool needs no
// device, but its channels are global and shared between threads, so its test hands both back at
// the end.
TEST(ZynqFpgaIoctl, RequestNumbersMatchLinuxMacros) {
    struct Row {
        unsigned long ours, linux_macro;
    } rows[] = {
        {FPGA_SET_ATTN, _IOW('Z', 0, u32)},           {FPGA_SET_VGA_MODE, _IOW('Z', 1, u32)},
        {FPGA_SET_CLOCK, _IOW('Z', 2, u32)},          {FPGA_GET_DNA, _IOR('Z', 3, u64)},
        {FPGA_RX_START, _IOW('Z', 4, u32)},           {FPGA_RX_SET_FREQ, _IOW('Z', 5, fpga_rx_freq_t)},
        {FPGA_RX_READ, _IOWR('Z', 6, fpga_rx_read_t)}, {FPGA_SET_GPIO, _IOW('Z', 7, u32)},
        {FPGA_GET_GPIO, _IOR('Z', 8, u32)},           {FPGA_GET_SIGNATURE, _IOR('Z', 9, u32)},
        {FPGA_WF_START, _IOW('Z', 10, u32)},          {FPGA_WF_PARAMS, _IOW('Z', 11, fpga_wf_params_t)},
        {FPGA_WF_READ, _IOWR('Z', 12, fpga_wf_read_t)}, {FPGA_PPS_START, _IOW('Z', 20, u32)},
        {FPGA_PPS_READ, _IOR('Z', 21, u32)},
    };
    for (const Row &r : rows) EXPECT_EQ(r.ours, r.linux_macro) << std::hex << r.ours;
    // Literals as a second check, because the macro above takes sizeof of the same record and a
    // changed struct could shift both sides of the table together. The top two bits are the
    // direction, then come the size, 'Z' (0x5a) and the number: 0xc00e5a0c is read and write, 14
    // bytes, command 12.
    EXPECT_EQ(FPGA_SET_ATTN, 0x40045a00ul);
    EXPECT_EQ(FPGA_GET_DNA, 0x80085a03ul);
    EXPECT_EQ(FPGA_RX_READ, 0xc00c5a06ul);
    EXPECT_EQ(FPGA_WF_READ, 0xc00e5a0cul);
    EXPECT_EQ(FPGA_PPS_READ, 0x80045a15ul);
}

TEST(ZynqFpgaIoctl, RecordLayoutIsPackedLittleEndian) {
    // The fields are 2, 4, 4 and 4 bytes. With natural alignment the first 32-bit field would
    // start at offset 4 and the record would take 16 bytes instead of 14.
    fpga_wf_read_t r{0x0102, 0x03040506, 0x0708090a, 0};
    const u8 *b = (const u8 *) &r;
    const u8 want[14] = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0a, 0x09, 0x08, 0x07, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(b, want, 14));
}

TEST(ZynqFpgaAttn, StepsAndRefusals) {
    // Attenuation is given as a negative dB value and sent in half-dB steps with the fraction cut
    // off: -10.3 gives 20.6 and sends 20, -0.2 gives 0.4 and sends 0. Positive, NaN and infinite
    // values must send nothing, as they have no step to convert to.
    struct Case {
        float dB;
        int sends;  // -1: nothing sent
    } cases[] = {{0.5f, -1}, {-10.3f, 20}, {-0.2f, 0}, {0.0f, 0}, {-31.5f, 63}, {NAN, -1}, {-INFINITY, -1}};
    for (const Case &c : cases) {
        TestFpgaDevice dev;
        FpgaDeviceScope scope(&dev);
        rf_attn_set(c.dB);
        if (c.sends < 0) {
            EXPECT_TRUE(dev.calls.empty()) << c.dB;
        } else {
            ASSERT_EQ(dev.calls.size(), 1u) << c.dB;
            EXPECT_EQ(dev.calls[0].req, FPGA_SET_ATTN);
            // The step travels in the argument itself, not behind a pointer.
            EXPECT_EQ(dev.calls[0].arg, (uintptr_t) c.sends) << c.dB;
        }
    }
}

// A driver that delivers a scripted number of bytes per command, adding to `delivered`
// the way a driver would, so a stale count on entry would show.
struct PartialReader {
    // One entry per command, in bytes. A command beyond the end of the script fails with EIO, so
    // an empty script fails at once.
    std::vector<u32> script;
    size_t next = 0;
    // A copy of the request as it came in, taken before the answer changes the count in the
    // caller's record.
    struct Seen {
        u8 *addr;
        u32 wanted, delivered_in;
    };
    std::vector<Seen> seen;
    // The receiver and waterfall records differ in layout but share the field names used here, so
    // one body serves both.
    template <typename Rec>
    int answer(uintptr_t arg, void *data) {
        Rec *r = (Rec *) arg;
        seen.push_back({(u8 *) data, r->wanted, r->delivered});
        // The record has room for just the low 32 bits of the address. The full pointer comes
        // separately as data, and both must name the same place.
        EXPECT_EQ((u32) r->addr, (u32) (uintptr_t) data);
        if (next >= script.size()) {
            errno = EIO;
            return -1;
        }
        u32 n = script[next++];
        // Each byte carries the number of the command that wrote it, starting at 0x41 because the
        // request is already in the list. Stopping at the wanted count keeps an over-delivery from
        // running past the buffer, while the reported count still shows it.
        for (u32 i = 0; i < n && i < r->wanted; i++) ((u8 *) data)[i] = (u8) (0x40 + seen.size());
        r->delivered += n;
        return 0;
    }
};

TEST(ZynqFpgaRead, PartialReadsAskOnlyForTheRemainder) {
    for (bool wf : {false, true}) {
        TestFpgaDevice dev;
        PartialReader pr;
        // The sum is exactly 1024. The zero in second place must lead to another request for the
        // same remainder, not end the read, so the offsets asked for are 0, 100, 100 and 400.
        pr.script = {100, 0, 300, 624};
        dev.answer = [&](const FpgaCall &, uintptr_t arg, void *data) {
            return wf ? pr.answer<fpga_wf_read_t>(arg, data) : pr.answer<fpga_rx_read_t>(arg, data);
        };
        FpgaDeviceScope scope(&dev);
        static u8 buf[1024];
        // The buffer is static and used by both passes, so bytes left from the first could satisfy
        // the checks of the second.
        memset(buf, 0, sizeof buf);
        if (wf) fpga_wf_read(1, buf, 1024);
        else fpga_rx_read(buf, 1024);
        ASSERT_EQ(pr.seen.size(), 4u);
        u32 off = 0;
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(pr.seen[i].addr, buf + off) << i;
            EXPECT_EQ(pr.seen[i].wanted, 1024 - off) << i;
            EXPECT_EQ(pr.seen[i].delivered_in, 0u) << i;
            off += pr.script[i];
        }
        EXPECT_EQ(buf[0], 0x41);
        // Byte 100 comes from the third command, as the second delivered nothing.
        EXPECT_EQ(buf[100], 0x43);
        EXPECT_EQ(buf[400], 0x44);
        EXPECT_EQ(buf[1023], 0x44);
        if (wf) {
            fpga_wf_read_t r;
            memcpy(&r, dev.calls[0].rec.data(), sizeof r);
            EXPECT_EQ((int) r.wf_chan, 1);
        }
    }
}

// The wait for the rest of a receiver block: until it is due, never beyond the 10 ms poll.
TEST(ZynqFpgaRead, WaitForTheRestOfABlockIsTheTimeItNeeds) {
    const double block_s = 512 * 10240 / 122.88e6;  // 42.67 ms: 512 samples at 12 kHz
    // The wait is the missing share of the block plus about 100 us. For 8 of 4096 bytes that is 83
    // + 100 = 183 us, which is raised to the shortest wait of 250. A zero size or a block time
    // that is zero, NaN or infinite gives no usable share and falls back to the 10 ms poll.
    struct Case {
        u32 remaining, bytes;
        double block_s;
        u64 want_us;
    } cases[] = {
        {512, 4096, block_s, 5434},       // an eighth of the block: 5333 us + slack
        {1024, 4096, block_s, 10000},     // a quarter (10.67 ms) is longer than the poll
        {4096, 4096, block_s, 10000},
        {8, 4096, block_s, 250},          // one sample is due at once: the shortest wait
        {512, 4096, 0, 10000},            // no clock known yet: the poll
        {512, 0, block_s, 10000},
        {512, 4096, NAN, 10000},
        {512, 4096, INFINITY, 10000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fpga_rx_wait_us(c.remaining, c.bytes, c.block_s), c.want_us) << c.remaining << " " << c.block_s;
}

TEST(ZynqFpgaRead, FailureAndOverDeliveryStopTheRead) {
    // The number of commands shows where the read stopped. If 2000 bytes were accepted for 1024,
    // the unsigned remainder would wrap to 4294966320 and the read would go on. In the last row
    // 1500 is checked against the 1014 bytes still missing, not against the whole request.
    struct Case {
        std::vector<u32> script;
        size_t commands;
    } cases[] = {
        {{}, 1},          // first command fails
        {{10}, 2},        // second fails: the buffer keeps what arrived
        {{2000}, 1},      // more than asked: an error, not a wrap of the remainder
        {{10, 1500}, 2},
    };
    for (const Case &c : cases) {
        TestFpgaDevice dev;
        PartialReader pr;
        pr.script = c.script;
        dev.answer = [&](const FpgaCall &, uintptr_t arg, void *data) { return pr.answer<fpga_rx_read_t>(arg, data); };
        FpgaDeviceScope scope(&dev);
        static u8 buf[1024];
        fpga_rx_read(buf, 1024);
        EXPECT_EQ(pr.seen.size(), c.commands);
    }
}

TEST(ZynqFpgaWfPool, HandsOutEachChannelOnceAndBlocksWhenEmpty) {
    fpga_wf_pool_init(2);
    int a = fpga_wf_chan_alloc(3), b = fpga_wf_chan_alloc(4);
    EXPECT_NE(a, b);
    EXPECT_TRUE((a == 0 && b == 1) || (a == 1 && b == 0));
    // The owner is kept as the receiver channel plus 10, so 3 becomes 13, receiver 0 stays
    // distinct and 0 can mean free.
    EXPECT_EQ(fpga_wf_chan_owner(a), 13);
    EXPECT_EQ(fpga_wf_chan_owner(b), 14);

    // Channels count from 0, so -1 means that the thread has not got one yet.
    std::atomic<int> got{-1};
    std::thread t([&] { got = fpga_wf_chan_alloc(5); });
    EXPECT_FALSE(testutil::wait_for([&] { return got >= 0; }, 150));  // blocked: none free

    fpga_wf_chan_free(b, 7);  // not the owner: nothing freed, nothing posted
    EXPECT_EQ(fpga_wf_chan_owner(b), 14);
    EXPECT_FALSE(testutil::wait_for([&] { return got >= 0; }, 100));

    fpga_wf_chan_free(b, 4);
    ASSERT_TRUE(testutil::wait_for([&] { return got >= 0; }));
    t.join();
    // The waiting thread must get the very channel that was released, since the other is still
    // owned.
    EXPECT_EQ(got.load(), b);
    EXPECT_EQ(fpga_wf_chan_owner(b), 15);

    // Clean-up path (rx_chan 0) clears whatever owns it; a second free posts nothing.
    fpga_wf_chan_free(a, 0);
    fpga_wf_chan_free(a, 0);
    fpga_wf_chan_free(b, 5);
    fpga_wf_chan_free(b, 5);
    EXPECT_EQ(fpga_wf_chan_owner(a), 0);
    int c = fpga_wf_chan_alloc(1), d = fpga_wf_chan_alloc(2);
    EXPECT_NE(c, d);
    std::atomic<int> third{-1};
    // Had either of the repeated frees above posted, the pool would count more than two channels
    // and this thread would not block.
    std::thread t2([&] { third = fpga_wf_chan_alloc(6); });
    EXPECT_FALSE(testutil::wait_for([&] { return third >= 0; }, 150));  // still only two channels
    fpga_wf_chan_free(c, 1);
    ASSERT_TRUE(testutil::wait_for([&] { return third >= 0; }));
    t2.join();
    // Receiver 0 frees whatever the owner is, so it need not be known which thread ended up with
    // which channel.
    fpga_wf_chan_free(0, 0);
    fpga_wf_chan_free(1, 0);
}

TEST(ZynqFpgaGpio, SettersChangeOnlyTheirBits) {
    TestFpgaDevice dev;
    FpgaDeviceScope scope(&dev);
    // The bits in 0xff000200 belong to none of the setters and must come through each read, change
    // and write untouched.
    dev.gpio = 0xff000200;
    // 0x1a5 cut to 7 bits is 0x25, so bits 7 and 8, used for the amplifier and the LED, are not
    // set by an antenna value that is too large.
    fpga_gpio_set_antenna(0x1a5);  // low 7 bits only
    EXPECT_EQ(dev.gpio, 0xff000225u);
    fpga_gpio_set_pga(true);
    EXPECT_EQ(dev.gpio, 0xff0002a5u);
    fpga_gpio_set_dither(false);
    EXPECT_EQ(dev.gpio, 0xff0002a5u & ~0x40u);
    fpga_gpio_set_led(true);
    EXPECT_EQ(dev.gpio, (0xff0002a5u & ~0x40u) | 0x100u);
    fpga_gpio_set_led(false);
    fpga_gpio_set_pga(false);
    EXPECT_EQ(dev.gpio, 0xff000225u & ~0x40u);

    // A failed read writes nothing.
    dev.calls.clear();
    dev.answer = [](const FpgaCall &c, uintptr_t, void *) {
        if (c.req == FPGA_GET_GPIO) {
            errno = EIO;
            return -1;
        }
        return 0;
    };
    EXPECT_EQ(fpga_gpio_set_led(true), 0);
    // The read must be the sole request: writing after it failed would put an unknown word on all
    // the outputs.
    EXPECT_EQ(dev.requests(), std::vector<unsigned long>{FPGA_GET_GPIO});
}

TEST(ZynqFpgaPps, ReadResults) {
    struct Case {
        int rc, err;
        u32 value;
        u64 want;
    } cases[] = {
        {0, 0, 122880307u, 122880307u},
        {0, 0, 0xfffffff0u, 0xfffffff0ull},  // zero-extended
        {-1, EBUSY, 5, 0},                   // no new pulse
        {-1, EIO, 5, 0},                     // failed read: no stale buffer value
    };
    for (const Case &c : cases) {
        TestFpgaDevice dev;
        dev.answer = [&](const FpgaCall &, uintptr_t arg, void *) {
            // The value is filled in even when the command fails, so a result of 0 shows that the
            // return code decides and not the buffer.
            memcpy((void *) arg, &c.value, 4);
            errno = c.err;
            return c.rc;
        };
        FpgaDeviceScope scope(&dev);
        EXPECT_EQ(fpga_pps_read(), c.want);
        EXPECT_EQ(dev.calls[0].req, FPGA_PPS_READ);
    }
}

TEST(ZynqFpgaIdentity, SignatureAndDna) {
    TestFpgaDevice dev;
    dev.answer = [](const FpgaCall &c, uintptr_t arg, void *) {
        if (c.req == FPGA_GET_DNA) {
            u32 w[2] = {0x89abcdef, 0x01234567};  // low word first
            memcpy((void *) arg, w, 8);
        } else if (c.req == FPGA_GET_SIGNATURE) {
            u32 s = 0x0a0f;
            memcpy((void *) arg, &s, 4);
        }
        return 0;
    };
    FpgaDeviceScope scope(&dev);
    EXPECT_EQ(fpga_device_dna(), 0x0123456789abcdefull);
    EXPECT_EQ(fpga_signature(), 0x0a0fu);
}

TEST(ZynqFpgaIdentity, FailedSignatureIsFatal) {
    // The statement runs in a child process that exits, so the device is installed without a scope
    // and the parent's backend is not touched.
    EXPECT_FATAL(
        {
            TestFpgaDevice dev;
            dev.answer = [](const FpgaCall &, uintptr_t, void *) {
                errno = EIO;
                return -1;
            };
            fpga_dev_install(&dev);
            fpga_signature();
        },
        "Get FPGA Signature failed");
}

TEST(ZynqFpgaTune, FrequencyAndWaterfallRecords) {
    TestFpgaDevice dev;
    FpgaDeviceScope scope(&dev);
    // The increments need 48 and 36 bits, so one cut to 32 bits on its way into the record would
    // show.
    fpga_rx_set_freq(3, 0x123456789abcull);
    fpga_wf_params(1, 64, 0xfedcba987ull);
    fpga_wf_start(1, 99);
    ASSERT_EQ(dev.calls.size(), 3u);
    fpga_rx_freq_t f;
    // Copied out because the recorded bytes are a plain vector, while the record is packed.
    memcpy(&f, dev.calls[0].rec.data(), sizeof f);
    EXPECT_EQ((u32) f.rx_chan, 3u);
    EXPECT_EQ((u64) f.phase_inc, 0x123456789abcull);
    fpga_wf_params_t p;
    memcpy(&p, dev.calls[1].rec.data(), sizeof p);
    EXPECT_EQ((int) p.wf_chan, 1);
    EXPECT_EQ((int) p.decim, 64);
    EXPECT_EQ((u64) p.phase_inc, 0xfedcba987ull);
    EXPECT_EQ(dev.calls[2].req, FPGA_WF_START);
    // The command carries the waterfall channel by value, and the 99 does not appear in it.
    EXPECT_EQ(dev.calls[2].arg, 1u);
}
