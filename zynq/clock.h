#pragma once
// The ADC sample clock: nominal choice at start, the value every tuner uses, the manual
// adjustment, and the GPS (PPS) measurement that averages the real clock and steers the
// synthesiser's reference correction.
#include <string>

#include "support/types.h"

class Si5351;

#define ADC_CLK_CORR_DISABLED 0
#define ADC_CLK_CORR_CONTINUOUS 1

#define ADC_CLK_AIRBAND 100761600.0
#define ADC_CLK_NARROWBAND 61440000.0
#define ADC_CLK_DEFAULT 122880000.0
#define ADC_CLK_EXT_REF 10000000      // synthesiser reference with the external clock
#define ADC_CLK_REF_DEFAULT 24576000  // when the board environment has none

struct clk_t {
    double adc_clk_nom;       // Hz
    int adc_clk_corr;         // ADC_CLK_CORR_*, 2..5 = every 2/5/15/30 minutes
    bool ext_ADC_clk;
    u1_t is_corr;
    int adc_clk_corrections;
    int adc_clk_logged;
    int adc_gps_clk_corrections;
    double adc_clock_base;    // Hz
    double gps_fix_time;      // UNIX seconds
    int ext_ADC_freq;         // Hz, synthesiser output 2 (0 = off)
    int ref_clk;              // Hz, synthesiser reference
    int manual_adj;           // Hz
    u64 pps_ticks;
    bool clk_debug;
    int bad_count;
    double clk_avg;           // Hz, 0 = none yet
    u32 last_push;            // timer_sec
};
extern clk_t clk;
extern double adc_clock_nom;  // copy of clk.adc_clk_nom for start-up

void adc_clock_init();
// Whoever keeps a copy of the clock (the receiver's connections) takes every new value:
// to all copies, or with only_valid to those already valid; it returns the list of
// copies it changed (" 0 3") for the log.
typedef std::string (*adc_clock_apply_t)(double hz, bool only_valid);
void adc_clock_on_change(adc_clock_apply_t apply);
double adc_clock_system();
void adc_clock_set_manual_adj(int hz);
void clock_gps_measure(u64 ticks, double gps_time);
void clock_corr_update(float ppb);
void clock_corr_reset();

// The board set-up hands over the synthesiser the correction steers (null: none).
void clock_set_synth(Si5351 *synth);

// Board environment (fw_printenv) reads, provided by the board set-up.
int refclock_from_env();
