// The label commands (update, filter, markers, lists) as any stream passes them on, over a
// stored list of labels. First byte: bit 2 signed in as administrator.
#include <string>

#include "rx/dx/dx.h"
#include "tests/fuzz/cmd_util.h"
#include "tests/rx/dx/dx_fixture.h"

namespace {

std::string list;
bool edited;

const fuzz::CmdTarget kTarget{
    .type = STREAM_SOUND,
    .ch = 0,
    .setup =
        [] {
            list = dxfix::dx_fixture_json(40, 3);
            fuzz::write_file("/root/config/dx.json", list);
            dx_db_init();
        },
    .start =
        [](conn_t *c, uint8_t first) {
            c->auth = 1;
            c->auth_admin = (first >> 2) & 1;
            edited = false;
        },
    .common = true,
    // Every command goes in; an update is noted, so that the next input starts from the
    // same list.
    .take =
        [](const std::string &t) {
            edited |= t.compare(0, 10, "SET DX_UPD") == 0;
            return true;
        },
    .finish =
        [](conn_t *) {
            if (edited) dx_reload_text(DB_STORED, list.data(), list.size());
        },
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
