// FFT display glue: the browser's commands, the filter's FFT hook, rows as DAT frames.
#include "extensions/FFT/fft.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "extensions/FFT/fft_core.h"
#include "rx/ext/ext.h"
#include "rx/dsp/filter/fastfir.h"
#include "rx/mode.h"
#include "support/log.h"
#include "support/timer.h"

namespace {

// Entries are reused by the next user of the channel: fft_close frees the row table and turns the
// display off, but the object stays.
FftDisplay disp[N_CHANS_MAX];
// Commands change the display while the channel's audio task converts spectra.
std::mutex locks[N_CHANS_MAX];

// The offset of one lets FFT_OFF (-1) pick names[0]; FFT_INTEG (2) then picks names[3].
const char *func_name(int f) {
    static const char *names[] = {"off", "wf", "spec", "integ"};
    return f >= -1 && f <= 2 ? names[f + 1] : "?";
}

const char *mode_upper(int mode) {
    static const char *names[N_MODE] = {"AM",  "AMN", "USB", "LSB", "CW",  "CWN", "NBFM", "IQ",  "DRM",
                                        "USN", "LSN", "SAM", "SAU", "SAL", "SAS", "QAM",  "NNFM"};
    return mode >= 0 && mode < N_MODE ? names[mode] : "?";
}

// The user has left: the hook goes and the rows' table with it.
void fft_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    std::lock_guard<std::mutex> g(locks[ch]);
    ext_clear_fft_callback(ch);
    disp[ch].release();
}

ext_t fft_ext = {"FFT", fft_main, fft_close, fft_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

// A spectrum shorter than FFT_BINS is refused because the conversion reads X[0] to X[1023] without
// checking a length.
int fft_spectrum_hook(int ch, int instance, int, int, int n, TYPECPX *X) {
    if (!ext_chan_ok(ch) || n < FFT_BINS) return 0;
    FftDisplay::result_t r;
    {
        std::lock_guard<std::mutex> g(locks[ch]);
        r = disp[ch].spectrum(instance, X, ext_sample_rate(ch), timer_ms());
    }
    // Sent ahead of the row: after a clear both can come from the same call, and the browser then
    // has the new row count before the first row that belongs to it.
    if (r.bins >= 0) ext_send_msg(ch, false, "EXT bins=%d", r.bins);
    if (r.send) ext_send_msg_data(ch, false, 0, disp[ch].frame(), 1 + FFT_BINS);
    return 0;
}

namespace {

// Returns 0 only when the number does not parse. A value out of range is logged and still counts
// as handled, leaving the display as it was.
int run_cmd(ext_cmd_t &a) {
    int v, ch = a.ch;
    if (sscanf(a.cmd, "SET run=%d", &v) != 1) return 0;
    if (v < FFT_OFF || v > FFT_INTEG) {
        log_printf("FFT: run=%d refused\n", v);
        return 1;
    }
    std::lock_guard<std::mutex> g(locks[ch]);
    // Turning off removes the hook but keeps the row table, which goes only in fft_close.
    if (v == -1) {
        ext_clear_fft_callback(ch);
        disp[ch].set_func(v, false);
        return 1;
    }
    // The mode is read here, once per command: the SAM boost and spectrum kind stay as chosen
    // until the next run command.
    int mode = ext_get_mode(ch);
    bool sam = (mode_flags(mode) & MODE_SAM) != 0;
    double boost = disp[ch].set_func(v, sam);
    ext_set_fft_callback(fft_spectrum_hook, ch, FASTFIR_HOOK_AFTER);
    // Used for the log only, about 1.78e-14; set_func multiplies the same figure by the boost for
    // the scale that is applied.
    double base = 20.0 / ((1024.0 * 32767.0) * (1024.0 * 32767.0));
    log_printf("FFT func=%s mode=%s isSAM=%d (scale=%g * boost=%.1g) => spectrum_scale=%g fft_scale=%g\n",
               func_name(v), mode_upper(mode), sam, base, boost, (double) disp[ch].scale(),
               (double) disp[ch].scale());
    return 1;
}

// A refused period leaves the old period and table in place. The 10 skipped in the log is the
// length of "SET itime=".
int itime_cmd(ext_cmd_t &a) {
    double d;
    if (sscanf(a.cmd, "SET itime=%lf", &d) != 1) return 0;
    std::lock_guard<std::mutex> g(locks[a.ch]);
    if (!disp[a.ch].set_itime(d)) log_printf("FFT: itime=%s refused\n", a.cmd + 10);
    return 1;
}

// Only raises a flag; the table is zeroed when the next spectrum of the selected kind arrives.
int clear_cmd(ext_cmd_t &a) {
    std::lock_guard<std::mutex> g(locks[a.ch]);
    disp[a.ch].clear();
    return 1;
}

const ext_cmd_row_t rows[] = {
    EXT_READY_ROW,
    {"SET run=", CMD_PREFIX, CMD_ANY, run_cmd},
    {"SET itime=", CMD_PREFIX, CMD_ANY, itime_cmd},
    {"SET clear", CMD_EXACT, CMD_ANY, clear_cmd},
};

}  // namespace

bool fft_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void fft_main() { ext_register(&fft_ext); }
