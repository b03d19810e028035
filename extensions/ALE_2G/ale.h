#pragma once
// ALE 2G extension: the glue between the browser, the channel's audio and the decoder core
// (ale_core.h: 8-FSK modem, Golay words and the word protocol's event lines).
#include "support/types.h"

void ale_main();
bool ale_msgs(char *msg, int rx_chan);
void ale_close(int rx_chan);
// One block of the channel's audio ring (the task's step; tests call it directly).
void ale_decode_block(int rx_chan, const s2_t *samps, int n);
// The test-playback audio hook.
void ale_test_audio(int rx_chan, int instance, int n, s2_t *samps, int freq_hz);
// The receive-command hook: records the frequency of the channel's SND tuning commands.
int ale_rx_cmd(int key, const char *cmd, int rx_chan);
// Maps a test recording in place of "ALE.test.12k.au" (false when it cannot be used).
bool ale_test_file_load(const char *path);
// Where the event lines go besides the browser (tests; null = nowhere).
void ale_set_line_sink(void (*sink)(int rx_chan, const char *line));
// The frequency the channel's last SND tuning command named (kHz), and "SET tune"'s value.
double ale_snd_khz(int rx_chan);
double ale_tune_khz(int rx_chan);
