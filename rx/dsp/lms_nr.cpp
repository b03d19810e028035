/*
 * Two adaptive predictors for 16-bit audio, each used as a denoiser or a notch. Both predict the
 * current sample from a window of delayed ones: the predictable part y is the denoiser's output,
 * the remainder e the notch's. The weights then move by e, so prediction, output and update must
 * keep that order. Init has to run before processing, and ring and weights carry over between
 * blocks.
 */
#include "rx/dsp/lms_nr.h"

#include <cmath>
#include <cstring>

#include "rx/dsp/dsp_prims.h"

lms_nr_t lms_nr_inst[N_CHANS_MAX][2];
anr_t anr_state[2][N_CHANS_MAX];

namespace {
inline TYPEMONO16 sat16(long v) { return (TYPEMONO16) (v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
}  // namespace

int lms_nr_init(lms_nr_t *nr, int type, const float *p) {
    if (type != NR_DENOISE && type != NR_NOTCH) return -1;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return -1;
    bool notch = type == NR_NOTCH;
    nr->type = type;
    // Values of 0 or below select the default for the type. A fraction such as 0.5 truncates to 0,
    // hence the minimum of 1 below.
    nr->delay = p[0] > 0 ? (int) fminf(p[0], 300) : (notch ? 48 : 1);
    if (nr->delay < 1) nr->delay = 1;
    nr->beta = p[1] > 0 ? p[1] : (notch ? 0.125f : 0.0058f);
    nr->decay = p[2] > 0 ? p[2] : (notch ? 0.99915f : 0.98f);
    nr->idx = 0;
    memset(nr->dline, 0, sizeof(nr->dline));
    memset(nr->w, 0, sizeof(nr->w));
    return 0;
}

void lms_nr_process(lms_nr_t *nr, int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    // The ring is just long enough for the window: the last tap reads the sample delay steps back,
    // tap 0 the one L - 1 back.
    const int L = nr->delay + LMS_NR_TAPS;
    float *dl = nr->dline, *w = nr->w;
    const float beta = nr->beta, decay = nr->decay;
    bool notch = nr->type == NR_NOTCH;
    int idx = nr->idx;
    for (int i = 0; i < n; i++) {
        float x = in[i] / 32767.0f;
        dl[idx] = x;
        // Tap k reads dline[(idx + 1 + k) mod L]: two contiguous runs.
        int start = idx + 1 >= L ? 0 : idx + 1;
        // With delay 1, L is LMS_NR_TAPS + 1: idx 0 gives a single run, while idx 1 leaves the
        // last tap to be read from dl[0].
        int run1 = L - start < LMS_NR_TAPS ? L - start : LMS_NR_TAPS;
        float y1, y2 = 0;
        vec_dot(w, dl + start, run1, &y1);
        if (run1 < LMS_NR_TAPS) vec_dot(w + run1, dl, LMS_NR_TAPS - run1, &y2);
        float y = y1 + y2, e = x - y;
        // The prediction is scaled by 2 * 32767, twice the notch's scale.
        out[i] = sat16(notch ? lroundf(e * 32767) : lroundf(y * 65534));
        float be = beta * e;
        for (int k = 0; k < run1; k++) w[k] = decay * w[k] + be * dl[start + k];
        for (int k = run1; k < LMS_NR_TAPS; k++) w[k] = decay * w[k] + be * dl[k - run1];
        if (++idx >= L) idx = 0;
    }
    nr->idx = idx;
}

bool anr_init(int rx_chan, int type, const float *p) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX || (type != NR_DENOISE && type != NR_NOTCH)) return false;
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(p[i])) return false;
    // Checked before the state is touched, so a refused call keeps the running filter.
    if (p[0] < 0 || p[0] > ANR_SIZE || p[1] < 0 || p[1] > 1e6f) return false;
    anr_t *a = &anr_state[type][rx_chan];
    memset(a, 0, sizeof(*a));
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
    anr_t *a = &anr_state[type][rx_chan];
    const int T = a->n_taps;
    const bool notch = type == NR_NOTCH;
    float *d = a->d, *w = a->w;
    for (int i = 0; i < n; i++) {
        d[a->in_idx] = in[i] / 32767.0f;
        // in_idx moves down, so tap j reads the sample delay + j steps back. The mask needs
        // ANR_SIZE to be a power of two.
        int start = (a->in_idx + a->delay) & (ANR_SIZE - 1);
        int run1 = ANR_SIZE - start < T ? ANR_SIZE - start : T;
        float y = 0, sigma = 0, t;
        // With no taps y stays 0: the notch passes its input and the denoiser is silent.
        if (T > 0) {
            vec_dot(w, d + start, run1, &y);
            vec_power(d + start, run1, &sigma);
            if (run1 < T) {
                vec_dot(w + run1, d, T - run1, &t);
                y += t;
                vec_power(d, T - run1, &t);
                sigma += t;
            }
        }
        // Dividing by the window's power makes the step independent of loudness; the small term
        // avoids dividing by zero on silence.
        float inv = 1 / (sigma + 1e-10f);
        float x = d[a->in_idx], e = x - y;
        out[i] = sat16(notch ? lroundf(e * 32767) : lroundf(4 * y * 32767));
        float nel = fabsf((1 - a->two_mu * sigma * inv) * e);
        float nev = fabsf(x - (1 - a->two_mu * a->ngamma) * y - a->two_mu * e * sigma * inv);
        if (nev < nel) {
            // A step up that stays below the maximum is followed at once by a step down.
            a->lidx += a->lincr;
            if (a->lidx > a->lidx_max) {
                a->lidx = a->lidx_max;
            } else {
                a->lidx -= a->ldecr;
                if (a->lidx < a->lidx_min) a->lidx = a->lidx_min;
            }
        }
        float l2 = a->lidx * a->lidx;
        // den_mult is 1 / 200^4, so the leak equals gamma at lidx 200 and 0.1296 * gamma at 120.
        // The initial 0.001 serves just the first sample's nev.
        a->ngamma = a->gamma * a->den_mult * l2 * l2;
        float c0 = 1 - a->two_mu * a->ngamma, c1 = a->two_mu * e * inv;
        for (int j = 0; j < run1; j++) w[j] = c0 * w[j] + c1 * d[start + j];
        for (int j = run1; j < T; j++) w[j] = c0 * w[j] + c1 * d[j - run1];
        // Steps down by one, with 0 wrapping to ANR_SIZE - 1.
        a->in_idx = (a->in_idx + ANR_SIZE - 1) & (ANR_SIZE - 1);
    }
}
