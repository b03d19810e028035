// The waterfall stream's own commands (zoom, pan, speed, range, window, interpolation)
// on channel 1 of a signed-in W/F record. First byte: bit 0 the shared-waterfall zoom
// limit, bit 1 a channel without the FPGA's waterfall.
#include <cstring>

#include "init/globals.h"
#include "rx/conn.h"
#include "rx/stream_env.h"
#include "rx/wf.h"
#include "tests/fuzz/cmd_util.h"

namespace {
conn_t *c;
const int kCh = 1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    fuzz::fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_waterfall_init();
    c = fuzz::ws_conn(STREAM_WATERFALL, kCh);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    fuzz::conn_reset(c, STREAM_WATERFALL, kCh);
    c->auth = 1;
    c->adc_clock = 122.88e6;
    wf_t *w = &wf_inst.wf[kCh];
    memset((void *) w, 0, sizeof *w);
    w->rx_chan = kCh;
    w->zoom = -1;
    w->has_fpga_wf = !(data[0] & 2);
    bandwidth = 61.44e6;
    wf_zoom_max = data[0] & 1 ? WF_ZOOM_MAX_SHARED : WF_ZOOM_MAX;
    for (std::string &t : fuzz::commands(data + 1, size - 1)) wf_cmd(c, kCh, t.c_str());
    return 0;
}
