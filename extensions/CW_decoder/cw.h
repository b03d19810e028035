#pragma once
// CW decoder extension: the glue between the browser, the channel's audio and the decoder core
// (cw_core.h: Goertzel tone detector, pulse timing, speed learning and Morse look-up).
#include "support/types.h"

void cw_main();
bool cw_msgs(char *msg, int rx_chan);
void cw_close(int rx_chan);
// One block of the channel's audio ring.
void cw_decode_block(int rx_chan, const s2_t *samps, int n);
// The test-playback audio hook.
void cw_test_audio(int rx_chan, int instance, int n, s2_t *samps, int freq_hz);
// Maps a test recording in place of "CW.test.au" (false when it cannot be used).
bool cw_test_file_load(const char *path);
// Where decoded characters go besides the browser (tests; null = nowhere).
void cw_set_char_sink(void (*sink)(int rx_chan, const char *text));
int cw_wpm(int rx_chan);
