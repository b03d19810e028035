/*
 * Repairs impulses in audio with a linear predictor fitted afresh to each block. Set-up checks the
 * parameters and clears the channel's state; processing converts the samples to float, lets
 * nb2_core work on them in place and converts back with clamping. The state holds the tail of
 * earlier input, so that a repair has samples on both sides of the gap, which is what costs the
 * delay. An unconfigured channel has order 0 and passes its audio through.
 */
#include "rx/dsp/blank/nb2.h"

#include <cmath>
#include <cstring>

#include "rx/dsp/dsp_prims.h"

nb2_t nb2_state[N_CHANS_MAX];

bool nb2_init(int rx_chan, const float *p) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return false;
    return nb2_state[rx_chan].configure(p);
}

bool nb2_t::configure(const float *p) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    if (p[1] < 1 || p[1] > 60 || p[2] < 0 || p[2] > 119) return false;
    int order = (int) p[1], L = ((int) p[2]) | 1;
    // The limit of 121 keeps the history H in nb2_core at 120 or less, and 120 plus a block of 512
    // is exactly NB2_HIST.
    if (L < 3 || 2 * order + L > 121) return false;
    nb2_t *nb = this;
    memset(nb, 0, sizeof(*nb));
    nb->thresh = p[0];
    nb->order = (uint8_t) order;
    nb->len = (uint8_t) (int) p[2];
    return true;
}

int nb2_core(nb2_t *nb, int N, float *buf) {
    const int order = nb->order, L = nb->len | 1, h = (L - 1) / 2, H = 2 * order + L - 1;
    if (order < 1 || L < 3 || H + N > NB2_HIST || N < 1) return 0;
    float *hist = nb->hist;
    memcpy(hist + H, buf, N * sizeof(float));
    // x0 is the block to be output, order + h samples behind the newest input. The samples after
    // it feed the backward prediction of repairs near its end.
    float *x0 = hist + order + h;
    int found = 0;

    double r[61];
    for (int k = 0; k <= order; k++) {
        double s = 0;
        for (int i = 0; i + k < N; i++) s += (double) x0[i] * x0[i + k];
        r[k] = s;
    }
    float a[61] = {1};
    bool ok = r[0] > 0;
    if (ok) {
        // Levinson-Durbin recursion: each round raises the order by one and updates the error
        // energy E. If E is no longer positive, the block goes out delayed but unrepaired.
        a[1] = (float) (-r[1] / r[0]);
        double E = (1 - (double) a[1] * a[1]) * r[0];
        for (int m = 2; m <= order && ok; m++) {
            if (!(E > 0)) {
                ok = false;
                break;
            }
            double acc = r[m];
            for (int i = 1; i < m; i++) acc += a[i] * r[m - i];
            float k = (float) (-acc / E);
            float old[61];
            memcpy(old, a, sizeof(old));
            for (int i = 1; i < m; i++) a[i] = old[i] + k * old[m - i];
            a[m] = k;
            E *= 1 - (double) k * k;
        }
    }

    if (ok) {
        float rev[61], st1[61 + NB2_BLOCK], st2[61 + NB2_BLOCK], e[NB2_BLOCK], e2[NB2_BLOCK];
        for (int k = 0; k <= order; k++) rev[k] = a[order - k];
        fir_inst_t f1, f2;
        fir_init(&f1, (uint16_t) (order + 1), rev, st1, N);
        fir_process(&f1, x0, e, N);
        fir_init(&f2, (uint16_t) (order + 1), a, st2, N);
        fir_process(&f2, e, e2, N);
        float var, pw;
        vec_var(e2, N, &var);
        vec_power(a, order, &pw);
        float T = sqrtf(var * pw) * nb->thresh;

        int imp[NB2_MAX_IMPULSES];
        if (std::isfinite(T)) {
            // Starting at order + h keeps the first replaced sample from falling before x0[0].
            // With order 10 and L 7, a hit at i = 40 gives p = 30, and hist[40] to hist[46] are
            // replaced, centred on x0[30].
            for (int i = order + h; i < N && found < NB2_MAX_IMPULSES; i++) {
                if (e2[i] > T || e2[i] < -T) {
                    imp[found++] = i - order;
                    i += h;
                }
            }
        }
        // With the signs flipped, the error filter's taps predict a sample from its neighbours.
        for (int i = 1; i <= order; i++) a[i] = -a[i];
        for (int n = 0; n < found; n++) {
            int p = imp[n];
            float fw[61 + 121], bw[121 + 61];
            memcpy(fw, hist + p, order * sizeof(float));
            for (int j = 0; j < L; j++) {
                float s = 0;
                for (int m = 1; m <= order; m++) s += a[m] * fw[order + j - m];
                fw[order + j] = s;
            }
            // bw[0..L-1] the extrapolated samples, bw[L..L+order-1] the backward history.
            memcpy(bw + L, hist + p + order + L, order * sizeof(float));
            for (int j = L - 1; j >= 0; j--) {
                float s = 0;
                for (int m = 1; m <= order; m++) s += a[m] * bw[j + m];
                bw[j] = s;
            }
            for (int j = 0; j < L; j++) {
                // For L = 5 the forward weights are 1, 0.75, 0.5, 0.25, 0, so each end joins the
                // side it was predicted from.
                float up = (float) j / (L - 1), down = (float) (L - 1 - j) / (L - 1);
                hist[p + order + j] = fw[order + j] * down + bw[j] * up;
            }
        }
    }
    memcpy(buf, x0, N * sizeof(float));
    // The last H samples, repairs included, become the next block's history.
    memmove(hist, hist + N, H * sizeof(float));
    return found;
}

void nb2_process(int rx_chan, int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return;
    nb2_state[rx_chan].execute(n, in, out);
}

void nb2_t::execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    nb2_t *nb = this;
    if (n > NB2_BLOCK || nb->order < 1) {
        if (out != in) memmove(out, in, n * sizeof(TYPEMONO16));
        return;
    }
    float buf[NB2_BLOCK];
    for (int i = 0; i < n; i++) buf[i] = in[i];
    nb2_core(nb, n, buf);
    for (int i = 0; i < n; i++) {
        float v = buf[i];
        out[i] = (TYPEMONO16) (v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
    }
}
