#include "rx/wf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "rx/dsp/blank/noiseproc.h"
#include "rx/dsp/ima_adpcm.h"
#include "rx/stream_env.h"
#include "support/fft_rigor.h"

wf_inst_t wf_inst;
int wf_zoom_max = WF_ZOOM_MAX;

const char *const wf_interp_name[N_WF_INTERP] = {"max", "min", "last", "drop", "cma"};

namespace {
std::once_flag tables_once;
// Per-channel scratch of one line: bin powers, pixel powers and merge counts.
float pwr_s[N_CHANS_MAX][WF_NSAMPS];
float pix_s[N_CHANS_MAX][WF_WIDTH];
int cnt_s[N_CHANS_MAX][WF_WIDTH];
float run_s[N_CHANS_MAX][WF_WIDTH];
float gain_s[N_CHANS_MAX][WF_WIDTH];
}  // namespace

void wf_tables_init() {
    std::call_once(tables_once, [] {
        const int N = WF_NSAMPS;
        const double s16 = 1.0 / 65536.0;
        for (int n = 0; n < N; n++) {
            double x = 2.0 * M_PI * n / (N - 1);
            wf_inst.window[WINDOW_HANNING][n] = (float) ((1.0 - cos(x)) * s16 * 0.5);
            wf_inst.window[WINDOW_HAMMING][n] = (float) ((0.54 - 0.46 * cos(x)) * s16);
            wf_inst.window[WINDOW_BLACKMAN_HARRIS][n] =
                (float) ((0.35875 - 0.48829 * cos(x) + 0.14128 * cos(2 * x) - 0.01168 * cos(3 * x)) * s16);
            wf_inst.window[WINDOW_NONE][n] = (float) s16;
        }
        for (int n = 0; n < N; n++) {
            double f = fmod(0.5 + (double) n / N, 1.0);
            double d = fabs(f - 0.5);
            double s = d == 0 ? 1.0 : sin(M_PI * d) / (M_PI * d);
            double e = exp(44.8742 * (d - 0.5));
            wf_inst.cic_comp[n] = (float) (0.5 * (1.0 + pow(s, -5) - 1.3137 * e));
        }
        double sum = 0;
        for (int n = 0; n < N; n++) sum += 1.0 / ((double) wf_inst.cic_comp[n] * wf_inst.cic_comp[n]);
        wf_inst.droop_noise_gain = sum / N;
        wf_inst.plan = fftwf_plan_dft_1d(WF_NSAMPS, wf_inst.fft_in[0], wf_inst.fft_out[0], FFTW_FORWARD, fft_plan_rigor());
    });
}

int wf_byte_to_dB(int b) {
    b = std::clamp(b, 0, 255);
    return b - 255 + wf_cal;
}

void wf_geometry(wf_t *w, double adc_clock, double bandwidth, bool inversion, bool rebuild_maps) {
    int z = std::max(w->zoom, 0);
    double scale = (double) (1u << z);
    w->fft_used = z == 0 ? WF_NSAMPS / 2 : WF_NSAMPS / 4;
    w->plot_width = (int) ((float) (adc_clock * 0.5 / scale) * WF_WIDTH / (float) (bandwidth / scale));
    if (w->plot_width < 1) w->plot_width = 1;
    w->plot_width_clamped = std::min(w->plot_width, WF_WIDTH);
    if (!rebuild_maps) return;
    w->n_bins = 0;
    for (int n = 0; n < WF_NSAMPS; n++) {
        int p = n < w->fft_used ? (int) (((s64) n * w->plot_width) / w->fft_used) : WF_WIDTH;
        if (p >= WF_WIDTH)
            w->bin_to_pixel[n] = 0xffff;
        else
            w->bin_to_pixel[n] = (u2_t) (inversion ? WF_WIDTH - 1 - p : p);
    }
    // The pixels' runs of bins, up to the first bin past the line.
    w->n_runs = 0;
    int n = 0;
    for (int prev = -1; n < WF_NSAMPS && w->bin_to_pixel[n] < WF_WIDTH; n++) {
        if (w->bin_to_pixel[n] == prev) continue;
        prev = w->bin_to_pixel[n];
        w->run_pixel[w->n_runs] = (u2_t) prev;
        w->run_start[w->n_runs++] = (u2_t) n;
    }
    w->run_start[w->n_runs] = (u2_t) n;
    w->run_len = w->n_runs ? w->run_start[1] - w->run_start[0] : 0;
    for (int r = 1; r < w->n_runs; r++)
        if (w->run_start[r + 1] - w->run_start[r] != w->run_len) w->run_len = 0;
    int L = (int) lroundf((float) w->fft_used * (w->plot_width_clamped - 1) / w->plot_width);
    for (int i = 0; i < WF_WIDTH; i++) {
        if (i >= w->plot_width_clamped) {
            w->pixel_to_bin[i] = 0;
            continue;
        }
        int b = (int) lroundf((float) i * w->fft_used / w->plot_width);
        if (inversion) b = L - b;
        w->pixel_to_bin[i] = (u2_t) std::clamp(b, 0, w->fft_used - 1);
    }
}

