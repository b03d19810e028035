#pragma once
// I/Q display extension: the browser's commands and the channel's I/Q hook.
#include "rx/dsp/dsp_types.h"

void iq_display_main();
bool iq_display_msgs(char *msg, int rx_chan);
void iq_display_close(int rx_chan);
void iq_display_receive_iq(int rx_chan, int instance, int n, TYPECPX *samps, double t);
