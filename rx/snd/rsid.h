#pragma once
// RSID mode detector: digital-mode transmitters announce their mode with a burst of 15
// tones out of 16 (a Reed-Solomon codeword over GF(16) of a 12-bit mode code). One
// detector per receiver channel listens to the channel's demodulated audio, resampled to
// 11025 Hz, and keeps the last mode found and its audio frequency. Only the channel's
// audio task calls it; the digital-modes extension reads name, freq and time.
#include <fftw3.h>

#include <vector>

#include "support/dsp/resample.h"
#include "support/types.h"

struct snd_t;

#define RSID_RATE 11025
#define RSID_FFT 2048
#define RSID_BINS 1024
#define RSID_HOP 512
#define RSID_NSYM 15
#define RSID_NTONES 16
#define RSID_NHIST 30
#define RSID_BLOCK 512
#define RSID_NPRIMARY 145
#define RSID_NSECONDARY 58
#define RSID_ESCAPE 6

inline constexpr double RSID_BIN_HZ = 11025.0 / 2048;                    // 5.38330078125
inline constexpr double RSID_SECONDARY_WAIT = 27648.0 / 11025;           // s
inline constexpr int RSID_SAMPLES = 2 * RSID_FFT;

struct rsid_code_t {
    int code;  // 12 bits
    const char *name;
    bool unimplemented;
};
// Each ends with a terminator row of code 0 that is never encoded or searched.
extern const rsid_code_t rsid_primary[RSID_NPRIMARY + 1];
extern const rsid_code_t rsid_secondary[RSID_NSECONDARY + 1];

// The 15 symbols of a code.
void rsid_encode(int code, u1_t sym[RSID_NSYM]);

struct rsid_t {
    char name[32];
    double freq;  // Hz
    u64 time;     // utc_time of the detection, 0 before the first
    int rx_chan;
    snd_t *snd;
    u1_t codes_primary[RSID_NPRIMARY][RSID_NSYM];
    u1_t codes_secondary[RSID_NSECONDARY][RSID_NSYM];
    u1_t found_primary, found_secondary;
    double secondary_timer;  // s, > 0 while a secondary code is awaited
    int max_distance;
    int bin_lo, bin_hi;
    double audio_rate;  // the channel's audio sample rate
    float samples[RSID_SAMPLES];
    float window[RSID_FFT];
    float spectrum[RSID_BINS];
    int history[RSID_NHIST][RSID_BINS];
    u1_t cols[RSID_BINS][RSID_NSYM + 1];  // search: the compared symbols per start bin
    CAudioResample resampler;
    std::vector<float> in, out;
    int fill;
    fftwf_complex *fft_buf;
    fftwf_plan plan;
    bool tables_built, built;
};

extern rsid_t rsid_inst[16];

// At the audio task's start: block size 512, the channel's audio rate.
void rsid_init(rsid_t *r, int rx_chan, int block_size);
// As rsid_init, with the audio rate given (the board's is ADC clock / decimation).
void rsid_init_rate(rsid_t *r, int rx_chan, int block_size, double audio_rate);
// Makes the detector's FFT plan ahead of its first block (the server's start does it for
// every channel, so no audio block waits for the planner's measurements).
void rsid_prepare(rsid_t *r);
// One block of n (= 512) audio samples.
void rsid_receive(rsid_t *r, int n, const s2_t *samples);
void rsid_reset(rsid_t *r);
