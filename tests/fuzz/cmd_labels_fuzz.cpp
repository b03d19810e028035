// The label commands (update, filter, markers, lists) as any stream passes them on, over a
// stored list of labels. First byte: bit 2 signed in as administrator.
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/dx.h"
#include "rx/rx_cmd.h"
#include "tests/fuzz/cmd_util.h"
#include "tests/rx/dx_fixture.h"

namespace {
conn_t *c;
std::string list;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    list = dxfix::dx_fixture_json(40, 3);
    fuzz::env_init();
    fuzz::write_file("/root/config/dx.json", list);
    fuzz::fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_conns_init();
    dx_db_init();
    c = fuzz::ws_conn(STREAM_SOUND, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    fuzz::conn_reset(c, STREAM_SOUND, 0);
    c->auth = 1;
    c->auth_admin = (data[0] >> 2) & 1;
    rx_common_cmd_init(c);
    bool edited = false;
    for (std::string &t : fuzz::commands(data + 1, size - 1)) {
        edited |= t.compare(0, 10, "SET DX_UPD") == 0;
        rx_common_cmd(STREAM_SOUND, c, t.data());
    }
    // Every input starts from the same list.
    if (edited) dx_reload_text(DB_STORED, list.data(), list.size());
    return 0;
}