void wf_pixel_gains(wf_t *w, double bandwidth, wf_mask_t mask, bool masking) {
    int z = std::max(w->zoom, 0);
    w->dB_offset = z == 0 ? -0.8f : -0.08f;
    float F = z == 0 ? w->fft_used / 2.0f : (float) w->fft_used;
    float g = 5.0f / (F * F);
    // The decimators grow their output so that the noise keeps its undecimated RMS: a
    // carrier's power comes out decim / droop_noise_gain times larger, which is taken back
    // here so that it reads its level at every zoom.
    if (z >= 2) g *= (float) (wf_inst.droop_noise_gain / (double) (1 << (z - 1)));
    double W = bandwidth / (double) (1 << (10 + wf_zoom_max));
    bool use_mask = masking && mask.n > 0 && mask.lo_hi;
    for (int i = 0; i < WF_WIDTH; i++) {
        float gi = i < w->plot_width_clamped ? g : 0.0f;
        if (gi != 0 && use_mask) {
            long f = lroundf((float) (W * (w->start + ((s64) i << (wf_zoom_max - z)))));
            for (int k = 0; k < mask.n; k++)
                if (mask.lo_hi[2 * k] <= f && f <= mask.lo_hi[2 * k + 1]) {
                    gi = 0;
                    break;
                }
        }
        w->pixel_gain[i] = gi;
        w->pixel_gain_half[i] = gi / 2;
    }
}

// The line's per-sample and per-pixel loops, vectorised (an AVX2 clone chosen at run time on
// x86-64), so that a line costs little more than its transform.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define WF_KERNEL __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define WF_KERNEL __attribute__((optimize("O3")))
#endif

