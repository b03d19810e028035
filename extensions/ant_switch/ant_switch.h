#pragma once
// Antenna switch extension: one byte of antenna bits for the whole receiver on the FPGA's
// general-purpose outputs, the administrator's restrictions and the announcements.
#include "support/types.h"

#define ANT_SWITCH_ANTENNAS 6

void ant_switch_main();
bool ant_switch_msgs(char *msg, int rx_chan);
void ant_switch_close(int rx_chan);

// The deny decision for a privilege (0 ordinary, 1 local, 2 exempt by password) with
// `users` channels in use: 0 allowed, 1 switching denied, 2 denied while others listen.
int ant_switch_deny(int privilege, int users);
// The selection byte (bit i = antenna i + 1); tests put it back to grounded.
u1_t ant_switch_selected();
void ant_switch_reset();

// The receiver's high-side flag and its "configured" marker, set by "SET high_side=".
extern bool rx_high_side, rx_high_side_configured;
