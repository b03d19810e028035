#pragma once
// The channel's DSP objects as the audio commands and the audio task see them. Each
// channel's objects are used only by that channel's audio task (and its commands).
#include "rx/dsp/blank/nb2.h"
#include "rx/dsp/blank/noiseproc.h"
#include "rx/dsp/demod/fm.h"
#include "rx/dsp/demod/sam.h"
#include "rx/dsp/filter/fastfir.h"
#include "rx/dsp/filter/fir.h"
#include "rx/dsp/level/agc.h"
#include "rx/dsp/nr/lms_nr.h"
#include "rx/dsp/nr/specnr.h"
#include "rx/dsp/squelch/fm_squelch.h"
#include "support/types.h"

// Noise blanker algorithms (nb_algo) and the rows of nb_enable / nb_param.
enum snd_nb_algo_e { NB_ALGO_OFF = 0, NB_ALGO_BLANKER = 1, NB_ALGO_PREDICTIVE = 2 };
enum snd_nb_type_e { NB_TYPE_BLANKER = 0, NB_TYPE_TEST = 2 };
// nb_enable[NB_TYPE_TEST]: a test pulse once a second on the baseband or on the audio.
enum snd_nb_test_e { NB_TEST_OFF = 0, NB_TEST_IQ = 1, NB_TEST_AUDIO = 2 };
// Noise reduction algorithms (nr_algo); nr_enable / nr_param rows are NR_DENOISE and NR_NOTCH.
enum snd_nr_algo_e { NR_ALGO_OFF = 0, NR_ALGO_NLMS = 1, NR_ALGO_LMS = 2, NR_ALGO_SPECTRAL = 3 };

// The blocks of one channel's audio chain.
struct snd_chan_dsp_t {
    explicit snd_chan_dsp_t(int ch);
    CNoiseProc nb;               // impulse blanker on the baseband (NB_ALGO_BLANKER)
    CFastFIR passband, passband2;
    CAgc agc;
    CFir lpf;                    // AM audio low-pass
    FmDemod fm;
    fm_squelch squelch;          // FM noise squelch
    CFir deemp, deemp_nfm;
    // The channel's entries of the per-channel tables these blocks keep (SAM, then the audio
    // blanker and the noise reductions).
    sam_t *sam;
    nb2_t *nb2;                  // predictive blanker on the audio (NB_ALGO_PREDICTIVE)
    anr_t *nlms[2];              // NR_ALGO_NLMS by NR_DENOISE / NR_NOTCH
    lms_nr_t *lms;               // NR_ALGO_LMS, [NR_DENOISE] and [NR_NOTCH]
    specnr_t *specnr;            // NR_ALGO_SPECTRAL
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
// A new NBFM frequency or mode: the FM squelch and the discriminator start again.
void snd_dsp_fm_squelch_reset(int ch);
void snd_dsp_fm_squelch_set(int ch, int value, int param);
void snd_dsp_sam_reset(int ch);
void snd_dsp_sam_pll(int ch, int choice);
