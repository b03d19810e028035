/*
 * Reduces noise hop by hop: 256 new samples join the previous 256, are windowed, transformed,
 * scaled per bin and overlap-added back into audio. The state lives in the channel's specnr_t, so
 * the hops of a channel have to arrive in order. The first valid configure sets phase 1; the next
 * hop clears the history, and 20 hops learn the noise, the last of them already applying gains.
 * Later configure calls change settings without learning again.
 */
#include "rx/dsp/nr/specnr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rx/dsp/dsp_prims.h"
#include "support/audio_rate.h"

specnr_t specnr_state[N_CHANS_MAX];
float specnr_alpha_n, specnr_alpha_p;

namespace {
// 256 entries serve 512 samples through W[n >> 1]. Applied before and after the transforms, the
// window acts squared; sin² at i plus sin² at i + 128 is close to 1, so overlapping hops add up
// evenly.
struct window_t {
    float w[256];
    window_t() {
        for (int i = 0; i < 256; i++) w[i] = (float) sin(M_PI * i / 255);
    }
} const win_table;

// Noise power floor: silence must not divide by zero.
constexpr float N_FLOOR = 1e-20f;

// A steady carrier is not noise. Noise spreads over the band, so a bin's noise estimate may stand
// at most LINE_MAX over the median of its stretch of the passband (LINE_SEG bins, ~375 Hz at
// 12 kHz: a tone and its leakage fill only a few of them, and the median also ignores the filter's
// roll-off at the passband's edges). Without that bound the presence-probability tracking (and the
// learning hops) take a tone heard for a while for noise and cut it. The bound sits far above the
// spread of the estimate over pure noise.
constexpr int LINE_SEG = 16;
constexpr float LINE_MAX = 4;  // 6 dB

void bound_noise_lines(float *noise, int klo, int khi) {
    float w[2 * LINE_SEG];
    for (int a = klo; a < khi;) {
        int b = std::min(khi, a + LINE_SEG);
        // The rest is at most 7 bins, so a stretch has at most 23 and fits w. From klo 12 to khi
        // 115 the last stretch starts at 92, since 108 would leave 7.
        if (khi - b < LINE_SEG / 2) b = khi;  // a short rest joins this stretch
        int n = b - a;
        // nth_element reorders its input, so the median comes from a copy.
        memcpy(w, noise + a, n * sizeof(float));
        std::nth_element(w, w + n / 2, w + n);
        const float lim = LINE_MAX * w[n / 2];
        for (int k = a; k < b; k++)
            if (noise[k] > lim) noise[k] = lim;
        a = b;
    }
}
}  // namespace

const float (&nr_window_ref)[256] = win_table.w;

bool specnr_init(int rx_chan, const float *p, int audio_rate_hz) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return false;
    return specnr_state[rx_chan].configure(p, audio_rate_hz);
}

bool specnr_t::configure(const float *p, int audio_rate_hz) {
    // All checks precede the first write, so a refusal changes nothing. snr above -1 keeps the
    // divisor snr + 1 positive.
    for (int i = 0; i < 3; i++)
        if (!std::isfinite(p[i])) return false;
    if (p[0] < 0 || p[1] < 0 || p[1] > 1 || p[2] <= -1) return false;
    specnr_t *s = this;
    s->rate = (float) audio_rate_hz;
    if (!s->configured) {
        s->configured = 1;
        s->phase = 1;
        // This is 0.8: a hop keeps 80% of the old noise estimate.
        specnr_alpha_n = expf(-0.22314353f);
        specnr_alpha_p = expf(-0.10536055f);
        for (int k = 0; k < SPECNR_HOP; k++) {
            s->prev_in[k] = 0.1f;
            s->g2gamma[k] = 0.1f;
            s->gamma[k] = 2.0f;
            s->xi[k] = 1.0f;
        }
        // A passband set before the first set-up is kept.
        if (s->pb_hi <= s->pb_lo) s->pb_lo = 0, s->pb_hi = audio_rate_hz / 2.0f;
    }
    s->gain = p[0];
    s->alpha = p[1];
    s->snr = s->snr2 = p[2];
    // Constants of the presence formula in hop. With snr 30, q1 is -0.968 and q2 is 31: a bin at
    // P/N = 1 gets p = 0.08, one at 10 gets 0.998.
    s->q1 = 1 / (s->snr + 1) - 1;
    s->q2 = s->snr + 1;
    return true;
}

void specnr_passband(int rx_chan, float lo, float hi) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return;
    specnr_state[rx_chan].set_passband(lo, hi);
}

void specnr_t::set_passband(float lo, float hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return;
    pb_lo = lo;
    pb_hi = hi;
}

