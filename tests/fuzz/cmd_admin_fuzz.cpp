// The admin stream's own commands on a signed-in administrator's record, after the common
// interpreter, as its task passes them. Left out: what ends or restarts the process, opens
// the root console, or reaches other hosts (restart, reboot, power_off, console_open,
// check_port_open, dx_comm_download, force_check, DUC_start, rev_register, public_wakeup).
#include <cstring>
#include <string>

#include "rx/admin/admin.h"
#include "support/log.h"
#include "tests/fuzz/cmd_util.h"

namespace {

const char *const kLeftOut[] = {"SET restart", "SET reboot", "SET power_off", "SET console_open",
                                "SET check_port_open", "SET dx_comm_download", "SET force_check", "SET DUC_start",
                                "SET rev_register", "SET public_wakeup"};

const fuzz::CmdTarget kTarget{
    .type = STREAM_ADMIN,
    .ch = -1,
    .main_json = "{\"rx_name\": \"fuzz\"}",
    .admin_json = "{\"port\": 0, \"admin_password\": \"x\"}",
    // The saved log is the input's own: "SET log_update" sends it whole.
    .start =
        [](conn_t *c, uint8_t) {
            c->auth = c->auth_admin = 1;
            log_save_clear();
        },
    .common = true,
    .take =
        [](const std::string &t) {
            for (const char *p : kLeftOut)
                if (t.compare(0, strlen(p), p) == 0) return false;
            return true;
        },
    .command =
        [](conn_t *c, char *t, bool handled) {
            if (!handled) rx_admin_cmd(c, t);
        },
    .same_documents = true,
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
