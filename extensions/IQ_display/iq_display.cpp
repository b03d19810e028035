// I/Q display glue: the browser's commands, the channel's pre-AGC I/Q hook, constellation
// frames and the loop's status.
#include "extensions/IQ_display/iq_display.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "extensions/IQ_display/iq_display_core.h"
#include "rx/ext/ext.h"
#include "support/log.h"
#include "zynq/clock.h"

namespace {

// One record a channel, made at the first "SET ext_server_init" and never freed: the audio
// task may be inside the hook of a batch that began before the close. The lock keeps the
// commands and the hook apart.
struct chan_t {
    std::mutex lock;
    bool open = false;
    std::unique_ptr<IqDisplay> d;
    std::vector<std::vector<u1_t>> frames;
    std::vector<iq_status_t> status;
};
chan_t chans[N_CHANS_MAX];

ext_t iq_ext = {"IQ_display", iq_display_main, iq_display_close, iq_display_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void iq_display_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!ext_chan_ok(ch)) return;
    chan_t &c = chans[ch];
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.open) return;
        c.d->process(samps, n, c.frames, c.status);
    }
    // Only this task fills and empties the two lists.
    for (const auto &f : c.frames) ext_send_msg_data(ch, false, f[0], f.data() + 1, (int) f.size() - 1);
    for (const iq_status_t &s : c.status)
        ext_send_msg(ch, false, "EXT cmaI=%e cmaQ=%e df=%e phase=%f adc_clock=%.0f", (double) s.cmaI, (double) s.cmaQ,
                     (double) s.df, (double) s.phase, adc_clock_system());
    c.frames.clear();
    c.status.clear();
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    chan_t &c = chans[a.ch];
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.d) c.d = std::make_unique<IqDisplay>();
        *c.d = IqDisplay();
        c.open = true;
    }
    ext_send_ready(a.ch);
    return 1;
}
const ext_cmd_row_t ready_rows[] = {{"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd}};

// The rows below run under the channel's lock, on an open channel.
int run_cmd(ext_cmd_t &a) {
    int v;
    if (sscanf(a.cmd, "SET run=%d", &v) != 1) return 0;
    if (v) {
        chans[a.ch].d->run((float) ext_sample_rate(a.ch));
        ext_set_iq_callback(iq_display_receive_iq, a.ch, 0);
    } else {
        ext_clear_iq_callback(a.ch);
    }
    return 1;
}

// "SET name=%d" rows: Set is the display's setter.
template <void (IqDisplay::*Set)(int)> int int_cmd(ext_cmd_t &a, const char *fmt) {
    int v;
    if (sscanf(a.cmd, fmt, &v) != 1) return 0;
    (chans[a.ch].d.get()->*Set)(v);
    return 1;
}

int pll_mode_cmd(ext_cmd_t &a) {
    int m = 0, arg = 0;
    if (sscanf(a.cmd, "SET pll_mode=%d arg=%d", &m, &arg) != 2) return 0;
    chans[a.ch].d->set_pll_mode(m, arg);
    return 1;
}

int pll_bandwidth_cmd(ext_cmd_t &a) {
    float f = 0;
    if (sscanf(a.cmd, "SET pll_bandwidth=%f", &f) != 1) return 0;
    if (!chans[a.ch].d->set_bandwidth(f)) log_printf("IQ_display: RX%d %s refused\n", a.ch, a.cmd + 4);
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET run=", CMD_PREFIX, CMD_ANY, run_cmd},
    {"SET gain=", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return int_cmd<&IqDisplay::set_gain>(a, "SET gain=%d"); }},
    {"SET points=", CMD_PREFIX, CMD_ANY,
     [](ext_cmd_t &a) { return int_cmd<&IqDisplay::set_points>(a, "SET points=%d"); }},
    {"SET pll_mode=", CMD_PREFIX, CMD_ANY, pll_mode_cmd},
    {"SET pll_bandwidth=", CMD_PREFIX, CMD_ANY, pll_bandwidth_cmd},
    {"SET draw=", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return int_cmd<&IqDisplay::set_draw>(a, "SET draw=%d"); }},
    {"SET display_mode=", CMD_PREFIX, CMD_ANY,
     [](ext_cmd_t &a) { return int_cmd<&IqDisplay::set_display_mode>(a, "SET display_mode=%d"); }},
    {"SET clear", CMD_EXACT, CMD_ANY, [](ext_cmd_t &a) { return chans[a.ch].d->clear(), 1; }},
};

}  // namespace

bool iq_display_msgs(char *msg, int ch) {
    if (!ext_chan_ok(ch)) return false;
    if (ext_cmds_run(ready_rows, msg, ch)) return true;
    chan_t &c = chans[ch];
    std::lock_guard<std::mutex> g(c.lock);
    return c.open && ext_cmds_run(rows, msg, ch);
}

void iq_display_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    ext_clear_iq_callback(ch);
    std::lock_guard<std::mutex> g(chans[ch].lock);
    chans[ch].open = false;
}

void iq_display_main() { ext_register(&iq_ext); }
