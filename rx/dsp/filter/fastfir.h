#pragma once
// Passband filter of a receiver channel: fast convolution (overlap-save, 1024-point FFT, 512 new
// samples per transform) with a 513-tap windowed-sinc band-pass and compensation of the FPGA CIC
// decimator's droop. Offers its spectra to the channel's hooks.
#include <fftw3.h>

#include <atomic>
#include <cstdint>

#include "support/audio_rate.h"
#include "support/chans.h"
#include "rx/dsp/dsp_types.h"

// hook(rx_chan, instance, flags, ncomp, n, spectrum) -> non-zero when the hook changed the spectrum.
typedef int (*fastfir_hook_t)(int rx_chan, int instance, int flags, int ncomp, int n, TYPECPX *spectrum);

#define FASTFIR_HOOK_BEFORE 1  // fft_flags: call the extension hook before filtering
#define FASTFIR_HOOK_AFTER 2   // and/or after it

// Per-channel hook words, written whole by the extension framework and the audio stream, read by
// the channel's audio task at each transform without a lock.
struct fastfir_hooks_t {
    std::atomic<uint32_t> fft_flags;
    std::atomic<fastfir_hook_t> fft_func;       // extension FFT hook
    std::atomic<fastfir_hook_t> spectrum_func;  // audio stream's spectrum hook
    std::atomic<int> sam_second_pass;           // instance id the spectrum hook follows (0 normally)
};
extern fastfir_hooks_t fastfir_hooks[N_CHANS_MAX];

class CFastFIR {
public:
    static constexpr int FFT_LEN = 1024, HALF = 512, NTAPS = 513;

    // audio_rate_hz: the channel's audio rate, which picks the CIC compensation curve.
    explicit CFastFIR(int audio_rate_hz = AUDIO_RATE_NOMINAL);
    virtual ~CFastFIR();
    CFastFIR(const CFastFIR &) = delete;
    CFastFIR &operator=(const CFastFIR &) = delete;

    // Window for the next design: -1, 0 Blackman-Nuttall, 1 Blackman-Harris, 2 Nuttall, 3 Hann,
    // 4 Hamming; above 4 (or below -1) leaves the window as it is.
    void SetupWindowFunction(int type);
    // Passband lo..hi Hz (moved by shift Hz) at rate samples/s. Returns false, keeping the response
    // in force, when an input is not finite, rate <= 0, or the band is empty or reaches rate / 2.
    bool Design(int id, float lo, float hi, float shift, float rate);
    // n input samples; for every 512 collected writes 512 filtered samples to out (consecutively) and
    // returns how many were written. out may be null (only the hooks see the spectra).
    int Filter(int rx_chan, int n, const TYPECPX *in, TYPECPX *out);
    // CIC compensation on (the default) or off.
    void SetCicCompensation(bool on);

    int id = 0;
    uint8_t cic_comp = 1;
    float lo = -1, hi = 1, shift = 1, rate = 1;  // last design inputs
    int fill = HALF;
    float window[NTAPS];
    alignas(32) TYPECPX history[HALF];
    alignas(32) TYPECPX H0[FFT_LEN];
    alignas(32) TYPECPX H[FFT_LEN];
    alignas(32) TYPECPX X[FFT_LEN];  // time: history and new samples in, filtered samples out
    alignas(32) TYPECPX S[FFT_LEN];  // the block's spectrum, filtered in place
    alignas(32) TYPECPX Xc[FFT_LEN];
    alignas(32) TYPECPX impulse[FFT_LEN];
    float cic_curve[FFT_LEN];
    float cic_used[FFT_LEN];

private:
    void SetupParameters(float f1, float f2);
    void ProcessData(int rx_chan);
    fftwf_plan plan_impulse = nullptr, plan_fwd = nullptr, plan_bwd = nullptr;
};
