// The extension message path: commands on an EXT connection go to the common interpreter,
// then to the framework (switch, blur, lock status, keep-alive), then to the bound
// extension's handler; the audio hooks an extension set run on a block as the audio task
// would run them; the connection then closes as the EXT task closes it.
// First byte: bit 0 signed in.
#include <cstring>
#include <string>

#include "extensions/CW_decoder/cw.h"
#include "extensions/ext.h"
#include "extensions/ext_c2s.h"
#include "extensions/ext_small.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "tests/fuzz/cmd_util.h"

namespace {
conn_t *c;
const int kCh = 2;

// A short Sun audio file of a keyed tone for the CW decoder's test playback.
std::string au_file() {
    std::string h = std::string(".snd") + std::string("\0\0\0\x20", 4) + std::string("\xff\xff\xff\xff", 4) +
                    std::string("\0\0\0\3", 4) + std::string("\0\0\x2e\xe0", 4) + std::string("\0\0\0\1", 4);
    h.resize(32, '\0');
    for (int i = 0; i < 6000; i++) {
        int v = (i / 1200) % 2 ? (int) (8000 * ((i % 15) - 7) / 7) : 0;
        h.push_back((char) ((v >> 8) & 0xff));
        h.push_back((char) (v & 0xff));
    }
    return h;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    fuzz::write_file("/media/mmcblk0p1/config/samples/CW.test.au", au_file());
    fuzz::fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_conns_init();
    // Every extension of the list but DRM, whose entry forks its receiver processes.
    cw_main();
    FSK_main();
    IBP_scan_main();
    NAVTEX_main();
    S_meter_main();
    colormap_main();
    devl_main();
    iframe_main();
    noise_blank_main();
    noise_filter_main();
    waterfall_main();
    c = fuzz::ws_conn(STREAM_EXT, kCh);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    fuzz::conn_reset(c, STREAM_EXT, kCh);
    c->auth = data[0] & 1;
    rx_common_cmd_init(c);
    s2_t block[512];
    for (std::string &t : fuzz::commands(data + 1, size - 1)) {
        if (!rx_common_cmd(STREAM_EXT, c, t.data())) extint_cmd(c, t.data());
        extint_poll(c);
        ext_chan_t &e = ext_chans[kCh];
        memset(block, 0, sizeof block);
        if (ext_audio_func_t f = e.audio_func.load()) f(kCh, 0, 512, block, 7030000);
    }
    c->killed = 1;
    extint_poll(c);
    for (int ch = 0; ch < N_CHANS_MAX; ch++) ext_channel_clear(ch);
    return 0;
}
