#pragma once
// CW skimmer extension: the glue between the browser, the channel's audio ring and the
// lanes (cws_core.h).
#include "support/types.h"

void cw_skimmer_main();
bool cw_skimmer_msgs(char *msg, int rx_chan);
void cw_skimmer_close(int rx_chan);
// One block of the channel's audio ring.
void cw_skimmer_block(int rx_chan, const s2_t *samps, int n);
// The test-playback audio hook.
void cw_skimmer_test_audio(int rx_chan, int instance, int n, s2_t *samps, int freq_hz);
