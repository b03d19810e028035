#pragma once
// A scripted FPGA backend for tests: records every command and lets the test answer it.
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "zynq/fpga.h"
#include <unistd.h>

// A fatal error of the server (panic, sys_panic): exit status 255, its text on standard
// output, which the death test sees once it goes to standard error.
#define EXPECT_FATAL(stmt, regex) \
    EXPECT_EXIT( \
        { \
            dup2(2, 1); \
            stmt; \
        }, \
        testing::ExitedWithCode(255), regex)

struct FpgaCall {
    unsigned long req;
    uintptr_t arg;
    std::vector<u8> rec;  // the record as it arrived (read-write and write records)
    void *data;
};

class TestFpgaDevice : public FpgaDevice {
  public:
    // Answer: return value of the command; may fill *arg's record; set errno for -1.
    std::function<int(const FpgaCall &, uintptr_t arg, void *data)> answer;
    std::function<void()> on_open;
    std::vector<FpgaCall> calls;
    std::mutex m;
    int opens = 0;
    u32 gpio = 0;
    u32 signature = 0x0208;

    int open() override {
        opens++;
        if (on_open) on_open();
        return 7;
    }
    void close() override {}
    int command(unsigned long req, uintptr_t arg, void *data) override {
        FpgaCall c{req, arg, {}, data};
        size_t sz = (req >> 16) & 0x3fff;
        unsigned dir = (unsigned) (req >> 30);
        if (dir != FPGA_IOC_R && !(dir == FPGA_IOC_W && sz == 4)) c.rec.assign((u8 *) arg, (u8 *) arg + sz);
        {
            std::lock_guard<std::mutex> g(m);
            calls.push_back(c);
        }
        if (answer) return answer(c, arg, data);
        switch (req) {
            case FPGA_GET_GPIO: memcpy((void *) arg, &gpio, 4); return 0;
            case FPGA_SET_GPIO: gpio = (u32) arg; return 0;
            case FPGA_GET_SIGNATURE: memcpy((void *) arg, &signature, 4); return 0;
            default: return 0;
        }
    }
    std::vector<unsigned long> requests() {
        std::lock_guard<std::mutex> g(m);
        std::vector<unsigned long> r;
        for (auto &c : calls) r.push_back(c.req);
        return r;
    }
};

// Installs a device for one test and puts the default back afterwards.
struct FpgaDeviceScope {
    explicit FpgaDeviceScope(FpgaDevice *d) { fpga_dev_install(d); }
    ~FpgaDeviceScope() { fpga_dev_install(nullptr); }
};
