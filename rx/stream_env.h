#pragma once
// Server-wide values the audio and waterfall streams read (set by the configuration and
// the common commands elsewhere; read here without locks).
#include "support/types.h"

struct conn_t;

extern double bandwidth;    // Hz, half the nominal ADC clock
extern double freq_offset;  // kHz
extern int S_meter_cal;     // dB
extern int overload_mute;   // dBm
extern u1_t drm_enable;
extern u1_t spectral_inversion;  // server-wide spectral inversion
extern bool dbgUs;

// The first command interpreter every stream asks; true when it took the command.
bool rx_common_cmd(int stream_type, conn_t *conn, char *cmd);
