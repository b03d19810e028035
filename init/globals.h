#pragma once
// Global server state set at start-up and read everywhere.
#include "support/chans.h"
#include "support/log.h"
#include "support/process.h"
#include "support/types.h"

struct server_flags_t {
    u32 platform;
    bool airband;
    bool ext_clk;
    u1_t spectral_inversion, spectral_inversion_lockout;
    u1_t dbgUs;  // debug switch of "SET dbug_v"
};

extern int version_maj, version_min;
extern server_flags_t server_flags;
extern int debian_maj, debian_min;
extern int rx_chans, wf_chans;
extern int audio_rate, rx_decim, nrx_samps;
extern int rx_chans_served, wf_chans_served;
extern int mon_conns_max;
extern u32 device_dna[2];  // high word, low word
extern volatile bool exit_requested;
// Asks the main loop to end the process, which its supervisor starts again; never returns.
[[noreturn]] void norva_restart();
// Administrator logins from outside the server's own network are taken: set once the IP
// blacklist is in force (or a minute after start at the latest).
extern bool allow_admin_conns;

// Option flags (command line).
extern bool reg_debug, cmd_debug, down, opt_debug;  // background_mode, log_to_syslog: support/log.h
extern int print_stats, test_flag, dx_print, ctrace, gps_chans;
extern bool no_led_task;

