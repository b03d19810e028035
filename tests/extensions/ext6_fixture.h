#pragma once
// A channel bound to a loopback EXT connection, for the glue tests of the display
// extensions: commands in, the browser's frames read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rx/ext/ext.h"
#include "init/globals.h"
#include "zynq/clock.h"
#include "tests/extensions/ext_conn_fixture.h"

namespace exttest {

class BoundChannel : public ::testing::Test {
  protected:
    static constexpr int ch = 4;
    void SetUp() override {
        // The channel's rate as the board's start-up sets it: about 12 kHz.
        saved_decim = rx_decim;
        saved_base = clk.adc_clock_base;
        if (clk.adc_clock_base == 0) clk.adc_clock_base = adc_clock_nom;
        if (rx_decim == 0) rx_decim = (int) (adc_clock_nom / 12000);
        ASSERT_TRUE(ec.open(ch));
        ext_channel_clear(ch);
        ext_chans[ch].conn = ec.conn();
        ext_chans[ch].valid = 1;
    }
    void TearDown() override {
        ext_channel_clear(ch);
        rx_decim = saved_decim;
        clk.adc_clock_base = saved_base;
    }
    // Every frame sent since the last call.
    std::vector<std::string> frames() {
        std::vector<std::string> v;
        ec.marker();
        for (std::string f; (f = ec.next(5000)) != "marker" && f != "<none>";) v.push_back(f);
        return v;
    }
    static std::vector<std::string> with_prefix(const std::vector<std::string> &v, const std::string &p) {
        std::vector<std::string> r;
        for (const std::string &f : v)
            if (f.rfind(p, 0) == 0) r.push_back(f);
        return r;
    }
    ExtConn ec;
    int saved_decim = 0;
    double saved_base = 0;
};

}  // namespace exttest
