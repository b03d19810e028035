// The admin stream's own commands on a signed-in administrator's record, after the common
// interpreter, as its task passes them. Left out: what ends or restarts the process, opens
// the root console, or reaches other hosts (restart, reboot, power_off, console_open,
// check_port_open, dx_comm_download, force_check, DUC_start, rev_register, public_wakeup).
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/admin.h"
#include "rx/conn.h"
#include "rx/rx_cmd.h"
#include "tests/fuzz/cmd_util.h"

namespace {
conn_t *c;
std::string main_text, admin_text;
const char *const kLeftOut[] = {"SET restart", "SET reboot", "SET power_off", "SET console_open",
                                "SET check_port_open", "SET dx_comm_download", "SET force_check", "SET DUC_start",
                                "SET rev_register", "SET public_wakeup"};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init("{\"rx_name\": \"fuzz\"}", "{\"port\": 0, \"admin_password\": \"x\"}");
    fuzz::fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_conns_init();
    c = fuzz::ws_conn(STREAM_ADMIN, -1);
    main_text = cfg->json;
    admin_text = adm->json;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    fuzz::conn_reset(c, STREAM_ADMIN, -1);
    c->auth = c->auth_admin = 1;
    rx_common_cmd_init(c);
    for (std::string &t : fuzz::commands(data + 1, size - 1)) {
        bool skip = false;
        for (const char *p : kLeftOut) skip |= t.compare(0, strlen(p), p) == 0;
        if (skip) continue;
        if (!rx_common_cmd(STREAM_ADMIN, c, t.data())) rx_admin_cmd(c, t.data());
    }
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
