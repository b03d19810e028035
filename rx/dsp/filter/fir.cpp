#include "rx/dsp/filter/fir.h"

#include <cmath>
#include <cstring>

#include "rx/dsp/dsp_prims.h"
#include "support/log.h"

namespace {
inline TYPEMONO16 to16(float v) {
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    return (TYPEMONO16) v;
}
}  // namespace

// Modified Bessel function I0 by its power series: term is (x/2)^k / k! and its square is summed
// until a square adds under a billionth of the sum.
double CFir::I0(double x) {
    double sum = 1, term = 1, h = x / 2;
    for (int k = 1; k < 500; k++) {
        term *= h / k;
        double t2 = term * term;
        sum += t2;
        if (t2 < 1e-9 * sum) break;
    }
    return sum;
}

float CFir::KaiserBeta(float A) {
    // With beta 0 each window weight is I0(0) / I0(0) = 1, a rectangular window.
    if (A < 20.96f) return 0;
    if (A >= 50) return 0.1102f * (A - 8.71f);
    return 0.5842f * powf(A - 20.96f, 0.4f) + 0.07886f * (A - 20.96f);
}

// For A 60, edges 1000 and 2000 and fs 12000: 1 + 52 * 0.06965 / 1000 * 12000 = 44.46, cut to 44
// taps. Equal edges would divide by zero; DesignInputsOk refuses them first.
int CFir::EstimateTaps(float A, float fpass, float fstop, float fs) {
    // The width of the transition, whichever edge is the higher (a high-pass has its stop edge below).
    return (int) (1 + (A - 8) * 0.06965205f / fabsf(fstop - fpass) * fs);
}

bool CFir::DesignInputsOk(float A, float fpass, float fstop, float fs_) const {
    if (!std::isfinite(A) || !std::isfinite(fpass) || !std::isfinite(fstop) || !std::isfinite(fs_)) return false;
    if (fs_ <= 0 || fpass < 0 || fstop < 0 || fpass > fs_ / 2 || fstop > fs_ / 2 || fpass == fstop) return false;
    return true;
}

int CFir::DesignLowPass(int n, bool dump, float scale, float A, float fpass, float fstop, float fs_) {
    if (!DesignInputsOk(A, fpass, fstop, fs_) || !std::isfinite(scale)) return 0;
    if (n <= 0) {
        n = EstimateTaps(A, fpass, fstop, fs_);
        if (n < 9) n = 9;
    }
    if (n > MAX_TAPS) n = MAX_TAPS;
    // fc is the midpoint of the edges as a fraction of fs; t is the centre of symmetry, a
    // half-integer for even n. Edges 1000 and 2000 at 12000 give fc 0.125 and, for odd n, a centre
    // tap of 0.25 before scaling.
    double beta = KaiserBeta(A), i0b = I0(beta), t = (n - 1) / 2.0, fc = (fpass + fstop) / 2.0 / fs_;
    float taps[MAX_TAPS];
    for (int i = 0; i < n; i++) {
        double v = n > 1 ? 2 * (i - t) / (n - 1) : 0;
        // Rounding may take 1 - v * v just below 0 at the end taps; fmax keeps sqrt from giving
        // NaN.
        double w = I0(beta * sqrt(fmax(0.0, 1 - v * v))) / i0b;
        double m = i - t;
        double s = m == 0 ? 2 * fc : sin(2 * M_PI * fc * m) / (M_PI * m);
        taps[i] = (float) (w * scale * s);
    }
    Finish(taps, n, fs_);
    if (dump)
        for (int i = 0; i < n; i++) {
            // Scaled by 2^8 and 2^17; the mask shows negatives as 18-bit two's complement, so -0.5
            // ends as 0x30000.
            long v8 = lroundf(taps[i] * 256), v17 = lroundf(taps[i] * 131072);
            log_printf("CFir_taps %02d: %.6g %ld 0x%05lx 0x%05lx\n", i, taps[i], v8, v8 & 0x3ffff, v17 & 0x3ffff);
        }
    return n;
}

