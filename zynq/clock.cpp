/*
 * Holds the ADC clock value and refines it from GPS pulse counts. An accepted count enters a
 * running average that becomes `clk.adc_clock_base`. From there it takes two paths: the registered
 * callback updates the connections' copies, and a PID loop steers the synthesiser's reference
 * correction. adc_clock_init resets all of `clk`, so it belongs before the other calls.
 */
#include "zynq/clock.h"

#include "init/cfg.h"

#include <unistd.h>

#include <cmath>
#include <string>

#include "init/globals.h"
#include "support/pid.h"
#include "support/board.h"
#include "support/log.h"
#include "support/timer.h"
#include "zynq/si5351.h"

clk_t clk;
double adc_clock_nom = ADC_CLK_DEFAULT;

namespace {
Si5351 *synth;
pid_inst_t corr_pid;
int corr_counter = 100;  // above 2: the first correction is applied at once

// A boolean setting that is present and true.
bool cfg_flag(cfg_t *c, const char *id) { return cfg_bool(c, id) == 1; }

adc_clock_apply_t clock_apply;

// Pushes the uncorrected clock to the connections; logs once per change (or always).
void push_uncorrected(double value, bool always_log) {
    if (clock_apply) clock_apply(value, false);
    // The count is marked as logged even with debugging off.
    if (always_log || clk.adc_clk_corrections != clk.adc_clk_logged) {
        if (clk.clk_debug)
            log_printf("%-12s adc_clock_system() base=%.6lf man_adj=%d clk=%.6lf(%d)\n", "CLK",
                       clk.adc_clock_base / 1e6, clk.manual_adj, value / 1e6, clk.adc_clk_corrections);
        clk.adc_clk_logged = clk.adc_clk_corrections;
    }
}

// A negative mode counts as GPS-driven from the start, a positive one only after the first
// accepted measurement, and mode 0 not at all. While this holds, clock_gps_measure does the
// pushing and adc_clock_system just returns the value.
bool uses_gps_value() {
    return clk.adc_clk_corr < 0 || (clk.adc_clk_corr > 0 && clk.adc_gps_clk_corrections > 0);
}
}  // namespace


void clock_set_synth(Si5351 *s) { synth = s; }

void adc_clock_init() {
    clk = clk_t{};
    corr_counter = 100;
    if (server_flags.airband) clk.adc_clk_nom = ADC_CLK_AIRBAND;
    else if (cfg_flag(adm, "narrowband")) clk.adc_clk_nom = ADC_CLK_NARROWBAND;
    else clk.adc_clk_nom = ADC_CLK_DEFAULT;
    adc_clock_nom = clk.adc_clk_nom;

    bool err = false;
    int v = cfg_int(cfg, "ADC_clk2_corr", &err);
    // A missing setting means continuous correction, not disabled.
    clk.adc_clk_corr = err ? ADC_CLK_CORR_CONTINUOUS : v;
    clk.ext_ADC_clk = cfg_flag(cfg, "ext_ADC_clk");
    clk.ext_ADC_freq = cfg_int(cfg, "ext_ADC_freq");
    clk.ref_clk = clk.ext_ADC_clk ? ADC_CLK_EXT_REF : refclock_from_env();

    clk.adc_clock_base = clk.adc_clk_nom;
    log_printf("ADC_CLOCK: %.6f MHz %s\n", clk.adc_clock_base / 1e6,
               clk.ext_ADC_clk ? "(ext clk connector)" : "");
    clk.manual_adj = 0;
    clk.clk_debug = access(board_path("/root/config/clk.debug").c_str(), F_OK) == 0;
}

void adc_clock_on_change(adc_clock_apply_t apply) { clock_apply = apply; }

double adc_clock_system() {
    double value = clk.adc_clock_base + clk.manual_adj;
    if (uses_gps_value()) return value;
    push_uncorrected(value, false);
    return value;
}

// In GPS-driven operation the adjustment is stored without a push, and the next accepted
// measurement clears it. Raising the correction count also ends the wide first acceptance window
// in clock_gps_measure.
void adc_clock_set_manual_adj(int hz) {
    clk.manual_adj = hz;
    if (!uses_gps_value()) push_uncorrected(clk.adc_clock_base + hz, true);
    clk.adc_clk_corrections++;
}

// Whether a measurement at this UTC time may be applied in a periodic mode.
static bool schedule_due(int mode, int min, int sec, const char **name) {
    // Each window lies in the last seconds of its period: mode 4 is due at minutes 14, 29, 44 and
    // 59 from second 51. `name` is set in every case because the caller logs it even when nothing
    // is due.
    switch (mode) {
        case 2: *name = "even 2 min"; return (min & 1) && sec > 51;
        case 3: *name = "5 min"; return min % 5 == 4 && sec >= 51;
        case 4: *name = "15 min"; return min % 15 == 14 && sec >= 51;
        case 5: *name = "30 min"; return min % 30 == 29 && sec >= 53;
        default: *name = "???"; return false;
    }
}

