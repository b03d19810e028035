#pragma once
// Process start-up, option parsing and the main loop.
#include "support/types.h"

[[noreturn]] void norva_main(int argc, char *argv[]);
[[noreturn]] void norva_restart();
// The main loop (start-up's last step): sleeps in 10 s steps until a restart request.
[[noreturn]] void norva_main_loop();

// Option parsing alone; sets the option globals.
void parse_args(int argc, char *argv[]);
// Resets the option globals to their start values (tests).
void options_reset();

// Steps that other subsystems provide. Those not built yet have a stand-in in
// init/standins.cpp.
void kstr_init();
void shmem_init();
void startup_admin_defaults();    // fills server_flags.airband
bool startup_wf_share();
bool startup_no_wf();
bool startup_ext_adc_clk();
int startup_snd_rate();
double ext_sample_rate(int rx_chan);
void webserver_start(int phase);
void mqtt_client_init();
void sdrpp_server_start();
void mqtt_publish_event(const char *event, const char *fmt, ...);
void rx_conns_init();
void stat_task(void *param);
