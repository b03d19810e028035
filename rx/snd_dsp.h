#pragma once
// The channel's DSP objects as the audio commands and the audio task see them. Each
// channel's objects are used only by that channel's audio task (and its commands).
#include "rx/dsp/agc.h"
#include "rx/dsp/fastfir.h"
#include "rx/dsp/fir.h"
#include "rx/dsp/fm_squelch.h"
#include "rx/dsp/noiseproc.h"
#include "support/types.h"

struct snd_chan_dsp_t {
    CFastFIR passband, passband2;
    CAgc agc;
    CFir lpf, deemp, deemp_nfm;
    fm_squelch squelch;
    CNoiseProc nb;
};

// The channel's objects; made on first use (not on a block path).
snd_chan_dsp_t &snd_dsp(int ch);

// AGC settings (agc on, hang on, threshold dB, manual gain dB, slope dB, decay ms).
void snd_dsp_agc_configure(int ch, bool on, bool hang, int thresh, int manGain, int slope, int decay, int sample_rate);
// Passband filter, second passband filter and audio low-pass for the edges (Hz).
void snd_dsp_passband(int ch, double locut, double hicut, int sample_rate);
void snd_dsp_window(int ch, int window_func);
// De-emphasis coefficient set (value 1..2) for NBFM or AM/SSB/CW at the audio rate.
void snd_dsp_deemp(int ch, bool nfm, int value, int sample_rate);
// 79-tap de-emphasis set: value 1..2, nfm, rate 12000 or 24000 Hz.
const float *snd_deemp_coefs(bool nfm, int value, int sample_rate);
#define SND_DEEMP_TAPS 79
// Noise blanker of the given algorithm with its type-0 parameter row.
void snd_dsp_nb_setup(int ch, int algo, const float *params, int sample_rate);
// Noise reduction of the given algorithm and type with that type's parameter row.
void snd_dsp_nr_setup(int ch, int algo, int type, const float *params);
void snd_dsp_fm_squelch_reset(int ch);
void snd_dsp_fm_squelch_set(int ch, int value, int param);
void snd_dsp_sam_reset(int ch);
void snd_dsp_sam_pll(int ch, int choice);