namespace {
WF_KERNEL void window_kernel(const float *win, const s2_t *s, float *in, int n) {
    for (int i = 0; i < n; i++) {
        in[2 * i] = win[i] * (float) s[2 * i];
        in[2 * i + 1] = win[i] * (float) s[2 * i + 1];
    }
}

WF_KERNEL void power_kernel(const float *x, const float *cic, float *pwr, int n) {
    if (cic) {
        for (int i = 0; i < n; i++) {
            float re = x[2 * i] * cic[i], im = x[2 * i + 1] * cic[i];
            pwr[i] = re * re + im * im;
        }
    } else {
        for (int i = 0; i < n; i++) pwr[i] = x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
    }
}

// Each pixel's power times its gain to the line's byte: 10 log10 to within 1e-5 dB (the exponent
// from the bits, the mantissa m in [sqrt(1/2), sqrt(2)) through ln m = 2 atanh s,
// s = (m - 1) / (m + 1), |s| < 0.172), then as wf_dB_byte. Branch-free, so that it vectorises.
WF_KERNEL void bytes_kernel(const float *__restrict P, const float *__restrict gain, float offset,
                            u1_t *__restrict bytes, int n) {
    for (int i = 0; i < n; i++) {
        float v = 1e-30f + P[i] * gain[i];
        u32 b;
        memcpy(&b, &v, 4);
        int e = (int) (b >> 23) - 127;
        u32 mb = (b & 0x7fffff) | 0x3f800000;
        // m > sqrt(2) from its bits (sqrt(2) is 0x3fb504f3), then halved through its exponent:
        // a float compare or a conditional product would keep the loop from vectorising.
        int hi = mb > 0x3fb504f3u;
        mb -= (u32) hi << 23;
        float m;
        memcpy(&m, &mb, 4);
        float fe = (float) (e + hi);
        float s = (m - 1) / (m + 1), s2 = s * s;
        float ln = 2 * s * (1 + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9)))));
        float dB = offset + 4.3429448f * ln + 3.0103000f * fe;
        // v is finite and at least 1e-30, so dB is finite: clamped after the truncation (which
        // keeps order) it gives the bytes of wf_dB_byte.
        int t = (int) (dB - 1.0f);
        t = t < -201 ? -201 : t;
        t = t > -1 ? -1 : t;
        bytes[i] = (u1_t) (t & 0xff);
    }
}

// Runs of two or four bins (zoom 0 and the zooms), their largest or their sum, pixel by run.
#define WF_RUNS_KERNEL(name, L, op)                                                           \
    WF_KERNEL void name(const float *__restrict pwr, int n_runs, float *__restrict Q) {     \
        for (int r = 0; r < n_runs; r++) {                                                  \
            float a = pwr[r * L];                                                           \
            for (int k = 1; k < L; k++) a = op(a, pwr[r * L + k]);                          \
            Q[r] = a;                                                                       \
        }                                                                                   \
    }
inline float wf_max(float a, float b) { return a > b ? a : b; }
inline float wf_sum(float a, float b) { return a + b; }
WF_RUNS_KERNEL(runs2_max, 2, wf_max)
WF_RUNS_KERNEL(runs4_max, 4, wf_max)
WF_RUNS_KERNEL(runs2_sum, 2, wf_sum)
WF_RUNS_KERNEL(runs4_sum, 4, wf_sum)
#undef WF_RUNS_KERNEL
}  // namespace

void wf_window_input(int rx_chan) {
    wf_t *w = &wf_inst.wf[rx_chan];
    int wi = (w->window_func >= 0 && w->window_func < N_WF_WINDOWS) ? w->window_func : 0;
    const float *win = wf_inst.window[wi];
    const s2_t(*s)[2] = wf_inst.samps[rx_chan];
    window_kernel(win, &s[0][0], &wf_inst.fft_in[rx_chan][0][0], WF_NSAMPS);
}

namespace {
// The waterfall's impulse blankers, made when a channel first sets one up (each holds
// half a megabyte of lines and windows).
std::unique_ptr<CNoiseProc> wf_nb[N_CHANS_MAX];
}  // namespace

void wf_noise_input(int rx_chan, u32 now_sec) {
    wf_t *w = &wf_inst.wf[rx_chan];
    TYPECPX *in = reinterpret_cast<TYPECPX *>(wf_inst.fft_in[rx_chan]);
    static_assert(sizeof(fftwf_complex) == sizeof(TYPECPX));
    // The test pulse, once a second: the blanker (and the listener) can be checked on it.
    if (w->nb_enable[WF_NB_TEST] && now_sec != w->nb_test_sec) {
        w->nb_test_sec = now_sec;
        float p = w->nb_param[WF_NB_TEST][1];
        if (p > 0) {
            int k = (int) std::min(std::max(1.0f, ceilf(p)), (float) WF_NSAMPS);
            for (int i = 0; i < k; i++) in[i] = {0.49f * w->nb_param[WF_NB_TEST][0], 0};
        }
    }
    if (!(w->nb_enable[WF_NB_BLANKER] && w->nb_enable[WF_NB_BLANKER_WF])) return;
    if (w->nb_param_changed[WF_NB_BLANKER]) {
        w->nb_param_changed[WF_NB_BLANKER] = 0;
        if (!wf_nb[rx_chan]) wf_nb[rx_chan] = std::make_unique<CNoiseProc>();
        w->nb_ready = wf_nb[rx_chan]->Setup("WF", w->nb_param[WF_NB_BLANKER], 8192.0f);
    }
    if (w->nb_ready && wf_nb[rx_chan]) wf_nb[rx_chan]->BlankBlockAligned(WF_NSAMPS, in, in);
}

