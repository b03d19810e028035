/*
 * Converts complex spectra into rows of dB bytes, either live or summed over a repeating period.
 * set_func chooses the scale and the kind of spectrum accepted, while set_itime and clear only
 * raise a flag. The next accepted spectrum acts on that flag by sizing and zeroing the table, then
 * stores its power, fills out_ and reports whether the row is to be sent. There is no locking
 * inside, so callers must serialise commands and spectra.
 */
#include "extensions/FFT/fft_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

u1_t fft_db_byte(float scale, float power) {
    // The 1e-30 keeps the logarithm finite: zero power gives -300 dB and so 55. In between, -30.5
    // dB becomes -31 after the subtraction and truncation, and the mask makes that 225.
    float dB = 10.0f * log10f(scale * power + 1e-30f);
    if (dB > 0) return 255;
    if (dB < -200) return 55;
    return (u1_t) ((int) (dB - 1) & 0xff);
}

double FftDisplay::set_func(int func, bool sync_am) {
    func_ = func;
    double boost = 1;
    if (func == FFT_SPEC) {
        boost = sync_am ? 100 : 1e6;
        kind_ = sync_am ? 1 : 0;
    } else if (func == FFT_WF || func == FFT_INTEG) {
        boost = 1e4;
        kind_ = 0;
    }
    scale_ = (float) (boost * 20.0 / ((1024.0 * 32767.0) * (1024.0 * 32767.0)));
    return boost;
}

bool FftDisplay::set_itime(double s) {
    if (!std::isfinite(s) || s < 0) return false;
    itime_ = s;
    clear_ = true;
    return true;
}

void FftDisplay::release() {
    // Swapping with an empty vector returns the memory; clear() would keep the capacity.
    std::vector<float>().swap(power_);
    func_ = FFT_OFF;
    clear_ = true;
}

FftDisplay::result_t FftDisplay::spectrum(int kind, const TYPECPX *X, double srate, u32 now_ms) {
    result_t r;
    // Tested before the clear flag, so a spectrum of the other kind cannot use up a pending clear.
    if (kind != kind_ || func_ == FFT_OFF) return r;
    if (clear_) {
        // At 12000 Hz a block lasts 1024 / 24000 = 42.7 ms; a period of 1 s then gives 23 rows and
        // a table of 24.
        block_s_ = srate > 0 ? FFT_BINS / (srate * 2) : 0;
        double rows = block_s_ > 0 ? itime_ / block_s_ : 0;
        // A period of more rows than the int holds still means "too many rows".
        rows_ = rows < 1e9 ? (int) rows : 1000000000;
        t_ = 0;
        // Only the rows this period uses: the whole table is 800 KB a channel.
        const size_t need = (size_t) std::max(1, std::min(rows_ + 1, FFT_MAX_ROWS)) * FFT_BINS;
        if (power_.size() != need) std::vector<float>(need, 0.0f).swap(power_);
        else std::fill(power_.begin(), power_.end(), 0.0f);
        memset(count_, 0, sizeof(count_));
        r.bins = rows_;
        clear_ = false;
    }
    int row = 0;
    if (func_ == FFT_INTEG) {
        // The phase within the period picks the row: with 23 rows and a 1 s period, t_ = 2.5 s
        // gives 0.5 x 23 = 11.5, row 11.
        if (itime_ > 0) row = (int) (fmod(t_, itime_) / itime_ * rows_);
        t_ += block_s_;
        // Rows past the table's bound are dropped, but t_ has already advanced, so the later rows
        // keep their phase.
        if (row < 0 || (size_t) row >= power_.size() / FFT_BINS) return r;
        float *p = &power_[(size_t) row * FFT_BINS];
        for (int i = 0; i < FFT_BINS; i++) p[i] += X[i].re * X[i].re + X[i].im * X[i].im;
        count_[row]++;
    } else {
        for (int i = 0; i < FFT_BINS; i++) power_[i] = X[i].re * X[i].re + X[i].im * X[i].im;
    }
    const float *p = &power_[(size_t) row * FFT_BINS];
    // Rotates by half the length: output 0 takes bin 512, the most negative frequency, and output
    // 512 takes bin 0.
    for (int i = 0; i < FFT_BINS; i++) out_[1 + i] = fft_db_byte(scale_, p[(i + FFT_BINS / 2) % FFT_BINS]);
    out_[0] = (u1_t) row;
    if (func_ == FFT_SPEC) {
        if (!sent_) {
            last_send_ms_ = now_ms;
            sent_ = true;
        } else if ((u32) (now_ms - last_send_ms_) > 100) {
            // Stepping by 100 rather than to now_ms keeps the average pace: with blocks every 42.7
            // ms, sends fall at about 0, 128 and 213 ms. The unsigned differences survive a wrap
            // of the clock.
            last_send_ms_ += 100;
            // After a pause the clock restarts rather than sending every spectrum to catch up.
            if ((u32) (now_ms - last_send_ms_) > 100) last_send_ms_ = now_ms;
        } else {
            return r;
        }
    }
    r.send = true;
    return r;
}
