// The audio stream's own commands (tuning, modes, filters, AGC, squelch, noise
// processing) on channel 1 of a signed-in SND record, as its task offers what the common
// interpreter left. First byte: bits 0-1 the output rate (12000, 20250, 24000, 8000).
#include <cstring>

#include "rx/snd/snd.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "tests/fuzz/cmd_util.h"

namespace {

const int kCh = 1;
int rate;

const fuzz::CmdTarget kTarget{
    .type = STREAM_SOUND,
    .ch = kCh,
    .start =
        [](conn_t *c, uint8_t first) {
            static const int rates[4] = {12000, 20250, 24000, 8000};
            rate = rates[first & 3];
            c->auth = 1;
            snd_defaults(&snd_inst[kCh]);
            memset((void *) &wf_inst.wf[kCh], 0, sizeof(wf_t));
        },
    .command = [](conn_t *c, char *t, bool) { snd_cmd(c, kCh, t, rate); },
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