static void hop(specnr_t *s, const TYPEMONO16 *in, TYPEMONO16 *out) {
    const float *W = win_table.w;
    TYPECPX *X = s->X;
    if (s->phase == 1) {
        memset(s->prev_in, 0, sizeof(s->prev_in));
        memset(s->learn, 0, sizeof(s->learn));
        for (int k = 0; k < SPECNR_HOP; k++) s->G[k] = s->g2gamma[k] = 1.0f, s->p_bar[k] = 0.5f;
        s->learn_count = 0;
        s->phase = 2;
    }
    for (int n = 0; n < SPECNR_HOP; n++) {
        X[n].re = s->prev_in[n], X[n].im = 0;
        X[n + SPECNR_HOP].re = in[n], X[n + SPECNR_HOP].im = 0;
        s->prev_in[n] = in[n];
    }
    X[0].re = 0;
    for (int n = 1; n < SPECNR_FFT; n++) X[n].re *= W[n >> 1];
    cfft(&cfft_inst_512, (float *) X, false, true);
    float P[SPECNR_HOP];
    for (int k = 0; k < SPECNR_HOP; k++) P[k] = X[k].re * X[k].re + X[k].im * X[k].im;

    bool run = s->phase == 3;
    if (s->phase == 2) {
        for (int k = 0; k < SPECNR_HOP; k++) {
            // Twenty hops at 0.05 make learn the mean power; the noise estimate starts at half of
            // it.
            s->learn[k] += 0.05f * P[k];
            s->noise[k] = 0.5f * s->learn[k];
        }
        if (++s->learn_count >= SPECNR_LEARN_HOPS) {
            s->learn_count = 0;
            s->phase = 3;
            run = true;
        }
    }

    if (run) {
        float rate = s->rate > 0 ? s->rate : AUDIO_RATE_NOMINAL;
        // 300 to 2700 Hz at 12 kHz gives klo = floor(12.8) = 12 and khi = ceil(115.2) = 116, with
        // khi itself excluded.
        int klo = (int) floorf(s->pb_lo * SPECNR_FFT / rate), khi = (int) ceilf(s->pb_hi * SPECNR_FFT / rate);
        if (khi == klo) khi = klo + 1;
        // The clamps keep out bin 0, whose mirror index 512 would lie past X, and hold khi within
        // the 256-entry arrays.
        if (klo > 254) klo = 254;
        if (khi > 256) khi = 256;
        if (klo < 1) klo = 1;
        if (khi < 2) khi = 2;
        const float an = specnr_alpha_n;
        for (int k = 0; k < SPECNR_HOP; k++) {
            float N = s->noise[k] > N_FLOOR ? s->noise[k] : N_FLOOR;
            float p = 1 / (1 + s->q2 * expf(s->q1 * P[k] / N));
            s->p_bar[k] = 0.9f * s->p_bar[k] + 0.1f * p;
            // After long presence p is held at 0.99, so 0.2 * 0.01 of the new power still enters
            // and the estimate cannot freeze.
            p = s->p_bar[k] > 0.99f ? 0.99f : (p < 1 ? p : 1);
            s->noise[k] = an * s->noise[k] + (1 - an) * (p * s->noise[k] + (1 - p) * P[k]);
        }
        bound_noise_lines(s->noise, klo, khi);
        for (int k = 0; k < SPECNR_HOP; k++) {
            float N = s->noise[k] > N_FLOOR ? s->noise[k] : N_FLOOR;
            float g = P[k] / N;
            g = g < 0.001f ? 0.001f : g > 1000 ? 1000 : g;
            s->gamma[k] = g;
            // g2gamma still holds the previous hop's result here. With alpha 0.95, g2gamma 4 and g
            // 11, xi = 3.8 + 0.5 = 4.3.
            float xi = s->alpha * s->g2gamma[k] + (1 - s->alpha) * (g - 1 > 0 ? g - 1 : 0);
            s->xi[k] = xi > 0 ? xi : 0;
        }
        float num = 0, den = 0;
        for (int k = klo; k < khi; k++) {
            float xi = s->xi[k], g = s->gamma[k];
            float v = xi * g / (1 + xi);
            // For xi 4 and g 5, v is 4 and G = sqrt(4 * 4.7212) / 5 = 0.87.
            float G = sqrtf(v * (v + 0.7212f)) / g;
            s->G[k] = G > 0.001f ? G : 0.001f;
            s->g2gamma[k] = s->G[k] * s->G[k] * g;
            num += P[k] * s->G[k] * s->G[k];
            den += P[k];
        }
        float R = den > 0 ? num / den : 1;
        if (R <= 0.4f) {
            // The less power passes, the wider the average: R 0.4 gives 1 bin, 0.2 gives 5, 0
            // gives 9.
            int w = 2 * (int) (4 * (1 - 2.5f * R) + 0.5f) + 1, half = w / 2;
            // learn is free once learning has ended. Averages go there first so that they read
            // unsmoothed neighbours; bins within half of an edge keep their own gain.
            float *sm = s->learn;  // scratch
            for (int k = klo + half; k < khi - half; k++) {
                float acc = 0;
                for (int j = -half; j <= half; j++) acc += s->G[k + j];
                sm[k] = acc / w;
            }
            for (int k = klo + half; k < khi - half; k++) s->G[k] = sm[k];
        }
        for (int k = klo; k < khi; k++) {
            float G = s->G[k];
            X[k].re *= G, X[k].im *= G;
            // The mirror bin needs the same gain to keep the output real.
            X[SPECNR_FFT - k].re *= G, X[SPECNR_FFT - k].im *= G;
        }
    }

    cfft(&cfft_inst_512, (float *) X, true, true);
    X[0].re = 0;
    for (int n = 1; n < SPECNR_FFT; n++) X[n].re *= W[n >> 1];
    for (int i = 0; i < SPECNR_HOP; i++) {
        // The first half is complete only with the tail the previous hop left in overlap.
        long v = lroundf((X[i].re + s->overlap[i]) * s->gain);
        out[i] = (TYPEMONO16) (v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        s->overlap[i] = X[SPECNR_HOP + i].re;
    }
}

void specnr_process(int rx_chan, int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX) return;
    specnr_state[rx_chan].execute(n, in, out);
}

void specnr_t::execute(int n, const TYPEMONO16 *in, TYPEMONO16 *out) {
    specnr_t *s = this;
    if (n != 2 * SPECNR_HOP || !s->configured) {
        if (out != in) memmove(out, in, n * sizeof(TYPEMONO16));
        return;
    }
    TYPEMONO16 tmp[SPECNR_HOP];
    for (int h = 0; h < 2; h++) {
        hop(s, in + h * SPECNR_HOP, tmp);  // in may equal out: read the hop before writing it
        memcpy(out + h * SPECNR_HOP, tmp, sizeof(tmp));
    }
}
