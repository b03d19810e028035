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

constexpr int N_CH = N_CHANS_MAX;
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
chan_t chans[N_CH];
bool chan_ok(int ch) { return ch >= 0 && ch < N_CH; }

ext_t iq_ext = {"IQ_display", iq_display_main, iq_display_close, iq_display_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void iq_display_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!chan_ok(ch)) return;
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

bool iq_display_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    chan_t &c = chans[ch];
    if (strcmp(msg, "SET ext_server_init") == 0) {
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (!c.d) c.d = std::make_unique<IqDisplay>();
            *c.d = IqDisplay();
            c.open = true;
        }
        ext_send_msg(ch, false, "EXT ready");
        return true;
    }
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.open) return false;
    IqDisplay &d = *c.d;
    bool taken = false;
    int a = 0, b = 0;
    float f = 0;
    // One text may match several forms: each that matches applies, in this order.
    if (sscanf(msg, "SET run=%d", &a) == 1) {
        if (a) {
            d.run((float) ext_sample_rate(ch));
            ext_set_iq_callback(iq_display_receive_iq, ch, 0);
        } else {
            ext_clear_iq_callback(ch);
        }
        taken = true;
    }
    if (sscanf(msg, "SET gain=%d", &a) == 1) d.set_gain(a), taken = true;
    if (sscanf(msg, "SET points=%d", &a) == 1) d.set_points(a), taken = true;
    if (sscanf(msg, "SET pll_mode=%d arg=%d", &a, &b) == 2) d.set_pll_mode(a, b), taken = true;
    if (sscanf(msg, "SET pll_bandwidth=%f", &f) == 1) {
        if (!d.set_bandwidth(f)) log_printf("IQ_display: RX%d %s refused\n", ch, msg + 4);
        taken = true;
    }
    if (sscanf(msg, "SET draw=%d", &a) == 1) d.set_draw(a), taken = true;
    if (sscanf(msg, "SET display_mode=%d", &a) == 1) d.set_display_mode(a), taken = true;
    if (strcmp(msg, "SET clear") == 0) d.clear(), taken = true;
    return taken;
}

void iq_display_close(int ch) {
    if (!chan_ok(ch)) return;
    ext_clear_iq_callback(ch);
    std::lock_guard<std::mutex> g(chans[ch].lock);
    chans[ch].open = false;
}

void iq_display_main() { ext_register(&iq_ext); }
