#pragma once
// Impulse noise blanker: delays the complex baseband, compares each new sample's magnitude with the
// average over a 5 ms window, and zeroes a gate of the delayed signal when it stands out.
#include <cstdint>
#include <memory>

#include "rx/dsp/dsp_types.h"

class CNoiseProc {
public:
    static constexpr int DELAY_MAX = 8192, WINDOW_MAX = 32768, SCRATCH = 8192;

    CNoiseProc();
    virtual ~CNoiseProc() = default;

    // params[0] gate length in microseconds, params[1] threshold 0..100 (0 never blanks; a sample
    // more than 200 / threshold times the window's mean magnitude triggers). rate 0 keeps the
    // timing. Returns false, keeping the old settings, when a value is not finite, the gate is
    // negative or the rate negative.
    bool Setup(const char *name, const float params[2], float rate);
    // n complex samples; out may equal in.
    void Blank(int n, const TYPECPX *in, TYPECPX *out);
    // n 16-bit samples (|x| as magnitude).
    void Blank(int n, const TYPEMONO16 *in, TYPEMONO16 *out);
    // One-shot block whose output lines up with its input; delay <= n <= 8192 + delay.
    void BlankBlockAligned(int n, const TYPECPX *in, TYPECPX *out);

    const char *name = "";
    float gate_us = 0;
    int delay_idx = 0, win_idx = 0, blank_left = 0;
    double sum = 0;  // of the window's magnitudes
    int sum16 = 0;
    int delay = 1, window = 1, gate = 3;
    float factor = 0;

private:
    void Clear();
    std::unique_ptr<TYPECPX[]> dline, scratch, zeros;
    std::unique_ptr<TYPEMONO16[]> dline16;
    std::unique_ptr<float[]> win;
    std::unique_ptr<int[]> win16;
};