int CFir::DesignHighPass(int n, float scale, float A, float fpass, float fstop, float fs_) {
    if (!DesignInputsOk(A, fpass, fstop, fs_) || !std::isfinite(scale)) return 0;
    if (n <= 0) {
        n = EstimateTaps(A, fpass, fstop, fs_);
        if (n < 3) n = 3;
        if (n > 96) n = 97;
        // An even-length symmetric filter has a zero at fs / 2, inside this pass band, so the
        // estimate is made odd. A length passed in is used as it is.
        n |= 1;
    }
    if (n > MAX_TAPS) n = MAX_TAPS;
    double beta = KaiserBeta(A), i0b = I0(beta), t = (n - 1) / 2.0, fc = (fpass + fstop) / 2.0 / fs_;
    float taps[MAX_TAPS];
    for (int i = 0; i < n; i++) {
        double v = n > 1 ? 2 * (i - t) / (n - 1) : 0;
        double w = I0(beta * sqrt(fmax(0.0, 1 - v * v))) / i0b;
        double m = i - t;
        double s = m == 0 ? 1 - 2 * fc : (sin(M_PI * m) - sin(2 * M_PI * fc * m)) / (M_PI * m);
        taps[i] = (float) (w * scale * s);
    }
    Finish(taps, n, fs_);
    return n;
}

void CFir::Finish(const float *taps, int n, float fs_) {
    ntaps = n;
    fs = fs_;
    for (int k = 0; k < n; k++) coef[k] = coef[n + k] = coef_i[k] = coef_i[n + k] = coef_q[k] = coef_q[n + k] = taps[k];
    memset(delay, 0, sizeof(delay));
    memset(delay_iq, 0, sizeof(delay_iq));
    index = 0;
}

void CFir::LoadCoefficients(int n, const float *c, float fs_) {
    if (n > MAX_TAPS) n = MAX_TAPS;
    if (n < 1) return;
    Finish(c, n, fs_);
}

void CFir::LoadComplexCoefficients(const float *ci, const float *cq, int n, float fs_) {
    if (n > MAX_TAPS) n = MAX_TAPS;
    if (n < 1) return;
    Finish(ci, n, fs_);
    // Must follow Finish, which has just put ci into all three sets.
    for (int k = 0; k < n; k++) coef_q[k] = coef_q[n + k] = cq[k];
}

// Reads coef without changing it, so a retune starts from the low-pass again and does not build on
// the last shift. The delay lines are kept.
void CFir::ShiftToBandPass(float f) {
    if (!std::isfinite(f) || fs <= 0) return;
    double t = (ntaps - 1) / 2.0, w = 2 * M_PI * f / fs;
    for (int k = 0; k < ntaps; k++) {
        coef_i[k] = coef_i[ntaps + k] = (float) (2 * coef[k] * cos(w * (k - t)));
        coef_q[k] = coef_q[ntaps + k] = (float) (2 * coef[k] * sin(w * (k - t)));
    }
}

inline float CFir::Step(float x) {
    delay[index] = x;
    float y;
    // index moves down, so the slots above it hold ever older samples. With ntaps 4 and index 1,
    // delay[0..3] meets coef[3..6], that is taps 3, 0, 1, 2: the newest sample, in slot 1, gets
    // tap 0. The doubled taps save a wrap.
    vec_dot(&coef[ntaps - index], delay, ntaps, &y);
    if (--index < 0) index = ntaps - 1;
    return y;
}

void CFir::Run(int n, const float *in, float *out) {
    for (int i = 0; i < n; i++) out[i] = Step(in[i]);
}

void CFir::Run(int n, const float *in, TYPEMONO16 *out) {
    for (int i = 0; i < n; i++) out[i] = to16(Step(in[i]));
}

void CFir::Run(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    for (int i = 0; i < n; i++) out[i] = to16(Step((float) in[i]));
}

void CFir::Run(int n, const TYPECPX *in, TYPECPX *out) {
    for (int i = 0; i < n; i++) {
        delay_iq[index] = in[i];
        const float *ci = &coef_i[ntaps - index], *cq = &coef_q[ntaps - index];
        float yi = 0, yq = 0;
        for (int k = 0; k < ntaps; k++) {
            yi += ci[k] * delay_iq[k].re;
            yq += cq[k] * delay_iq[k].im;
        }
        out[i].re = yi;
        out[i].im = yq;
        if (--index < 0) index = ntaps - 1;
    }
}

