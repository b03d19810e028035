#pragma once
// SSTV extension: the glue between the browser, the channel's audio ring and the decoder core
// (sstv_core.h): commands, the task that waits for headers and decodes pictures, the manual
// adjustments and the test recording's playback.
#include "support/types.h"

void sstv_main();
bool sstv_msgs(char *msg, int rx_chan);
void sstv_close(int rx_chan);
// The test-playback audio hook.
void sstv_test_audio(int rx_chan, int instance, int n, s2_t *samps, int freq_hz);
// Maps a test recording in place of "SSTV.test.au" (false, logged, when it cannot be used).
bool sstv_test_file_load(const char *path);
// Tests: the channel's state (0 waiting, 1 receiving, 2 picture finished), the rows sent and
// whether its picture buffers are held.
int sstv_state(int rx_chan);
int sstv_rows_sent(int rx_chan, int cmd);
bool sstv_buffers_held(int rx_chan);
// Tests: ring blocks the task has not read yet.
int sstv_ring_lag(int rx_chan);
