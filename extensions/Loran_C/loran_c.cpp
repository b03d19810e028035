// Loran-C glue: the browser's commands, the channel's pre-AGC I/Q hook and the averaged
// traces as DAT frames.
#include "extensions/Loran_C/loran_c.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "extensions/Loran_C/loran_c_core.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "support/log.h"

namespace {

constexpr int N_CH = N_CHANS_MAX;
LoranC core[N_CH];
// Commands change the traces while the channel's audio task folds samples into them.
std::mutex locks[N_CH];
std::vector<loran_frame_t> frames[N_CH];
bool chan_ok(int ch) { return ch >= 0 && ch < N_CH; }

ext_t loran_c_ext = {"Loran_C", loran_c_main, nullptr, loran_c_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

// "SET <name>%d=<value>": the trace number and where the value starts; false otherwise.
bool trace_cmd(const char *msg, const char *name, int *trace, const char **value) {
    size_t n = strlen(name);
    if (strncmp(msg, "SET ", 4) != 0 || strncmp(msg + 4, name, n) != 0) return false;
    const char *p = msg + 4 + n;
    if (p[0] < '0' || p[0] > '9') return false;
    char *end;
    long t = strtol(p, &end, 10);
    if (*end != '=') return false;
    *trace = t > 9 ? 9 : (int) t;
    *value = end + 1;
    return true;
}
bool int_arg(const char *s, int *v) {
    char *end;
    long x = strtol(s, &end, 10);
    if (end == s || x < -1000000000L || x > 1000000000L) return false;
    *v = (int) x;
    return true;
}

}  // namespace

void loran_c_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!chan_ok(ch)) return;
    std::vector<loran_frame_t> &fr = frames[ch];
    {
        std::lock_guard<std::mutex> g(locks[ch]);
        core[ch].process(samps, n, fr);
    }
    for (const loran_frame_t &f : fr) ext_send_msg_data(ch, false, f.changed, f.bytes.data(), (int) f.bytes.size());
    fr.clear();
}

bool loran_c_msgs(char *msg, int ch) {
    if (!chan_ok(ch)) return false;
    LoranC &c = core[ch];
    int tr = 0, v = 0;
    const char *val = nullptr;
    if (strcmp(msg, "SET ext_server_init") == 0) {
        ext_clear_iq_callback(ch);
        double srate = ext_sample_rate(ch);
        float ms;
        {
            std::lock_guard<std::mutex> g(locks[ch]);
            ms = c.init(srate, audio_rate);
        }
        ext_send_msg(ch, false, "EXT ms_per_bin=%.9f ready", (double) ms);
        log_printf("LORAN_C: i_srate=%d ms_per_bin=%.9f\n", audio_rate, (double) ms);
        return true;
    }
    std::lock_guard<std::mutex> g(locks[ch]);
    if (trace_cmd(msg, "gri", &tr, &val)) {
        if (!int_arg(val, &v) || !c.set_gri(tr, v)) {
            log_printf("LORAN_C: RX%d %s refused\n", ch, msg + 4);
            return true;
        }
        const loran_trace_t &t = c.trace(tr);
        log_printf("LORAN_C: RX%d ch%d srate=%.1f/%d GRI=%d samp_per_GRI=%.1f nbucket=%d MAX_BUCKET=%d\n", ch, tr,
                   ext_sample_rate(ch), audio_rate, t.gri, t.samp_per_gri, t.nbucket, LORAN_MAX_BUCKET);
        return true;
    }
    if (trace_cmd(msg, "offset", &tr, &val)) {
        if (!int_arg(val, &v) || !c.set_offset(tr, v)) log_printf("LORAN_C: RX%d %s refused\n", ch, msg + 4);
        return true;
    }
    if (trace_cmd(msg, "gain", &tr, &val)) {
        if (!int_arg(val, &v) || !c.set_gain(tr, v)) log_printf("LORAN_C: RX%d %s refused\n", ch, msg + 4);
        return true;
    }
    if (trace_cmd(msg, "avg_algo", &tr, &val)) {
        if (!int_arg(val, &v) || !c.set_avg_algo(tr, v)) log_printf("LORAN_C: RX%d %s refused\n", ch, msg + 4);
        return true;
    }
    if (trace_cmd(msg, "avg_param", &tr, &val)) {
        char *end;
        double d = strtod(val, &end);
        if (end == val || !c.set_avg_param(tr, d)) {
            log_printf("LORAN_C: RX%d %s refused\n", ch, msg + 4);
            return true;
        }
        log_printf("LORAN_C: ch%d avg_param %.2lf %d\n", tr, c.trace(tr).avg_param, c.trace(tr).avg_iparam);
        return true;
    }
    if (strcmp(msg, "SET start") == 0) {
        c.start();
        ext_set_iq_callback(loran_c_receive_iq, ch, 0);
        return true;
    }
    if (strcmp(msg, "SET stop") == 0) {
        ext_clear_iq_callback(ch);
        return true;
    }
    return false;
}

void loran_c_main() { ext_register(&loran_c_ext); }
