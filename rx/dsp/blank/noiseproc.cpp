/*
 * Keeps a running sum of magnitudes over a window and a short delay line, and outputs zeros while
 * a gate counter runs. Setup derives the lengths and clears all state. Both Blank overloads have
 * their own delay line, window and sum but share the indices and the gate counter, so a stream
 * should stay with one sample type between Setups.
 */
#include "rx/dsp/blank/noiseproc.h"

#include <cmath>
#include <cstring>

CNoiseProc::CNoiseProc()
    : dline(new TYPECPX[DELAY_MAX]()), scratch(new TYPECPX[SCRATCH]()), zeros(new TYPECPX[SCRATCH]()),
      dline16(new TYPEMONO16[DELAY_MAX]()), win(new float[WINDOW_MAX]()), win16(new int[WINDOW_MAX]()) {}

bool CNoiseProc::Setup(const char *name_, const float params[2], float rate) {
    if (!std::isfinite(params[0]) || !std::isfinite(params[1]) || !std::isfinite(rate) || params[0] < 0 || rate < 0)
        return false;
    // Only the pointer is kept, so the caller's string must outlive its use here.
    name = name_ ? name_ : "";
    gate_us = params[0];
    // A rate of 0 leaves delay, gate, window and factor as they were; the state is still cleared.
    if (rate != 0) {
        double gd = (double) rate * 1e-6 * params[0];
        int g = gd > 1e9 ? 1000000000 : (int) gd;
        delay = g < 3 ? 1 : g > 4096 ? 2048 : g / 2;
        gate = g < 3 ? 3 : g > 4096 ? 4096 : g;
        int w = (int) (rate * 0.005f);
        window = w < 1 ? 1 : w > WINDOW_MAX ? WINDOW_MAX : w;
        float th = params[1] < 0 ? 0 : params[1] > 100 ? 100 : params[1];
        // Window 60 and threshold 50 give a factor of about 15: a sample triggers above sum / 15,
        // four times the mean.
        factor = th * window * 0.005f;
    }
    Clear();
    return true;
}

void CNoiseProc::Clear() {
    delay_idx = win_idx = blank_left = 0;
    sum = 0;
    sum16 = 0;
    memset(dline.get(), 0, DELAY_MAX * sizeof(TYPECPX));
    memset(dline16.get(), 0, DELAY_MAX * sizeof(TYPEMONO16));
    memset(win.get(), 0, WINDOW_MAX * sizeof(float));
    memset(win16.get(), 0, WINDOW_MAX * sizeof(int));
}

void CNoiseProc::Blank(int n, const TYPECPX *in, TYPECPX *out) {
    TYPECPX *dl = dline.get();
    float *w = win.get();
    for (int i = 0; i < n; i++) {
        TYPECPX x = in[i];
        float g = fmaxf(fabsf(x.re), fabsf(x.im));
        sum += g - w[win_idx];
        w[win_idx] = g;
        if (++win_idx >= window) {
            // A running sum of floats drifts (after loud input even below zero, and then every
            // sample is blanked): once per window it is summed afresh.
            win_idx = 0;
            double s = 0;
            for (int k = 0; k < window; k++) s += w[k];
            sum = s;
        }
        TYPECPX y = dl[delay_idx];
        dl[delay_idx] = x;
        if (++delay_idx >= delay) delay_idx = 0;
        // A new hit restarts the gate. With delay 6 and gate 12, the zeros cover 6 samples before
        // the hit to 5 after it.
        if (sum < g * factor) blank_left = gate;
        if (blank_left > 0) {
            out[i].re = out[i].im = 0;
            blank_left--;
        } else {
            out[i] = y;
        }
    }
}

void CNoiseProc::Blank(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    TYPEMONO16 *dl = dline16.get();
    int *w = win16.get();
    for (int i = 0; i < n; i++) {
        TYPEMONO16 x = in[i];
        int g = x < 0 ? -x : x;
        // Integers do not drift, so no fresh summing is needed; 32768 entries of at most 32768
        // make 2^30, which fits.
        sum16 += g - w[win_idx];
        w[win_idx] = g;
        if (++win_idx >= window) win_idx = 0;
        TYPEMONO16 y = dl[delay_idx];
        dl[delay_idx] = x;
        if (++delay_idx >= delay) delay_idx = 0;
        if (sum16 < (int) lroundf(g * factor)) blank_left = gate;
        if (blank_left > 0) {
            out[i] = 0;
            blank_left--;
        } else {
            out[i] = y;
        }
    }
}

void CNoiseProc::BlankBlockAligned(int n, const TYPECPX *in, TYPECPX *out) {
    if (n < delay || n - delay > SCRATCH) return;
    // The first delay outputs are old line contents and are discarded; zeros fed at the end push
    // out the last delay samples.
    Blank(delay, in, scratch.get());
    Blank(n - delay, in + delay, out);
    Blank(delay, zeros.get(), out + n - delay);
}
