// The Sun audio test-file reader of the extensions: any file in place of "CW.test.au" is
// mapped, played back through the CW decoder's audio hook over its whole length (and past
// its end, where playback starts over) and decoded.
#include <cstring>
#include <string>

#include "extensions/CW_decoder/cw.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
const int kCh = 3;
bool cmd(const char *t) {
    std::string s = t;
    return cw_msgs(s.data(), kCh);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    rx_chans = 8;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    std::string path = fuzz::root() + "/media/mmcblk0p1/config/samples/CW.test.au";
    fuzz::write_file("/media/mmcblk0p1/config/samples/CW.test.au", std::string((const char *) data, size));
    if (!cw_test_file_load(path.c_str())) return 0;
    cmd("SET ext_server_init");
    cmd("SET cw_train=0");
    cmd("SET cw_test=1");
    s2_t block[512];
    size_t blocks = size / 1024 + 2;
    if (blocks > 64) blocks = 64;
    for (size_t b = 0; b < blocks; b++) {
        cw_test_audio(kCh, 0, 512, block, 7030000);
        cw_decode_block(kCh, block, 512);
    }
    cmd("SET cw_test=0");
    return 0;
}
