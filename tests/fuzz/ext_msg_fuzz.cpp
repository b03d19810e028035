// The extension message path: commands on an EXT connection go to the common interpreter,
// then to the framework (switch, blur, lock status, keep-alive), then to the bound
// extension's handler; the audio hooks an extension set run on a block as the audio task
// would run them; the connection then closes as the EXT task closes it.
// First byte: bit 0 signed in.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/CW_decoder/cw.h"
#include "extensions/FT8/ft8_driver.h"
#include "extensions/ext_init.h"
#include "rx/ext/ext.h"
#include "rx/ext/ext_c2s.h"
#include "tests/fuzz/cmd_util.h"

namespace {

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

const fuzz::CmdTarget kTarget{
    .type = STREAM_EXT,
    .ch = kCh,
    .setup =
        [] {
            fuzz::write_file("/media/mmcblk0p1/config/samples/CW.test.au", au_file());
            // Inputs start and close FT8 all the time: one kept decoder set saves mapping and
            // planning it again for each.
            decode_ft8_hold_spare(true);
            extint_load_extensions(false);
        },
    .start = [](conn_t *c, uint8_t first) { c->auth = first & 1; },
    .common = true,
    .command =
        [](conn_t *c, char *t, bool handled) {
            if (!handled) extint_cmd(c, t);
            extint_poll(c);
            s2_t block[512];
            memset(block, 0, sizeof block);
            if (ext_audio_func_t f = ext_chans[kCh].audio_func.load()) f(kCh, 0, 512, block, 7030000);
            // The I/Q and spectrum hooks of the display extensions, on a carrier (made once:
            // its sines took a fifth of every input). Hooks get a copy they may write.
            static const std::vector<TYPECPX> carrier = [] {
                std::vector<TYPECPX> v(1024);
                for (int i = 0; i < 1024; i++) v[i] = TYPECPX{(float) (3000 * cos(i * 0.3)), (float) (3000 * sin(i * 0.3))};
                return v;
            }();
            TYPECPX iq[1024];
            memcpy(iq, carrier.data(), sizeof iq);
            if (ext_iq_func_t f = ext_chans[kCh].iq_func[0].load()) f(kCh, 0, 512, iq, 0);
            if (ext_fft_func_t f = ext_chans[kCh].fft_func.load()) f(kCh, 0, 2, 2, 1024, iq);
        },
    .finish =
        [](conn_t *c) {
            c->killed = 1;
            extint_poll(c);
            for (int ch = 0; ch < N_CHANS_MAX; ch++) ext_channel_clear(ch);
        },
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
