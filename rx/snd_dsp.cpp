#include "rx/snd_dsp.h"

// Until the DSP blocks are wired in, the set-ups are accepted and do nothing.
void snd_dsp_agc_configure(int, bool, bool, int, int, int, int, int) {}
void snd_dsp_passband(int, double, double, int) {}
void snd_dsp_window(int, int) {}
void snd_dsp_deemp(int, bool, int, int) {}
void snd_dsp_nb_setup(int, int, const float *) {}
void snd_dsp_nr_setup(int, int, int, const float *) {}
void snd_dsp_fm_squelch_reset(int) {}
void snd_dsp_fm_squelch_set(int, int, int) {}
void snd_dsp_sam_reset(int) {}
void snd_dsp_sam_pll(int, int) {}
