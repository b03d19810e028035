#pragma once
// Loran-C display extension: the browser's commands and the channel's I/Q hook.
#include "rx/dsp/dsp_types.h"

void loran_c_main();
bool loran_c_msgs(char *msg, int rx_chan);
void loran_c_receive_iq(int rx_chan, int instance, int n, TYPECPX *samps, double t);
