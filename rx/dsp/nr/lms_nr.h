#pragma once
// Adaptive-filter noise reductions on demodulated audio. Type 0 (denoiser) keeps what a delayed
// linear predictor can predict; type 1 (automatic notch) keeps the prediction error, removing
// steady carriers. Leaky LMS (121 taps) and normalised LMS with adaptive leakage.
#include <cstdint>

#include "support/chans.h"
#include "rx/dsp/dsp_types.h"

#define NR_DENOISE 0
#define NR_NOTCH 1
#define LMS_NR_TAPS 121

struct lms_nr_t {
    int type;
    int delay;    // 1..300
    float beta;   // adaptation step
    float decay;  // weight leakage
    float dline[2 * (300 + LMS_NR_TAPS)];  // ring of delay + 121, stored twice so the taps are contiguous
    int idx;
    float w[LMS_NR_TAPS];

    // type NR_DENOISE or NR_NOTCH; params: delay in samples 1..300, beta (adaptation step, > 0),
    // decay (weight leakage per sample, 0..1); 0 or negative takes the type's default. Returns false,
    // keeping the object, for another type or a non-finite value; true clears the state.
    bool configure(int type, const float *params);
    // n samples, in may equal out.
    void execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out);
};
extern lms_nr_t lms_nr_inst[N_CHANS_MAX][2];

// params: delay, beta, decay (0 or negative: the type's default). Returns 0, or -1 (object untouched)
// for a type other than 0 or 1 or a non-finite parameter.
int lms_nr_init(lms_nr_t *nr, int type, const float *params);
void lms_nr_process(lms_nr_t *nr, int n, const TYPEMONO16 *in, TYPEMONO16 *out);

#define ANR_SIZE 512

struct anr_t {
    int in_idx;
    float d[2 * ANR_SIZE];  // ring (index mask 511), stored twice so the taps are contiguous
    float w[ANR_SIZE];
    int n_taps, delay;
    int unused;
    float two_mu, gamma;
    float lidx, lidx_min, lidx_max, ngamma, den_mult, lincr, ldecr;
    int type;  // NR_DENOISE or NR_NOTCH

    // type NR_DENOISE or NR_NOTCH; params: taps 0..512, delay in samples (taken modulo 512),
    // two_mu (adaptation step), gamma (leakage scale). Returns false, keeping the object, for
    // another type, a taps count outside 0..512 or a non-finite value; true clears the state.
    bool configure(int type, const float *params);
    // n samples, in may equal out.
    void execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out);
};
extern anr_t anr_state[2][N_CHANS_MAX];

// params: taps 0..512, delay, two_mu, gamma. Returns false, keeping the object, for a taps count
// outside 0..512 or a non-finite value.
bool anr_init(int rx_chan, int type, const float *params);
// n samples in place (in may equal out).
void anr_process(int rx_chan, int type, int n, const TYPEMONO16 *in, TYPEMONO16 *out);
