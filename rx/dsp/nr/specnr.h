#pragma once
// Spectral noise reduction on demodulated audio: 512-point short-time spectra with 256-sample hops,
// noise power tracked through a speech-presence probability, decision-directed a-priori SNR, a gain
// per passband bin and frequency smoothing of the gains when little energy passes. Output is
// delayed by 256 samples.
#include <cstdint>

#include "support/chans.h"
#include "rx/dsp/dsp_types.h"

#define SPECNR_HOP 256
#define SPECNR_FFT 512
#define SPECNR_LEARN_HOPS 20

struct specnr_t {
    uint8_t configured, learn_count, phase;  // phase: 1 reset pending, 2 learning, 3 running
    float gain, alpha, snr, snr2, q1, q2;
    alignas(32) TYPECPX X[SPECNR_FFT];
    float prev_in[SPECNR_HOP];
    float overlap[SPECNR_HOP];
    float learn[SPECNR_HOP], noise[SPECNR_HOP], p_bar[SPECNR_HOP], gamma[SPECNR_HOP], xi[SPECNR_HOP];
    float g2gamma[SPECNR_HOP], G[SPECNR_HOP];
    float pb_lo, pb_hi;  // channel passband, Hz
    float rate;          // Hz, the audio rate (0: not set up, taken as 12 kHz)

    // params: output gain (linear, >= 0), a-priori SNR smoothing 0..1, SNR (> -1). Returns false,
    // keeping the old settings, for other values; the first valid set-up also starts learning.
    // audio_rate_hz: the rate of the audio it works on.
    bool configure(const float *params, int audio_rate_hz);
    // The passband (low, high edge in Hz, finite) that selects the bins worked on.
    void set_passband(float low_hz, float high_hz);
    // One block of 512 samples (two hops; other sizes and an object never set up pass unchanged).
    void execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out);
};
extern specnr_t specnr_state[N_CHANS_MAX];
extern float specnr_alpha_n, specnr_alpha_p;
extern const float (&nr_window_ref)[256];  // W[i] = sin(pi i / 255)

// params: output gain (linear), a-priori SNR smoothing 0..1, SNR. Returns false, keeping the old
// settings, for non-finite values, a negative gain, alpha outside 0..1 or snr <= -1.
bool specnr_init(int rx_chan, const float *params, int audio_rate_hz);
// The channel's passband (low, high edge in Hz) that selects the bins worked on.
void specnr_passband(int rx_chan, float low_hz, float high_hz);
// One block of 512 samples (two hops; other sizes are passed unchanged).
void specnr_process(int rx_chan, int n, const TYPEMONO16 *in, TYPEMONO16 *out);
