#pragma once
// Time-code extension: the browser's commands and the channel's I/Q hook.
#include "rx/dsp/dsp_types.h"

void timecode_main();
bool timecode_msgs(char *msg, int rx_chan);
void timecode_close(int rx_chan);
void timecode_receive_iq(int rx_chan, int instance, int n, TYPECPX *samps, double t);