namespace {
void aperture(wf_t *w, int rx_chan, const u1_t *bytes, u32 now_sec) {
    int lo = 0, hi = WF_WIDTH;
    if (rx_chan >= wf_chans) lo = 256, hi = 768;
    if (w->aper_reset) {
        for (int i = lo; i < hi; i++) w->aper_avg[i] = (float) wf_byte_to_dB(bytes[i]);
        w->aper_last_eval_sec = now_sec;
        w->aper_last_sent_mindb = w->aper_last_sent_maxdb = -1;
        w->aper_reset = 0;
    } else {
        float p = w->aper_param;
        for (int i = lo; i < hi; i++) {
            float v = (float) wf_byte_to_dB(bytes[i]);
            float &avg = w->aper_avg[i];
            switch (w->aper_algo) {
                case 0: {
                    float e = expf(-p / 255.0f * v);
                    avg += (e >= 0.99f ? 0.01f : 1.0f - e) * (v - avg);
                    break;
                }
                case 1:
                    if (p != 0) avg = (v + (p - 1) * avg) / p;
                    break;
                case 2:
                    if (p != 0) avg += (v - avg) / p;
                    break;
                case 3: avg = (v + 7 * avg) / 8; break;
                default: break;
            }
        }
    }

    u32 interval = w->aper_algo == 3 ? 1 : 3;
    if (now_sec - w->aper_last_eval_sec < interval) return;
    w->aper_last_eval_sec = now_sec;
    w->aper_eval_count++;
    int vals[WF_WIDTH];
    int nv = 0;
    for (int i = lo; i < hi; i++) {
        float a = w->aper_avg[i];
        if (!std::isfinite(a)) continue;
        int v = (int) floorf(0.2f * a) * 5;
        if (v >= -189) vals[nv++] = v;
    }
    if (nv == 0) {
        w->aper_maxdb = -80;
        w->aper_mindb = -120;
        return;
    }
    std::sort(vals, vals + nv);
    w->aper_maxdb = std::max(vals[nv - 1], -80);
    int best = vals[0], best_run = 0;
    for (int i = 0; i < nv;) {
        int j = i;
        while (j < nv && vals[j] == vals[i]) j++;
        if (j - i > best_run) best_run = j - i, best = vals[i];
        i = j;
    }
    w->aper_mindb = best;
}
}  // namespace

