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

LoranC core[N_CHANS_MAX];
// Commands change the traces while the channel's audio task folds samples into them.
std::mutex locks[N_CHANS_MAX];
// Filled and emptied by the hook alone, so it is used outside the lock.
std::vector<loran_frame_t> frames[N_CHANS_MAX];

ext_t loran_c_ext = {"Loran_C", loran_c_main, nullptr, loran_c_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

// "SET <name>%d=<value>": the trace number and where the value starts; false otherwise.
bool trace_cmd(const char *msg, const char *name, int *trace, const char **value) {
    // With the name "gri", "SET gri0=5930" gives trace 0 and a value starting at 5930; the outputs
    // are written only on success. A number above 9 is stored as 9, which the core still refuses
    // as a trace, so no large number is cut down to a valid one.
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
    // An overflowing number needs no check of its own: strtol returns the limit of long, which
    // lies outside this range. Text after the digits is ignored.
    if (end == s || x < -1000000000L || x > 1000000000L) return false;
    *v = (int) x;
    return true;
}

}  // namespace

void loran_c_receive_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!ext_chan_ok(ch)) return;
    std::vector<loran_frame_t> &fr = frames[ch];
    {
        std::lock_guard<std::mutex> g(locks[ch]);
        core[ch].process(samps, n, fr);
    }
    // Sending happens after the lock is released, so a slow send does not hold up the commands.
    for (const loran_frame_t &f : fr) ext_send_msg_data(ch, false, f.changed, f.bytes.data(), (int) f.bytes.size());
    fr.clear();
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    int ch = a.ch;
    // The hook comes off before init, and only start_cmd puts it back. init drops both traces'
    // settings, which the browser must then send again.
    ext_clear_iq_callback(ch);
    double srate = ext_sample_rate(ch);
    float ms;
    {
        std::lock_guard<std::mutex> g(locks[ch]);
        ms = core[ch].init(srate, audio_rate);
    }
    ext_send_msg(ch, false, "EXT ms_per_bin=%.9f ready", (double) ms);
    log_printf("LORAN_C: i_srate=%d ms_per_bin=%.9f\n", audio_rate, (double) ms);
    return 1;
}

// "SET <Name><trace>=<int>" rows: Set is the core's setter for one trace.
template <bool (LoranC::*Set)(int, int)> int trace_int_cmd(ext_cmd_t &a, const char *name) {
    int tr = 0, v = 0;
    const char *val = nullptr;
    if (!trace_cmd(a.cmd, name, &tr, &val)) return 0;
    std::lock_guard<std::mutex> g(locks[a.ch]);
    // A number that can't be read and a value the core refuses end the same way: the trace is
    // unchanged, the command is logged without its "SET ", and it counts as handled.
    if (!int_arg(val, &v) || !(core[a.ch].*Set)(tr, v)) log_printf("LORAN_C: RX%d %s refused\n", a.ch, a.cmd + 4);
    return 1;
}

int gri_cmd(ext_cmd_t &a) {
    int tr = 0, v = 0, ch = a.ch;
    const char *val = nullptr;
    if (!trace_cmd(a.cmd, "gri", &tr, &val)) return 0;
    std::lock_guard<std::mutex> g(locks[ch]);
    LoranC &c = core[ch];
    if (!int_arg(val, &v) || !c.set_gri(tr, v)) {
        log_printf("LORAN_C: RX%d %s refused\n", ch, a.cmd + 4);
        return 1;
    }
    // trace() does not check its index; tr is valid here because set_gri accepted it.
    const loran_trace_t &t = c.trace(tr);
    log_printf("LORAN_C: RX%d ch%d srate=%.1f/%d GRI=%d samp_per_GRI=%.1f nbucket=%d MAX_BUCKET=%d\n", ch, tr,
               ext_sample_rate(ch), audio_rate, t.gri, t.samp_per_gri, t.nbucket, LORAN_MAX_BUCKET);
    return 1;
}

int avg_param_cmd(ext_cmd_t &a) {
    int tr = 0, ch = a.ch;
    const char *val = nullptr;
    if (!trace_cmd(a.cmd, "avg_param", &tr, &val)) return 0;
    std::lock_guard<std::mutex> g(locks[ch]);
    LoranC &c = core[ch];
    char *end;
    double d = strtod(val, &end);
    // strtod also accepts "nan" and "inf"; set_avg_param turns both away.
    if (end == val || !c.set_avg_param(tr, d)) {
        log_printf("LORAN_C: RX%d %s refused\n", ch, a.cmd + 4);
        return 1;
    }
    log_printf("LORAN_C: ch%d avg_param %.2lf %d\n", tr, c.trace(tr).avg_param, c.trace(tr).avg_iparam);
    return 1;
}

int start_cmd(ext_cmd_t &a) {
    std::lock_guard<std::mutex> g(locks[a.ch]);
    // The reset is marked before the hook is set, so the first samples folded in already find it
    // pending.
    core[a.ch].start();
    ext_set_iq_callback(loran_c_receive_iq, a.ch, 0);
    return 1;
}

int stop_cmd(ext_cmd_t &a) {
    // The core keeps its settings, so SET start can resume without sending them again; the
    // averages begin anew because start marks a reset.
    ext_clear_iq_callback(a.ch);
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET gri", CMD_PREFIX, CMD_ANY, gri_cmd},
    {"SET offset", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return trace_int_cmd<&LoranC::set_offset>(a, "offset"); }},
    {"SET gain", CMD_PREFIX, CMD_ANY, [](ext_cmd_t &a) { return trace_int_cmd<&LoranC::set_gain>(a, "gain"); }},
    {"SET avg_algo", CMD_PREFIX, CMD_ANY,
     [](ext_cmd_t &a) { return trace_int_cmd<&LoranC::set_avg_algo>(a, "avg_algo"); }},
    {"SET avg_param", CMD_PREFIX, CMD_ANY, avg_param_cmd},
    {"SET start", CMD_EXACT, CMD_ANY, start_cmd},
    {"SET stop", CMD_EXACT, CMD_ANY, stop_cmd},
};

}  // namespace

bool loran_c_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void loran_c_main() { ext_register(&loran_c_ext); }
