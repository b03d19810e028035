#pragma once
// HFDL extension: the outside decoder program run as a child per channel, fed the channel's
// passband I/Q (CF32) through a pipe, its output relayed to the browser as it comes.
#include <string>
#include <vector>

#include "rx/dsp/dsp_types.h"

#define HFDL_PROGRAM "/media/mmcblk0p1/dumphfdl"
#define HFDL_SYSTABLE "/media/mmcblk0p1/config/samples/HFDL_systable.conf"
#define HFDL_CHUNK 1023

void hfdl_main();
bool hfdl_msgs(char *msg, int rx_chan);
void hfdl_close(int rx_chan);
int hfdl_rx_cmd(int key, const char *cmd, int rx_chan);
void hfdl_test_iq(int rx_chan, int instance, int n, TYPECPX *samps, double t);

// The program's command line for an audio rate: the path (setting "HFDL.program", on the
// board the SD card's) and its arguments.
std::vector<std::string> hfdl_argv(int audio_rate);
// Tests: the program's pid on a channel (0 = none) and whether either task runs.
int hfdl_pid(int rx_chan);
bool hfdl_running(int rx_chan);
// How long a stop waits after SIGTERM before SIGKILL.
extern int hfdl_kill_after_ms;
