// The monitor stream's commands (camping on a channel, the waiting queue) and its idle
// step, on a signed-in MON record, after the common interpreter.
#include <cstring>
#include <string>

#include "init/globals.h"
#include "rx/conn.h"
#include "rx/mon.h"
#include "rx/rx_cmd.h"
#include "tests/fuzz/cmd_util.h"

namespace {
conn_t *c;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    fuzz::fpga_quiet_install();
    rx_chans = 8;
    wf_chans = 2;
    rx_conns_init();
    c = fuzz::ws_conn(STREAM_MONITOR, -1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size == 0) return 0;
    fuzz::conn_reset(c, STREAM_MONITOR, -1);
    c->auth = 1;
    c->keepalive_time = 0;
    mon_state_t st{-1, false};
    rx_common_cmd_init(c);
    for (std::string &t : fuzz::commands(data + 1, size - 1)) {
        if (!rx_common_cmd(STREAM_MONITOR, c, t.data())) rx_monitor_cmd(c, &st, t.data());
        rx_monitor_idle(c, &st);
    }
    rx_monitor_uncamp(c);
    rx_monitor_qset(c, false);
    return 0;
}