void wf_compute(int rx_chan, u32 now_sec, [[maybe_unused]] bool continuous) {
    wf_t *w = &wf_inst.wf[rx_chan];
    int z = std::max(w->zoom, 0);
    int off = (w->compression && z != 0) ? WF_ADPCM_PRE : 0;
    u1_t *bytes = w->out.buf + off;

    fftwf_complex *out = wf_inst.fft_out[rx_chan];
    fftwf_execute_dft(wf_inst.plan, wf_inst.fft_in[rx_chan], out);
    if (w->n_bins == 0) w->n_bins = w->fft_used;

    float *pwr = pwr_s[rx_chan];
    // The decimator droops the same whichever way it is read: a continuous capture (zoom 10
    // on) left uncompensated read off-centre carriers low there alone.
    bool cic = z >= 2 && w->cic_comp;
    int n_bins = std::min(w->n_bins, WF_NSAMPS);
    power_kernel(&out[0][0], cic ? wf_inst.cic_comp : nullptr, pwr, n_bins);
    int dc = (z == 0 && w->window_func == WINDOW_BLACKMAN_HARRIS) ? 4 : 2;
    for (int n = 0; n < dc && n < WF_NSAMPS; n++) pwr[n] = 0;

    float *P = pix_s[rx_chan];
    int *cnt = cnt_s[rx_chan];
    memset(P, 0, sizeof(pix_s[0]));
    memset(cnt, 0, sizeof(cnt_s[0]));
    if (w->interp == WF_DROP) {
        for (int i = 0; i < w->plot_width_clamped; i++) {
            int b = w->pixel_to_bin[i];
            P[i] = b < n_bins ? pwr[b] : 0;
            cnt[i] = 1;
        }
    } else {
        // The runs that lie within the transform's bins; past the last one the line ends.
        int runs = w->n_runs;
        while (runs > 0 && w->run_start[runs - 1] >= n_bins) runs--;
        if (w->run_start[w->n_runs] < n_bins) w->n_bins = w->run_start[w->n_runs];
        bool whole = runs == w->n_runs && w->run_start[runs] <= n_bins;
        float *Q = run_s[rx_chan];
        int L = whole ? w->run_len : 0;
        bool fixed = (L == 2 || L == 4) && (w->interp == WF_MAX || w->interp == WF_CMA);
        if (fixed) {
            const float *p0 = pwr + w->run_start[0];
            if (w->interp == WF_MAX)
                (L == 2 ? runs2_max : runs4_max)(p0, runs, Q);
            else
                (L == 2 ? runs2_sum : runs4_sum)(p0, runs, Q);
        } else {
            auto each = [&](auto merge) {
                for (int r = 0; r < runs; r++) {
                    int b0 = w->run_start[r], b1 = std::min((int) w->run_start[r + 1], n_bins);
                    float a = pwr[b0];
                    for (int k = b0 + 1; k < b1; k++) a = merge(a, pwr[k]);
                    Q[r] = a;
                }
            };
            switch (w->interp) {
                case WF_MAX: each([](float a, float v) { return std::max(a, v); }); break;
                case WF_MIN: each([](float a, float v) { return std::min(a, v); }); break;
                case WF_LAST: each([](float, float v) { return v; }); break;
                case WF_CMA: each([](float a, float v) { return a + v; }); break;
                default: each([](float a, float) { return a; }); break;
            }
        }
        for (int r = 0; r < runs; r++) {
            int p = w->run_pixel[r];
            P[p] = Q[r];
            cnt[p] = std::min((int) w->run_start[r + 1], n_bins) - w->run_start[r];
        }
    }

    const float *gain = w->pixel_gain;
    if (w->interp == WF_CMA) {
        float *g = gain_s[rx_chan];
        for (int i = 0; i < WF_WIDTH; i++)
            g[i] = cnt[i] == 2 ? w->pixel_gain_half[i] : cnt[i] > 2 ? w->pixel_gain[i] / cnt[i] : w->pixel_gain[i];
        gain = g;
    }
    bytes_kernel(P, gain, w->dB_offset, bytes, WF_WIDTH);

    if (w->aper == 1 && w->aper_eval_count < w->aper_eval_target) aperture(w, rx_chan, bytes, now_sec);

    memcpy(w->out.id, "W/F ", 4);
    w->out.start = (u32) w->start;
    u32 zw = (u32) z & 0xffff;
    if (off) {
        memset(w->out.buf, bytes[0], WF_ADPCM_PRE);
        ima_adpcm_state_t st = {};
        // In place: each output byte lies at or before the two inputs it encodes.
        ima_encode_waterfall(w->out.buf, w->out.buf, WF_ADPCM_PRE + WF_WIDTH, &st);
        w->out_len = (WF_ADPCM_PRE + WF_WIDTH) / 2;
        zw |= WF_COMPRESSED;
    } else {
        w->out_len = WF_WIDTH;
    }
    w->out.zoom = zw;
    w->out.seq = __atomic_load_n(&w->snd_seq, __ATOMIC_RELAXED);
}
