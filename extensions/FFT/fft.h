#pragma once
// FFT display extension: the browser's commands and the audio filter's FFT hook.
#include "rx/dsp/dsp_types.h"

void fft_main();
bool fft_msgs(char *msg, int rx_chan);
// The filter's FFT hook (after filtering).
int fft_spectrum_hook(int rx_chan, int instance, int where, int ncomp, int n, TYPECPX *spectrum);