void clock_gps_measure(u64 ticks, double gps_time) {
    clk.gps_fix_time = gps_time;
    clk.pps_ticks = ticks;
    if (clk.adc_clk_corr == ADC_CLK_CORR_DISABLED) {
        clk.is_corr = 0;
        if (clk.clk_debug) log_printf("CLK CORR DISABLED\n");
        return;
    }

    double nom = clk.adc_clk_nom;
    double diff = (double) ticks - clk.adc_clock_base;
    // At 122.88 MHz the wide window is 12288 Hz and the narrow one about 123 Hz. Nine rejections
    // in a row bring bad_count to 9, so the tenth measurement is judged by the wide window and a
    // real clock shift can be picked up again.
    bool wide = clk.adc_clk_corrections == 0 || clk.bad_count > 8;
    double win = (wide ? 1e-4 : 1e-6) * nom;
    if (fabs(diff) > win) {
        clk.bad_count++;
        if (clk.clk_debug)
            log_printf("CLK BAD %4d offHz %2.0f winHz %2.0f SYS %.6f NEW %.6f GT %6.3f ticks %08x|%08x\n",
                       clk.bad_count, diff, win, clk.adc_clock_base / 1e6, (double) ticks / 1e6,
                       fmod(gps_time, 60.0), (u32) (ticks >> 32), (u32) ticks);
        return;
    }

    clk.bad_count = 0;
    // Taken before the increment, because the later decisions depend on how many corrections came
    // before this one.
    int prev_corrections = clk.adc_clk_corrections;
    clk.adc_clk_corrections++;
    clk.adc_gps_clk_corrections++;
    // The first count seeds the average. After that each count weighs 1/32, so one that is 32 Hz
    // above the average moves it by 1 Hz.
    double prev_avg = clk.clk_avg ? clk.clk_avg : (double) ticks;
    clk.clk_avg = ((double) ticks + 31.0 * prev_avg) / 32.0;
    clk.adc_clock_base = clk.clk_avg;
    clk.manual_adj = 0;
    double off = clk.clk_avg - nom;
    if (clk.clk_debug)
        log_printf("CLK CORR %3d offHz %2.0f winHz %4.0lf MMA %.3lf(%6.3f) %4.1f NEW %.3lf\n",
                   clk.adc_gps_clk_corrections, diff, win, clk.clk_avg, off, off * 1e6 / nom,
                   (double) ticks);

    // The offset is passed in parts per billion: 12.288 Hz at 122.88 MHz gives 100. This happens
    // before the schedule check, so the synthesiser is steered even when the push below is
    // skipped.
    clock_corr_update((float) (off * 1e6 / nom * 1000.0));

    int mode = clk.adc_clk_corr;
    if (mode != ADC_CLK_CORR_CONTINUOUS) {
        s64 t = (s64) gps_time;
        int min = (int) ((t / 60) % 60), sec = (int) (t % 60);
        const char *name;
        bool due = schedule_due(mode, min, sec, &name);
        // The first six corrections ignore the schedule, so the connections get a measured clock
        // early.
        if (prev_corrections < 6) {
            if (clk.clk_debug) log_printf("CLK %02d:%02d every %s, but initial temp correction\n", min, sec, name);
        } else {
            if (clk.clk_debug) log_printf("CLK %02d:%02d every %s, %s\n", min, sec, name, due ? "OK" : "skip");
            if (!due) {
                clk.is_corr = 0;
                return;
            }
        }
    }

    clk.is_corr = 1;
    u32 now = timer_sec();
    // The unsigned difference stays right when the seconds counter wraps. Continuous mode pushes
    // only when at least 11 seconds have passed.
    if (mode == ADC_CLK_CORR_CONTINUOUS && !((u32) (now - clk.last_push) > 10)) return;

    // The first correction goes to all copies, later ones only to those already valid.
    bool only_valid_clock = prev_corrections != 0;
    std::string list = clock_apply ? clock_apply(clk.adc_clock_base, only_valid_clock) : "";
    if (clk.clk_debug) {
        log_printf("%-12s CONN%s\n", "CLK", list.c_str());
        log_printf("%-12s APPLY clk=%.3lf(%d)\n", "CLK", clk.adc_clock_base, clk.adc_clk_corrections);
    }
    clk.last_push = now;
}

void clock_corr_update(float ppb) {
    if (!cfg_flag(adm, "gps_corr")) {
        clock_corr_reset();
        return;
    }
    // After a PID run the counter is 0, so three updates are skipped and the fourth runs the loop
    // again.
    if (corr_counter <= 2) {
        corr_counter++;
        return;
    }
    corr_counter = 0;
    float out = pid_run(&corr_pid, ppb);
    if (synth) synth->set_correction((s32) out, SI5351_PLL_INPUT_XO);
}

// Loads the gains as well as clearing the state, so it has to run once before the first pid_run.
// The synthesiser is written only when its correction is not already zero.
void clock_corr_reset() {
    corr_pid.Kp = 1.4f;
    corr_pid.Ki = 0.15f;
    corr_pid.Kd = 0.01f;
    pid_init(&corr_pid, true);
    if (synth && synth->get_correction(SI5351_PLL_INPUT_XO) != 0)
        synth->set_correction(0, SI5351_PLL_INPUT_XO);
}
