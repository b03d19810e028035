// The common command interpreter behind every stream (gate, "SET auth", the common
// commands, configuration saving in pieces), on a record of a SND, W/F or EXT stream.
// First byte: bits 0-1 stream kind, bit 2 signed in as administrator, bit 3 signed in.
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "tests/fuzz/cmd_util.h"

namespace {

const char *kMain = "{\"rx_name\": \"fuzz\", \"index_html_params\": {}}";
const char *kAdmin = "{\"port\": 0, \"user_password\": \"\", \"admin_password\": \"\"}";
conn_t *c;
std::string main_text, admin_text;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init(kMain, kAdmin);
    fuzz::fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_conns_init();
    c = fuzz::ws_conn(STREAM_SOUND, 0);
    main_text = cfg->json;
    admin_text = adm->json;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    static const int kinds[4] = {STREAM_SOUND, STREAM_WATERFALL, STREAM_EXT, STREAM_SOUND};
    int kind = kinds[data[0] & 3];
    fuzz::conn_reset(c, kind, 0);
    c->auth_admin = (data[0] >> 2) & 1;
    c->auth = (data[0] >> 3) & 1;
    rx_common_cmd_init(c);
    for (std::string &t : fuzz::commands(data + 1, size - 1)) rx_common_cmd(kind, c, t.data());
    // Changed documents are put back, so that every input starts from the same configuration.
    save_config_reset();
    if (main_text != cfg->json) {
        fuzz::write_file("/root/config/sondrel.json", main_text);
        _cfg_load_json(cfg);
    }
    if (admin_text != adm->json) {
        fuzz::write_file("/root/config/admin.json", admin_text);
        _cfg_load_json(adm);
    }
    return 0;
}
