/*
 * Advances a carrier-tracking loop one sample at a time from the angle between the input and the
 * loop's phase, with coefficients that must be computed again when the rate or bandwidth changes.
 */
#include "extensions/IQ_display/iq_pll.h"

#include <cmath>

void pll_loop_t::coeffs(float bw, float rate) {
    float wn = bw * 4.442883f;
    float K = wn * wn * 0.5f / rate;
    float d = tanf(wn * 0.70710677f * 0.5f / rate);
    b0 = K * (1 + 1 / d);
    b1 = K * (1 - 1 / d);
}

void pll_loop_t::step(cf_t z) {
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return;
    // The phase moves on by the previous w before the error is measured. The wrap at 16 pi is
    // still a whole number of turns after division by 2, 4 or 8.
    phi = fmodf(phi + (w + 2 * (float) M_PI * offset) / fs, 50.265484f);
    cf_t r = z * cf_t(cosf(-phi), sinf(-phi));
    float en = atan2f(r.imag(), r.real());
    w = w + b1 * e + b0 * en;
    e = en;
    if (!std::isfinite(w) || !std::isfinite(phi)) w = phi = e = 0;
}

int pll_bound_power(int n) { return n > PLL_MAX_POWER ? PLL_MAX_POWER : n < -PLL_MAX_POWER ? -PLL_MAX_POWER : n; }

cf_t pll_power(cf_t x, int n) {
    // Unsigned: the magnitude of INT_MIN does not fit an int, and its shift never ends.
    unsigned m = n < 0 ? 0u - (unsigned) n : (unsigned) n;
    cf_t z(1, 0), p = x;
    while (m) {
        if (m & 1) z *= p;
        p *= p;
        m >>= 1;
    }
    if (n < 0) {
        float a = std::norm(z);
        z = a > 0 ? std::conj(z) / a : cf_t(0, 0);
    }
    return z;
}
