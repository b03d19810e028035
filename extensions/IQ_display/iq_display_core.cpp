/*
 * Turns a channel's I/Q samples into constellation frames and carrier readings. process takes each
 * sample through pll, which advances the tracking loop or loops, de-rotates the sample and updates
 * two running means; the mean magnitude then sets the automatic gain with which byte scales the
 * result into a frame. Setters that change the loops restart them from zero phase, while the means
 * run on until clear. The object has no lock of its own, so calls on one object must not overlap.
 */
#include "extensions/IQ_display/iq_display_core.h"

#include <cmath>

void IqDisplay::coeffs() {
    main_.coeffs(bw_, fs_);
    l1_.coeffs(bw_, fs_);
    l2_.coeffs(bw_, fs_);
}

void IqDisplay::reset_loops() {
    main_.reset(fs_, 0);
    l1_.reset(fs_, -dual_sep_ * 0.5f);
    l2_.reset(fs_, dual_sep_ * 0.5f);
}

void IqDisplay::run(float rate) {
    if (rate > 0 && std::isfinite(rate)) fs_ = rate;
    report_samples_ = (int) (fs_ * 0.25f);
    coeffs();
    reset_loops();
}

// The panel's slider: 0 automatic, 1-100 for -49 to +50 dB.
void IqDisplay::set_gain(int v) {
    v = v < 0 ? 0 : v > 100 ? 100 : v;
    // Ten steps are a factor of ten: 50 gives 1 and 60 gives 10. A gain_ of 0 marks the automatic
    // mode, a value the exponential does not reach in this range.
    gain_ = v == 0 ? 0 : expf((v - 50) * 0.23025851f);
}

void IqDisplay::set_points(int p) {
    points_ = p < 1 ? 1 : p > IQ_MAX_POINTS ? IQ_MAX_POINTS : p;
    index_ = 0;
}

void IqDisplay::set_pll_mode(int mode, int arg) {
    // A power of 0 switches tracking off. A mode above 2 changes no setting but still restarts the
    // loops.
    if (mode < 2) {
        n_ = pll_bound_power(arg);
        dual_ = false;
    } else if (mode == 2) {
        n_ = 2;
        dual_ = true;
        dual_sep_ = arg < 0 ? 0 : arg > PLL_MAX_SEP ? PLL_MAX_SEP : arg;
    }
    reset_loops();
}

bool IqDisplay::set_bandwidth(float bw) {
    if (!std::isfinite(bw) || bw <= 0 || bw > PLL_MAX_BW) return false;
    bw_ = bw;
    coeffs();
    reset_loops();
    return true;
}

void IqDisplay::clear() {
    k_ = 0;
    cma_ = 0;
    mag_ = 0;
    count_ = 0;
    reset_loops();
}

cf_t IqDisplay::pll(cf_t x) {
    float theta = 0;
    bool loop = n_ != 0;
    if (loop && !dual_) {
        main_.step(pll_power(x, n_));
        theta = -main_.phi / n_;
    } else if (loop) {
        cf_t z = x * x;
        l1_.step(z);
        l2_.step(z);
        // The two lines of the square lie half the spacing above and below twice the carrier, so
        // the mean of their phases is twice the carrier's: hence a quarter of the sum.
        theta = -(l1_.phi + l2_.phi) / 4;
    }
    cf_t y = x;
    if (loop) {
        cf_t r(cosf(theta), sinf(theta));
        y = display_mode_ == 0 ? x * r : r;
    }
    cma_ = (y + (float) k_ * cma_) / (float) (k_ + 1);
    mag_ = (std::abs(y) + k_ * mag_) / (k_ + 1);
    // k_ stops at half a second (6000 at 12000 Hz), which turns the plain means into ones that
    // slowly forget.
    if (k_ < (int) (fs_ * 0.5f)) k_++;
    return y;
}

u1_t IqDisplay::byte(float v, float s) const {
    float x = s * v;
    if (x >= 128) return 255;
    x += 127;
    return (u1_t) (unsigned) (x > 0 ? x : 0);
}

iq_status_t IqDisplay::status() const {
    iq_status_t st{cma_.real(), cma_.imag(), 0, 0};
    if (dual_) {
        st.df = (l1_.w + l2_.w) * 0.039788734f;
        st.phase = fmodf((l1_.phi + l2_.phi) / 4, 2 * (float) M_PI);
    } else {
        st.df = n_ ? main_.w / (2 * (float) M_PI * n_) : 0;
        st.phase = main_.phi;
    }
    return st;
}

void IqDisplay::process(const TYPECPX *iq, int n, std::vector<std::vector<u1_t>> &frames,
                        std::vector<iq_status_t> &status) {
    // A frame never outgrows its buffer: draw 1 frames hold at most half the points.
    int points = draw_ == 1 && points_ > IQ_MAX_POINTS / 2 ? IQ_MAX_POINTS / 2 : points_;
    if (index_ >= points) index_ = 0;
    for (int i = 0; i < n; i++) {
        cf_t y = pll(cf_t(iq[i].re, iq[i].im));
        float s = gain_ == 0 ? (mag_ > 0 ? 63.75f / mag_ : 0) : gain_ * 0.00778222f;
        u1_t I = byte(y.real(), s), Q = byte(y.imag(), s);
        if (draw_ == 0) {
            u1_t *f = &frame_[4 * index_];
            // The point drawn at this place a frame ago, for the browser to erase.
            f[0] = prev_[2 * index_];
            f[1] = prev_[2 * index_ + 1];
            f[2] = prev_[2 * index_] = I;
            f[3] = prev_[2 * index_ + 1] = Q;
        } else if (draw_ == 1) {
            frame_[2 * index_] = I;
            frame_[2 * index_ + 1] = Q;
        }
        if (since_frame_ < (1 << 30)) ++since_frame_;
        if (++index_ >= points) {
            // However few the points, a listener's socket gets at most IQ_MAX_FRAMES_S frames a second.
            bool due = since_frame_ >= (int) (fs_ / IQ_MAX_FRAMES_S) || !sent_;
            // At 12000 Hz a frame is due after 240 samples: with 100 points, the ones completed at
            // 100 and 200 samples are dropped and the one at 300 goes out.
            if ((draw_ == 0 || draw_ == 1) && due) {
                since_frame_ = 0;
                sent_ = true;
                int len = (draw_ == 0 ? 4 : 2) * points;
                std::vector<u1_t> f(1 + len);
                f[0] = (u1_t) (draw_ * 2);
                std::copy(frame_.begin(), frame_.begin() + len, f.begin() + 1);
                frames.push_back(std::move(f));
            }
            index_ = 0;
        }
    }
    count_ += n;
    if (count_ > report_samples_) {
        status.push_back(this->status());
        count_ -= report_samples_;
    }
}
