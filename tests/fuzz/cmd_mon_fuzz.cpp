// The monitor stream's commands (camping on a channel, the waiting queue) and its idle
// step, on a signed-in MON record, after the common interpreter.
#include "rx/mon/mon.h"
#include "tests/fuzz/cmd_util.h"

namespace {

mon_state_t st;

const fuzz::CmdTarget kTarget{
    .type = STREAM_MONITOR,
    .ch = -1,
    .start =
        [](conn_t *c, uint8_t) {
            c->auth = 1;
            c->keepalive_time = 0;
            st = mon_state_t{-1, false};
        },
    .common = true,
    .command =
        [](conn_t *c, char *t, bool handled) {
            if (!handled) rx_monitor_cmd(c, &st, t);
            rx_monitor_idle(c, &st);
        },
    .finish =
        [](conn_t *c) {
            rx_monitor_uncamp(c);
            rx_monitor_qset(c, false);
        },
};

}  // namespace

FUZZ_CMD_TARGET(kTarget)
