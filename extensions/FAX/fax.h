#pragma once
// FAX extension: the glue between the browser, the channel's audio ring and the decoder core
// (fax_core.h), the PGM recording of the rows and its netpbm pictures.
#include "support/types.h"

void fax_main();
bool fax_msgs(char *msg, int rx_chan);
void fax_close(int rx_chan);
// One block of the channel's audio ring (the task's step; tests call it directly).
void fax_decode_block(int rx_chan, const s2_t *samps, int n);
// Tests: the channel's decoder state.
int fax_lines(int rx_chan);
int fax_image_capacity(int rx_chan);
