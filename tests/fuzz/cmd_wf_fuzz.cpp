// The waterfall stream's own commands (zoom, pan, speed, range, window, interpolation)
// on channel 1 of a signed-in W/F record. First byte: bit 0 the shared-waterfall zoom
// limit, bit 1 a channel without the FPGA's waterfall.
#include <cstring>

#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "tests/fuzz/cmd_util.h"

namespace {

const int kCh = 1;

const fuzz::CmdTarget kTarget{
    .type = STREAM_WATERFALL,
    .ch = kCh,
    .setup = [] { rx_waterfall_init(); },
    .start =
        [](conn_t *c, uint8_t first) {
            c->auth = 1;
            c->adc_clock = 122.88e6;
            wf_t *w = &wf_inst.wf[kCh];
            memset((void *) w, 0, sizeof *w);
            w->rx_chan = kCh;
            w->zoom = -1;
            w->has_fpga_wf = !(first & 2);
            bandwidth = 61.44e6;
            wf_zoom_max = first & 1 ? WF_ZOOM_MAX_SHARED : WF_ZOOM_MAX;
        },
    .command = [](conn_t *c, char *t, bool) { wf_cmd(c, kCh, t); },
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
