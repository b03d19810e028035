/*
 * Defines the storage for the shared server state and holds the routine that requests a restart.
 */
#include "init/globals.h"

#include "support/audio_rate.h"
#include "support/task.h"

int version_maj, version_min;
server_flags_t server_flags;
int debian_maj, debian_min;
int rx_chans, wf_chans;
int audio_rate = AUDIO_RATE_NOMINAL, rx_decim, nrx_samps = 512;
int rx_chans_served, wf_chans_served;
int mon_conns_max;
u32 device_dna[2];
volatile bool exit_requested;

bool reg_debug, cmd_debug, down, opt_debug;
int print_stats, test_flag, dx_print, ctrace, gps_chans = 32;
bool no_led_task;

void norva_restart() {
    // Set before the wake-up, so the woken task already finds the request.
    exit_requested = true;
    TaskWakeup(0, TW_TIMED, 0);
    for (;;) TaskSleep("TaskSleep", 1000000);
}
