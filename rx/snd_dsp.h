#pragma once
// The channel's DSP objects as the audio commands and the audio task see them. Each call
// acts on the objects of one channel; only that channel's audio task calls them.
#include "support/types.h"

// AGC settings (agc on, hang on, threshold dB, manual gain dB, slope dB, decay ms).
void snd_dsp_agc_configure(int ch, bool on, bool hang, int thresh, int manGain, int slope, int decay, int sample_rate);
// Passband filter, second passband filter and audio low-pass for the edges (Hz).
void snd_dsp_passband(int ch, double locut, double hicut, int sample_rate);
void snd_dsp_window(int ch, int window_func);
// De-emphasis coefficient set (value 1..2) for NBFM or AM/SSB/CW at the audio rate.
void snd_dsp_deemp(int ch, bool nfm, int value, int sample_rate);
// Noise blanker of the given algorithm with its type-0 parameter row.
void snd_dsp_nb_setup(int ch, int algo, const float *params);
// Noise reduction of the given algorithm and type with that type's parameter row.
void snd_dsp_nr_setup(int ch, int algo, int type, const float *params);
void snd_dsp_fm_squelch_reset(int ch);
void snd_dsp_fm_squelch_set(int ch, int value, int param);
void snd_dsp_sam_reset(int ch);
void snd_dsp_sam_pll(int ch, int choice);
