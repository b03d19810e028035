// The common command interpreter behind every stream (gate, "SET auth", the common
// commands, configuration saving in pieces), on a record of a SND, W/F or EXT stream.
// First byte: bits 0-1 stream kind, bit 2 signed in as administrator, bit 3 signed in.
#include "tests/fuzz/cmd_util.h"

namespace {

const fuzz::CmdTarget kTarget{
    .type = STREAM_SOUND,
    .ch = 0,
    .main_json = "{\"rx_name\": \"fuzz\", \"index_html_params\": {}}",
    .admin_json = "{\"port\": 0, \"user_password\": \"\", \"admin_password\": \"\"}",
    .kind =
        [](uint8_t first) {
            static const int kinds[4] = {STREAM_SOUND, STREAM_WATERFALL, STREAM_EXT, STREAM_SOUND};
            return kinds[first & 3];
        },
    .start =
        [](conn_t *c, uint8_t first) {
            c->auth_admin = (first >> 2) & 1;
            c->auth = (first >> 3) & 1;
        },
    .common = true,
    .same_documents = true,
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
