/*
 * Adaptive denoising and notching of 16-bit audio, with two kinds of predictor. The free functions
 * pick an instance and forward to its configure and execute methods. Each execute writes a sample
 * into a ring twice, one ring length apart, so that the tap window is one contiguous stretch; it
 * then predicts, outputs the prediction or the error, and adapts the weights. Changing state is
 * held in locals during a block and stored back at its end.
 */
#include "rx/dsp/nr/lms_nr.h"

#include <cmath>
#include <cstring>

#include "rx/dsp/simd.h"

lms_nr_t lms_nr_inst[N_CHANS_MAX][2];
anr_t anr_state[2][N_CHANS_MAX];

namespace {
// A notch not yet set up passes the audio (its error is the input), as a denoiser does not.
[[maybe_unused]] const bool anr_types_set = [] {
    for (int t = 0; t < 2; t++)
        for (anr_t &a : anr_state[t]) a.type = t;
    return true;
}();
}  // namespace

namespace {
inline TYPEMONO16 sat16(long v) { return (TYPEMONO16) (v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
// lroundf without the library call: halves away from zero, exact in double for these magnitudes.
inline long round_half_away(float v) {
    // Double matters: the float just below 0.5 plus 0.5 would round up to 1 in float, while here
    // it stays below 1 and truncates to 0. 2.5 gives 3 and -2.5 gives -3.
    double d = v;
    if (!(d < 1e15 && d > -1e15)) return d > 0 ? 32767 : -32768;  // also NaN
    return (long) (d + (d >= 0 ? 0.5 : -0.5));
}
}  // namespace

// Failure is -1 here, but false from anr_init and both configure methods.
int lms_nr_init(lms_nr_t *nr, int type, const float *p) { return nr->configure(type, p) ? 0 : -1; }

bool lms_nr_t::configure(int type, const float *p) {
    lms_nr_t *nr = this;
    if (type != NR_DENOISE && type != NR_NOTCH) return false;
    // All checks precede the first write, so a refused call leaves the running filter intact.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    bool notch = type == NR_NOTCH;
    nr->type = type;
    nr->delay = p[0] > 0 ? (int) fminf(p[0], 300) : (notch ? 48 : 1);
    if (nr->delay < 1) nr->delay = 1;
    nr->beta = p[1] > 0 ? p[1] : (notch ? 0.125f : 0.0058f);
    nr->decay = p[2] > 0 ? p[2] : (notch ? 0.99915f : 0.98f);
    nr->idx = 0;
    memset(nr->dline, 0, sizeof(nr->dline));
    memset(nr->w, 0, sizeof(nr->w));
    return true;
}

void lms_nr_process(lms_nr_t *nr, int n, const TYPEMONO16 *in, TYPEMONO16 *out) { nr->execute(n, in, out); }

void lms_nr_t::execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    lms_nr_t *nr = this;
    const int L = nr->delay + LMS_NR_TAPS;
    float *dl = nr->dline, *w = nr->w;
    const float beta = nr->beta, decay = nr->decay;
    bool notch = nr->type == NR_NOTCH;
    int idx = nr->idx;
    for (int i = 0; i < n; i++) {
        float x = in[i] / 32767.0f;
        // Both copies are needed: at idx = L - 1 the window lies wholly in the second one, from
        // dl[L] on.
        dl[idx] = dl[idx + L] = x;
        // Tap k reads the ring at (idx + 1 + k) mod L: contiguous in the doubled ring.
        const float *tap = dl + idx + 1;
        float y = v4_dot(w, tap, LMS_NR_TAPS), e = x - y;
        out[i] = sat16(notch ? round_half_away(e * 32767) : round_half_away(y * 65534));
        // Comes after the dot product, since e belongs to the old weights. decay shrinks the
        // weights a little per sample, so they fade once the input stops supporting them.
        v4_leak_update(w, tap, LMS_NR_TAPS, decay, beta * e);
        if (++idx >= L) idx = 0;
    }
    nr->idx = idx;
}

bool anr_init(int rx_chan, int type, const float *p) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX || (type != NR_DENOISE && type != NR_NOTCH)) return false;
    return anr_state[type][rx_chan].configure(type, p);
}