// ---- biquad ----

CBiquad::CBiquad(float b0_, float b1_, float b2_, float a1_, float a2_) : b0(b0_), b1(b1_), b2(b2_), a1(a1_), a2(a2_) {}

// g is 1 / a0 with a0 = 1 + alpha, so the designs store normalised coefficients. On false the
// outputs are unset, and the designs return before using them.
bool CBiquad::Rbj(float f, float Q, float fs, float &cw, float &alpha, float &g) {
    if (!std::isfinite(f) || !std::isfinite(Q) || !std::isfinite(fs) || fs <= 0 || f <= 0 || f >= fs / 2 || Q <= 0)
        return false;
    double w = 2 * M_PI * f / fs;
    cw = (float) cos(w);
    alpha = (float) (sin(w) / (2 * Q));
    g = 1 / (1 + alpha);
    return true;
}

bool CBiquad::DesignLowPass(float f, float Q, float fs) {
    float c, al, g;
    if (!Rbj(f, Q, fs, c, al, g)) return false;
    // At f = fs / 4 and Q 0.5, c is about 0, al 1 and g 0.5, so b is 0.25, 0.5, 0.25: a gain of 1
    // at DC.
    b0 = b2 = (1 - c) * g / 2, b1 = (1 - c) * g, a1 = -2 * c * g, a2 = (1 - al) * g;
    return true;
}

bool CBiquad::DesignHighPass(float f, float Q, float fs) {
    float c, al, g;
    if (!Rbj(f, Q, fs, c, al, g)) return false;
    b0 = b2 = (1 + c) * g / 2, b1 = -(1 + c) * g, a1 = -2 * c * g, a2 = (1 - al) * g;
    return true;
}

bool CBiquad::DesignBandPass(float f, float Q, float fs) {
    float c, al, g;
    if (!Rbj(f, Q, fs, c, al, g)) return false;
    b0 = al * g, b1 = 0, b2 = -al * g, a1 = -2 * c * g, a2 = (1 - al) * g;
    return true;
}

bool CBiquad::DesignNotch(float f, float Q, float fs) {
    float c, al, g;
    if (!Rbj(f, Q, fs, c, al, g)) return false;
    b0 = b2 = g, b1 = -2 * c * g, a1 = -2 * c * g, a2 = (1 - al) * g;
    return true;
}

bool CBiquad::SetCoefficients(float b0_, float b1_, float b2_, float a0, float a1_, float a2_) {
    float v[] = {b0_, b1_, b2_, a0, a1_, a2_};
    for (float x : v)
        if (!std::isfinite(x)) return false;
    if (a0 == 0) return false;
    b0 = b0_ / a0, b1 = b1_ / a0, b2 = b2_ / a0, a1 = a1_ / a0, a2 = a2_ / a0;
    return true;
}

// The designs and SetCoefficients leave the states alone, so a new stream needs this call.
void CBiquad::Reset() { z1 = z2 = zi1 = zi2 = zq1 = zq2 = 0; }

void CBiquad::Process(int n, const float *in, float *out) {
    for (int i = 0; i < n; i++) {
        // The output needs the old z1 and z2, so the shift comes last.
        float d = in[i] - a1 * z1 - a2 * z2;
        out[i] = b0 * d + b1 * z1 + b2 * z2;
        z2 = z1, z1 = d;
    }
}

void CBiquad::Process(int n, const TYPECPX *in, TYPECPX *out) {
    for (int i = 0; i < n; i++) {
        float di = in[i].re - a1 * zi1 - a2 * zi2;
        float dq = in[i].im - a1 * zq1 - a2 * zq2;
        out[i].re = b0 * di + b1 * zi1 + b2 * zi2;
        out[i].im = b0 * dq + b1 * zq1 + b2 * zq2;
        zi2 = zi1, zi1 = di, zq2 = zq1, zq1 = dq;
    }
}

void CBiquad::Process(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    for (int i = 0; i < n; i++) {
        float d = in[i] - a1 * z1 - a2 * z2;
        // Clamping affects the output alone; the state keeps the unclamped d.
        out[i] = to16(b0 * d + b1 * z1 + b2 * z2);
        z2 = z1, z1 = d;
    }
}
