#pragma once
// FFT display core: a channel's passband spectra (1024 bins from the audio filter) as rows
// of dB bytes, live or summed row by row over a chosen period for periodic signals.
#include <vector>

#include "rx/dsp/dsp_types.h"
#include "support/types.h"

#define FFT_BINS 1024
#define FFT_MAX_ROWS 200

enum { FFT_OFF = -1, FFT_WF = 0, FFT_SPEC = 1, FFT_INTEG = 2 };

// dB byte of a scaled power: 255 at 0 dB and above, 55 at -200 dB and below, one unit a dB.
u1_t fft_db_byte(float scale, float power);

class FftDisplay {
  public:
    struct result_t {
        int bins = -1;      // >= 0: the row count changed (the browser's "EXT bins=")
        bool send = false;  // frame() holds a row to send
    };
    // Sets the function; returns the boost it chose (scale = boost * 20 / (1024 * 32767)^2).
    double set_func(int func, bool sync_am);
    // False (nothing changed) for a period that is negative or not a number.
    bool set_itime(double seconds);
    void clear() { clear_ = true; }
    int func() const { return func_; }
    int kind() const { return kind_; }
    float scale() const { return scale_; }
    int rows() const { return rows_; }
    // One spectrum of FFT `kind` at channel rate `srate` (Hz), at `now_ms`.
    result_t spectrum(int kind, const TYPECPX *X, double srate, u32 now_ms);
    const u1_t *frame() const { return out_; }  // row index, then 1024 bytes, negative frequencies first
    // Gives the rows' table back (the user has left) and turns the display off.
    void release();
    size_t memory() const { return power_.capacity() * sizeof(float); }

  private:
    int func_ = FFT_OFF, kind_ = 0;
    float scale_ = 0;
    u32 last_send_ms_ = 0;
    bool sent_ = false, clear_ = true;
    double itime_ = 0, block_s_ = 0, t_ = 0;
    int rows_ = 0;
    u1_t out_[1 + FFT_BINS];
    std::vector<float> power_;  // the rows a period uses (one more for rounding), made at each clear
    int count_[FFT_MAX_ROWS];
};
