// The audio stream's own commands (tuning, modes, filters, AGC, squelch, noise
// processing) on channel 1 of a signed-in SND record, as its task offers what the common
// interpreter left. First byte: bits 0-1 the output rate (12000, 20250, 24000, 8000).
#include <cstring>

#include "init/globals.h"
#include "rx/conn.h"
#include "rx/snd.h"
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
    c = fuzz::ws_conn(STREAM_SOUND, kCh);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    static const int rates[4] = {12000, 20250, 24000, 8000};
    int rate = rates[data[0] & 3];
    fuzz::conn_reset(c, STREAM_SOUND, kCh);
    c->auth = 1;
    snd_defaults(&snd_inst[kCh]);
    memset((void *) &wf_inst.wf[kCh], 0, sizeof(wf_t));
    for (std::string &t : fuzz::commands(data + 1, size - 1)) snd_cmd(c, kCh, t.c_str(), rate);
    return 0;
}
