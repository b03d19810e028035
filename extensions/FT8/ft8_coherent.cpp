// Second look at a candidate: the slot's audio mixed down to it and decimated to 32 samples a
// symbol, start and frequency refined on the Costas arrays, then likelihoods from the complex
// symbol spectra. The map's analysis window spans three symbols and steps a quarter symbol;
// one symbol's own samples at its own start carry about 1.5 dB more of the signal, and FSK of
// continuous phase lets two symbols add coherently.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "extensions/FT8/ft8_core.h"
#include "rx/dsp/dsp_prims.h"

namespace {
using cf = std::complex<float>;
constexpr int kSps = 32;  // samples a symbol after decimation

// Symbol positions of the data (FT8 58, FT4 87) and the Costas symbols with their tones.
int data_symbol(bool ft8, int k) {
    return ft8 ? k + (k < 29 ? 7 : 14) : k + (k <= 28 ? 5 : k < 58 ? 9 : 13);
}
}  // namespace

bool ft8_audio_init(ft8_audio_t *a, int protocol, int n, int decim) {
    memset(a, 0, sizeof(*a));
    a->protocol = protocol;
    a->n = n;
    a->decim = decim;
    a->n_down = n / decim;
    a->audio = (float *) fftwf_malloc(sizeof(float) * n);
    a->spectrum = (fftwf_complex *) fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1));
    a->down = (fftwf_complex *) fftwf_malloc(sizeof(fftwf_complex) * a->n_down);
    if (!a->audio || !a->spectrum || !a->down || decim <= 0 || n % decim) {
        ft8_audio_free(a);
        return false;
    }
    memset(a->audio, 0, sizeof(float) * n);
    fft_planner_thread_safe();
    a->fwd = fftwf_plan_dft_r2c_1d(n, a->audio, a->spectrum, FFTW_ESTIMATE);
    a->inv = fftwf_plan_dft_1d(a->n_down, a->down, a->down, FFTW_BACKWARD, FFTW_ESTIMATE);
    if (!a->fwd || !a->inv) {
        ft8_audio_free(a);
        return false;
    }
    return true;
}

void ft8_audio_free(ft8_audio_t *a) {
    if (a->fwd) fftwf_destroy_plan(a->fwd);
    if (a->inv) fftwf_destroy_plan(a->inv);
    fftwf_free(a->audio);
    fftwf_free(a->spectrum);
    fftwf_free(a->down);
    memset(a, 0, sizeof(*a));
}

void ft8_audio_transform(ft8_audio_t *a) {
    if (a->fwd) fftwf_execute(a->fwd);
}

