#pragma once
// Process start-up, option parsing and the main loop.
#include "support/types.h"

[[noreturn]] void norva_main(int argc, char *argv[]);
// The main loop (start-up's last step): sleeps in 10 s steps until a restart request.
[[noreturn]] void norva_main_loop();

// Option parsing alone; sets the option globals.
void parse_args(int argc, char *argv[]);
// Resets the option globals to their start values (tests).
void options_reset();

// The configuration's start-up steps.
void startup_admin_defaults();    // fills server_flags.airband
bool startup_wf_share();
bool startup_no_wf();
bool startup_ext_adc_clk();
int startup_snd_rate();
