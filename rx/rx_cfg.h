#pragma once
// Configuration defaults of the main and admin documents, and the server variables
// copied from them.
#include "support/types.h"

extern int inactivity_timeout_mins, ip_limit_mins;
extern double bandwidth, bandwidth_kHz;  // Hz; kHz rounded
extern double freq_offset, freq_offmax_kHz;  // kHz
extern float DC_offset_I, DC_offset_Q;
extern u1_t drm_enable;
extern int drm_nreg_chans;
extern int S_meter_cal, wf_cal;
extern int pubdir_lo_kHz, pubdir_hi_kHz;
extern int overload_mute;
extern int n_camp;
extern int snr_meas_interval_hrs;  // hours: 0, 1, 4, 6 or 24
extern bool snr_local_time, any_preempt_autorun, admin_keepalive, log_local_ip;

// Fills missing keys with their defaults, repairs stale values and reads the globals.
// `initial`: the pass at start.
void update_vars_from_config(bool initial);
// Moves security and network keys from the main document to a new admin document.
void cfg_transition_admin_keys();
// Recomputes bandwidth, bandwidth_kHz, freq_offset and freq_offmax_kHz; returns freq_offset.
double freq_offset_update();

// Mode names, index order; -1 / null outside the table.
#define N_MODES 17
int rx_mode_from_name(const char *name);
const char *rx_mode_name(int index);

// The label database's hook.
void dx_offset_changed();