bool ft8_decode_coherent(ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t *cand, int max_iterations,
                         uint8_t bits[FTX_LDPC_N], ft8_decode_status_t *status) {
    if (!a->fwd) return false;
    bool ft8 = mon->protocol == FTX_PROTOCOL_FT8;
    const int nt = ft8 ? 8 : 4, nn = ft8 ? FT8_NN : FT4_NN;
    const float sp = mon->symbol_period, baud = 1.0f / sp;
    const float fs = mon->block_size / sp;
    const float f0 = (mon->min_bin + cand->freq_offset + (float) cand->freq_sub / mon->wf.freq_osr) * baud;
    const float start = (cand->time_offset + (float) cand->time_sub / mon->wf.time_osr - 1.25f) * mon->block_size;

    // Mix down: tone 0 to 0 Hz, keep -1.5 .. nt + 0.5 tone spacings.
    const float df1 = fs / a->n;
    const int nd = a->n_down, nbins = a->n / 2 + 1;
    memset(a->down, 0, sizeof(fftwf_complex) * nd);
    int i0 = (int) lroundf(f0 / df1);
    int klo = (int) floorf(-1.5f * baud / df1), khi = (int) ceilf((nt + 0.5f) * baud / df1);
    for (int k = klo; k <= khi; k++) {
        int i = i0 + k, j = k >= 0 ? k : nd + k;
        if (i < 0 || i >= nbins || j < 0 || j >= nd) continue;
        a->down[j][0] = a->spectrum[i][0];
        a->down[j][1] = a->spectrum[i][1];
    }
    fftwf_execute(a->inv);
    const cf *z = reinterpret_cast<const cf *>(a->down);
    const float residual = f0 - i0 * df1;  // what the bin grid left, Hz

    // Tone references for a frequency offset: one symbol of 32 samples each.
    auto symbol = [&](int n0, float df, int k, cf out[8]) {
        int s = n0 + kSps * k;
        float dphi = -2.0f * (float) M_PI * (df / baud) / kSps;
        for (int t = 0; t < nt; t++) out[t] = 0;
        if (s < 0 || s + kSps > nd) return false;
        for (int t = 0; t < nt; t++) {
            float w = -2.0f * (float) M_PI * t / kSps + dphi;
            cf acc = 0, rot(cosf(w), sinf(w)), ph = 1;
            for (int j = 0; j < kSps; j++) {
                acc += z[s + j] * ph;
                ph *= rot;
            }
            out[t] = acc;
        }
        return true;
    };
    static const int ft8_costas_at[3] = {0, 36, 72}, ft4_costas_at[4] = {1, 34, 67, 100};
    auto costas_tone = [&](int m, int k) { return ft8 ? kFt8Costas[k] : kFt4Costas[m][k]; };
    const int n_arrays = ft8 ? 3 : 4, len = ft8 ? 7 : 4;
    int best_n0 = 0;
    float best_df = 0, best = -1;
    int nc = (int) lroundf(start / a->decim);
    for (int dn = -10; dn <= 10; dn++) {
        for (float df = -2.0f; df <= 2.01f; df += 0.5f) {
            float sync = 0;
            for (int m = 0; m < n_arrays; m++)
                for (int k = 0; k < len; k++) {
                    cf c[8];
                    if (!symbol(nc + dn, df - residual, (ft8 ? ft8_costas_at[m] : ft4_costas_at[m]) + k, c)) continue;
                    float sum = 0;
                    for (int t = 0; t < nt; t++) sum += std::abs(c[t]);
                    sync += std::abs(c[costas_tone(m, k)]) / (sum + 1e-20f);
                }
            if (sync > best) best = sync, best_n0 = nc + dn, best_df = df;
        }
    }

    // Symbol spectra, phases referred to one carrier so that neighbours can add.
    static thread_local cf cs[FT4_NN][8];
    for (int k = 0; k < nn; k++) {
        symbol(best_n0, best_df - residual, k, cs[k]);
        float w = -2.0f * (float) M_PI * (best_df - residual) * sp * k;
        cf r(cosf(w), sinf(w));
        for (int t = 0; t < nt; t++) cs[k][t] *= r;
    }
    const uint8_t *gray = ft8 ? kFt8Gray : kFt4Gray;
    const int nb = ft8 ? 3 : 2, nd_sym = ft8 ? FT8_ND : FT4_ND;
    float llr[FTX_LDPC_N];
    for (int nsym = 1; nsym <= 3; nsym++) {
        for (int k = 0; k < nd_sym;) {
            // Groups within a run of data symbols (runs of 29), the run's last ones shorter.
            int g = std::min(nsym, 29 - k % 29);
            int nbits = nb * g, combos = 1 << nbits;
            float mx1[9], mx0[9];
            for (int b = 0; b < nbits; b++) mx1[b] = mx0[b] = -1;
            const cf *c[3];
            for (int i = 0; i < g; i++) c[i] = cs[data_symbol(ft8, k + i)];
            for (int v = 0; v < combos; v++) {
                cf sum = 0;
                for (int i = 0; i < g; i++) sum += c[i][gray[(v >> (nb * (g - 1 - i))) & ((1 << nb) - 1)]];
                float mag = std::abs(sum);
                for (int b = 0; b < nbits; b++) {
                    float &m = (v >> (nbits - 1 - b)) & 1 ? mx1[b] : mx0[b];
                    if (mag > m) m = mag;
                }
            }
            for (int b = 0; b < nbits; b++) llr[nb * k + b] = mx1[b] - mx0[b];
            k += g;
        }
        ft8_normalize_llr(llr);
        if (ft8_decode_llr(llr, max_iterations, -1, bits, status)) return true;
    }
    return false;
}