bool anr_t::configure(int type, const float *p) {
    if (type != NR_DENOISE && type != NR_NOTCH) return false;
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(p[i])) return false;
    if (p[0] < 0 || p[0] > ANR_SIZE || fabsf(p[1]) > 1e6f) return false;  // any delay, taken modulo 512
    anr_t *a = this;
    // Clears type along with weights, ring and in_idx, so the fields are set afterwards.
    memset(a, 0, sizeof(*a));
    a->type = type;
    a->n_taps = (int) p[0];
    a->delay = (int) p[1];
    a->two_mu = p[2];
    a->gamma = p[3];
    a->lidx = 120, a->lidx_min = 120, a->lidx_max = 200;
    a->ngamma = 0.001f, a->den_mult = 6.25e-10f, a->lincr = 1.0f, a->ldecr = 3.0f;
    return true;
}

void anr_process(int rx_chan, int type, int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX || (type != NR_DENOISE && type != NR_NOTCH)) return;
    anr_state[type][rx_chan].execute(n, in, out);
}

void anr_t::execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    anr_t *a = this;
    const int T = a->n_taps, delay = a->delay;
    const bool notch = a->type == NR_NOTCH;
    const float two_mu = a->two_mu, gamma = a->gamma, den_mult = a->den_mult;
    const float lincr = a->lincr, ldecr = a->ldecr, lidx_min = a->lidx_min, lidx_max = a->lidx_max;
    float lidx = a->lidx, ngamma = a->ngamma;
    int in_idx = a->in_idx;
    float *d = a->d, *w = a->w;
    for (int i = 0; i < n; i++) {
        float x = in[i] / 32767.0f;
        // Stored before the window is read, because with delay 0 the first tap is this very
        // sample.
        d[in_idx] = d[in_idx + ANR_SIZE] = x;
        // The mask also wraps negative delays: in_idx 0 with delay -1 starts at 511. The start is
        // at most 511 and T at most 512, so the window ends within the doubled ring.
        const float *tap = d + ((in_idx + delay) & (ANR_SIZE - 1));
        float y = 0, sigma = 0;
        if (T > 0) v4_dot_power(w, tap, T, &y, &sigma);
        // Normalises the step by the window's power; the small term covers silence and T = 0,
        // where sigma is 0.
        float inv = 1 / (sigma + 1e-10f);
        float e = x - y;
        out[i] = sat16(notch ? round_half_away(e * 32767) : round_half_away(4 * y * 32767));
        float nel = fabsf((1 - two_mu * sigma * inv) * e);
        // Uses the previous sample's leak, so ngamma is recomputed after this comparison and
        // before the weights change.
        float nev = fabsf(x - (1 - two_mu * ngamma) * y - two_mu * e * sigma * inv);
        if (nev < nel) {
            // A step up that stays below the maximum is followed at once by a step down.
            lidx += lincr;
            if (lidx > lidx_max) {
                lidx = lidx_max;
            } else {
                lidx -= ldecr;
                if (lidx < lidx_min) lidx = lidx_min;
            }
        }
        float l2 = lidx * lidx;
        // den_mult is 1 / 200^4: at lidx 200 the leak is the full gamma, at 120 it is 0.1296 *
        // gamma.
        ngamma = gamma * den_mult * l2 * l2;
        if (T > 0) v4_leak_update(w, tap, T, 1 - two_mu * ngamma, two_mu * e * inv);
        in_idx = (in_idx + ANR_SIZE - 1) & (ANR_SIZE - 1);
    }
    // Without these the next block would restart the leak and overwrite the wrong ring slots. The
    // weights and ring were changed in place.
    a->lidx = lidx;
    a->ngamma = ngamma;
    a->in_idx = in_idx;
}
