#pragma once
// The simulated FPGA: answers the device command set from software. Its settings come
// from "/sim/fpga.json" under the board root (all optional):
//   {"rx_chans": 8, "wf_chans": 2, "dna": "0x5a5a0123456789ab", "adc_ppm": 0,
//    "gpio": 0, "dc_offset": 0.02}
// rx_chans/wf_chans go into the signature, "dna" is the device identity, "adc_ppm" the
// error of the synthesiser's reference, "dc_offset" the receiver's DC offset in converted
// units (the server's DC_offset_I/Q cancel it), "gpio" the GPIO word at power-up.
//
// The ADC clock is what the simulated Si5351's registers make of that reference on
// output 0 (the nominal clock with the error until the board code has programmed it), so
// the GPS correction of the synthesiser acts on it: tuning, the PPS tick counts and the
// waterfall rate follow. The PPS pulses come at the whole seconds of UTC.
//
// Receiver channels and waterfall channels are software down-converters of the scene
// (zynq/sim/scene.h), paced in real time from the moment they start, each seeing the scene
// through its decimator's response. Waterfall samples are 2 units per receiver unit at
// decimation 1; above it the decimator scales up so that the noise keeps the same RMS,
// 2 x sqrt(noise density x ADC clock), in every zoom. The scene is read at open and again
// whenever "/sim/scene.json" changes (checked once a second); a bad file is logged and
// the previous scene kept. Readers hold a reference to the scene they render.
#include <string>

#include "support/types.h"
#include "zynq/fpga_dev.h"

namespace sim {
struct Scene;
}

class SimFpga;

// A new simulated FPGA for an ADC clock of `adc_clock_nom` Hz (settings read at open).
SimFpga *sim_fpga_create(double adc_clock_nom);
// Steady-clock seconds at which the latest simulated board's scene time began; 0 before one.
double sim_scene_epoch();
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
// Waterfall samples to the ADC's 16-bit units: rounded to even, clamped, NaN to the lowest.
void sim_wf_to_s16(const float *in, int n, int16_t *out);
