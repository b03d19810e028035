#pragma once
// The simulated FPGA: answers the device command set from software. Its settings come
// from "/sim/fpga.json" under the board root (all optional):
//   {"rx_chans": 8, "wf_chans": 2, "dna": "0x5a5a0123456789ab", "adc_ppm": 0,
//    "gpio": 0, "dc_offset": 0.02}
// rx_chans/wf_chans go into the signature, "dna" is the device identity, "adc_ppm" the
// error of the ADC clock (it shifts tuning, sample rates and the PPS tick counts alike),
// "dc_offset" the receiver's DC offset in converted units (the server's DC_offset_I/Q
// cancel it), "gpio" the GPIO word at power-up.
//
// Receiver channels and waterfall channels are software down-converters of the scene
// (zynq/sim/scene.h), paced in real time from the moment they start. The scene is read
// at open and again whenever "/sim/scene.json" changes (checked once a second); a bad
// file is logged and the previous scene kept.
#include <string>

#include "support/types.h"
#include "zynq/fpga_dev.h"

namespace sim {
struct Scene;
}

class SimFpga;

// A new simulated FPGA for an ADC clock of `adc_clock_nom` Hz (settings read at open).
SimFpga *sim_fpga_create(double adc_clock_nom);
FpgaDevice *sim_fpga_device(SimFpga *f);
void sim_fpga_destroy(SimFpga *f);

// Inspection for tests and diagnostics.
struct sim_fpga_state_t {
    int rx_chans, wf_chans;
    u64 dna;
    double adc_clock;   // the true clock, with its ppm error
    u32 attn_steps;
    u32 vga_mode;
    u32 clock_sel;
    u32 gpio;
    bool rx_started;
    double rx_rate;     // Hz
    u64 rx_rows_lost;   // sample rows dropped because the reader fell behind
    std::string bitstream;  // first line of the loaded bitstream ("/dev/xdevcfg"), "" when none
    int scene_loads;
    int scene_sources;
};
sim_fpga_state_t sim_fpga_state(SimFpga *f);
// Re-reads the scene now (normally done when the file changes).
void sim_fpga_reload_scene(SimFpga *f);
