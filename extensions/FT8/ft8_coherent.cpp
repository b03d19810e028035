// Second look at a candidate: the slot's audio mixed down to it and decimated to 32 samples a
// symbol, start and frequency refined on the Costas arrays, then likelihoods from the complex
// symbol spectra. The map's analysis window spans three symbols and steps a quarter symbol;
// one symbol's own samples at its own start carry about 1.5 dB more of the signal, and FSK of
// continuous phase lets neighbouring symbols (and each Costas array's) add coherently.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "extensions/FT8/ft8_core.h"
#include "rx/dsp/dsp_prims.h"

namespace {
using cf = std::complex<float>;
constexpr int kSps = 32;  // samples a symbol after decimation

// Symbol positions of the data (FT8 58, FT4 87) and the Costas symbols with their tones.
int data_symbol(bool ft8, int k) {
    return ft8 ? k + (k < 29 ? 7 : 14) : k + (k <= 28 ? 5 : k < 58 ? 9 : 13);
}
// Code bits 0..76 of a standard message from "CQ": 0 or 1 where known, 2 where not. FT4
// scrambles the payload before coding.
const uint8_t *cq_code_bits(bool ft8) {
    struct table_t {
        uint8_t b[2][77];
        table_t() {
            for (int p = 0; p < 2; p++) {
                for (int i = 0; i < 77; i++) b[p][i] = 2;
                for (int i = 0; i < 28; i++) b[p][i] = (2 >> (27 - i)) & 1;  // n28 = 2: "CQ"
                b[p][28] = 0;                                                // no suffix
                b[p][74] = 0, b[p][75] = 0, b[p][76] = 1;                    // i3 = 1
                if (p == 0)
                    for (int i = 0; i < 77; i++)
                        if (b[p][i] != 2) b[p][i] ^= (kFt4Scramble[i / 8] >> (7 - i % 8)) & 1;
            }
        }
    };
    static const table_t t;
    return t.b[ft8 ? 1 : 0];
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

namespace {
// One candidate's view of the slot: the audio mixed down so that its tone 0 sits at 0 Hz,
// decimated to 32 samples a symbol.
struct view_t {
    bool ft8;
    int nt, nn, nd;
    float sp, baud, f0, start, residual;
    float df_span, df_step;  // frequency search: the map's half step and a bit
    const cf *z;
};

view_t mix_down(ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t *cand) {
    view_t v;
    v.ft8 = mon->protocol == FTX_PROTOCOL_FT8;
    v.nt = v.ft8 ? 8 : 4;
    v.nn = v.ft8 ? FT8_NN : FT4_NN;
    v.sp = mon->symbol_period;
    // The map steps half a tone spacing (FT8 3.1 Hz, FT4 10.4 Hz).
    v.df_span = v.ft8 ? 2.5f : 6.0f;
    v.df_step = v.ft8 ? 0.25f : 0.5f;
    v.baud = 1.0f / v.sp;
    float fs = mon->block_size / v.sp;
    v.f0 = (mon->min_bin + cand->freq_offset + (float) cand->freq_sub / mon->wf.freq_osr) * v.baud;
    v.start = (cand->time_offset + (float) cand->time_sub / mon->wf.time_osr - 1.25f) * mon->block_size;
    // Keep -1.5 .. nt + 0.5 tone spacings.
    const float df1 = fs / a->n;
    v.nd = a->n_down;
    int nbins = a->n / 2 + 1;
    memset(a->down, 0, sizeof(fftwf_complex) * v.nd);
    int i0 = (int) lroundf(v.f0 / df1);
    int klo = (int) floorf(-1.5f * v.baud / df1), khi = (int) ceilf((v.nt + 0.5f) * v.baud / df1);
    for (int k = klo; k <= khi; k++) {
        int i = i0 + k, j = k >= 0 ? k : v.nd + k;
        if (i < 0 || i >= nbins || j < 0 || j >= v.nd) continue;
        a->down[j][0] = a->spectrum[i][0];
        a->down[j][1] = a->spectrum[i][1];
    }
    fftwf_execute(a->inv);
    v.z = reinterpret_cast<const cf *>(a->down);
    v.residual = v.f0 - i0 * df1;  // what the bin grid left, Hz
    return v;
}

inline float mag(cf c) {
    return sqrtf(c.real() * c.real() + c.imag() * c.imag());
}

// exp(-2 pi i t j / 32) for the eight tones.
const cf (&tone_table())[8][kSps] {
    static cf w[8][kSps];
    static bool init = [] {
        for (int t = 0; t < 8; t++)
            for (int j = 0; j < kSps; j++) {
                double a = -2 * M_PI * t * j / kSps;
                w[t][j] = cf((float) cos(a), (float) sin(a));
            }
        return true;
    }();
    (void) init;
    return w;
}

// The nt tone correlations of symbol k for a start n0 (decimated samples) and an offset df
// (Hz) from the candidate's frequency; false outside the slot.
bool symbol(const view_t &v, int n0, float df, int k, cf out[8]) {
    int s = n0 + kSps * k;
    for (int t = 0; t < v.nt; t++) out[t] = 0;
    if (s < 0 || s + kSps > v.nd) return false;
    // The offset taken out once, then each tone from the table.
    float dphi = -2.0f * (float) M_PI * ((df + v.residual) / v.baud) / kSps;
    cf y[kSps], rot(cosf(dphi), sinf(dphi)), ph = 1;
    for (int j = 0; j < kSps; j++) {
        y[j] = v.z[s + j] * ph;
        ph *= rot;
    }
    const auto &w = tone_table();
    for (int t = 0; t < v.nt; t++) {
        float re = 0, im = 0;
        for (int j = 0; j < kSps; j++) {
            re += y[j].real() * w[t][j].real() - y[j].imag() * w[t][j].imag();
            im += y[j].real() * w[t][j].imag() + y[j].imag() * w[t][j].real();
        }
        out[t] = cf(re, im);
    }
    return true;
}

// One tone's correlation over symbol k.
cf tone_of(const view_t &v, int n0, float df, int k, int t) {
    int s = n0 + kSps * k;
    if (s < 0 || s + kSps > v.nd) return 0;
    float w = -2.0f * (float) M_PI * (t + (df + v.residual) / v.baud) / kSps;
    cf acc = 0, rot(cosf(w), sinf(w)), ph = 1;
    for (int j = 0; j < kSps; j++) {
        acc += v.z[s + j] * ph;
        ph *= rot;
    }
    return acc;
}

// Start and frequency where the given symbols' tones (tones[k] < 0: not known) stand out
// most. Against the symbol's other tones (relative), so that a stronger neighbour does not
// pull the sync; for a decoded signal's every tone, the plain sum does and costs an eighth.
void refine(const ft8_audio_t *a, const view_t &v, const int8_t *tones, bool relative, int *best_n0, float *best_df) {
    float best = -1;
    int nc = (int) lroundf(v.start / a->decim);
    *best_n0 = nc, *best_df = 0;
    // Twice the steps over the whole span, then the single steps around the best.
    struct grid_t {
        int n_lo, n_hi, n_step;
        float f_lo, f_hi, f_step;
    } grids[2] = {{-10, 10, 2, -v.df_span, v.df_span, 2 * v.df_step}, {}};
    for (int g = 0; g < 2; g++) {
        if (g == 1) {
            int n = *best_n0 - nc;
            float f = *best_df;
            grids[1] = {n - 1, n + 1, 1, f - v.df_step, f + v.df_step, v.df_step};
        }
        const grid_t &gr = grids[g];
        for (int dn = gr.n_lo; dn <= gr.n_hi; dn += gr.n_step) {
            for (float df = gr.f_lo; df <= gr.f_hi + 0.01f; df += gr.f_step) {
                float sync = 0;
                // Each Costas array adds coherently (the phase of continuous-phase FSK carries
                // over its symbols, referred to one carrier): a frequency error turns it away
                // within the array's length rather than a symbol's.
                float w = -2.0f * (float) M_PI * (df + v.residual) * v.sp;
                cf step(cosf(w), sinf(w)), r = 1, run = 0;
                float run_all = 0;
                for (int k = 0; k < v.nn; k++, r *= step) {
                    if (tones[k] < 0) continue;
                    if (!relative) {
                        sync += mag(tone_of(v, nc + dn, df, k, tones[k]));
                        continue;
                    }
                    cf c[8];
                    if (symbol(v, nc + dn, df, k, c)) {
                        for (int t = 0; t < v.nt; t++) run_all += mag(c[t]);
                        run += c[tones[k]] * r;
                    }
                    if (k + 1 == v.nn || tones[k + 1] < 0) {
                        sync += mag(run) / (run_all / v.nt + 1e-20f);
                        run = 0, run_all = 0;
                    }
                }
                if (sync > best) best = sync, *best_n0 = nc + dn, *best_df = df;
            }
        }
    }
}
}  // namespace

void ft8_subtract(ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t *cand, const uint8_t *tones) {
    if (!a->fwd) return;
    view_t v = mix_down(a, mon, cand);
    int n0;
    float df;
    int8_t known[FT4_NN];
    for (int k = 0; k < v.nn; k++) known[k] = (int8_t) tones[k];
    refine(a, v, known, false, &n0, &df);
    // The sent waveform (continuous-phase FSK) at the found start and frequency; its complex
    // amplitude follows the audio over a symbol's length, so that fading goes with it.
    const int bs = mon->block_size, len = v.nn * bs, s0 = n0 * a->decim;
    const float fs = bs / v.sp, f = v.f0 + df;
    static thread_local std::vector<cf> ref, prod;
    ref.assign(len, 0);
    prod.assign(len, 0);
    // Gaussian-filtered frequency steps (BT 2 for FT8, 1 for FT4): the pulse over the three
    // symbols around each sample.
    static thread_local std::vector<float> pulse;
    pulse.resize(3 * bs);
    const double kbt = M_PI * sqrt(2 / log(2.0)) * (v.ft8 ? 2.0 : 1.0);
    for (int m = 0; m < 3; m++)
        for (int i = 0; i < bs; i++) {
            double t = (i + 0.5) / bs - 0.5 - (m - 1);
            pulse[m * bs + i] = (float) (0.5 * (erf(kbt * (t + 0.5)) - erf(kbt * (t - 0.5))));
        }
    // The carrier turns by a fixed step; the frequency steps add a small angle a sample, whose
    // rotation a short series gives (the phase is set afresh from the sum at every symbol).
    const double carrier = 2 * M_PI * f / fs, step = 2 * M_PI * v.baud / fs;
    double phase = 0;
    std::complex<double> ph = 1, crot(cos(carrier), sin(carrier));
    for (int i = 0; i < len; i++) {
        int n = s0 + i, j = i / bs, r = i % bs;
        if (r == 0) ph = std::polar(1.0, phase);
        ref[i] = cf((float) ph.real(), (float) ph.imag());
        double dev = 0;
        for (int m = 0; m < 3; m++) {
            int js = std::clamp(j + m - 1, 0, v.nn - 1);
            dev += tones[js] * pulse[m * bs + r];
        }
        double th = dev * step, th2 = th * th;
        ph *= crot * std::complex<double>(1 - th2 / 2 + th2 * th2 / 24, th - th * th2 / 6);
        phase += carrier + th;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
        if (n >= 0 && n < a->n) prod[i] = a->audio[n] * std::conj(ref[i]);
    }
    cf acc = 0;
    int half = 2 * bs;
    for (int i = 0; i < std::min(half, len); i++) acc += prod[i];
    for (int i = 0; i < len; i++) {
        if (i + half < len) acc += prod[i + half];
        if (i - half - 1 >= 0) acc -= prod[i - half - 1];
        int lo = std::max(0, i - half), hi = std::min(len - 1, i + half);
        int n = s0 + i;
        if (n >= 0 && n < a->n) a->audio[n] -= 2.0f * (acc / (float) (hi - lo + 1) * ref[i]).real();
    }
}

void ft8_audio_rebuild_map(ft8_audio_t *a, ft8_monitor_t *mon) {
    int blocks = mon->wf.num_blocks;
    ft8_monitor_reset(mon);
    memset(mon->last_frame, 0, sizeof(float) * mon->nfft);
    for (int b = 0; b < blocks && (b + 1) * mon->block_size <= a->n; b++)
        ft8_monitor_process(mon, a->audio + (size_t) b * mon->block_size);
    ft8_audio_transform(a);
}

namespace {
// The map position nearest a refined start (decimated samples) and frequency.
ft8_candidate_t on_the_map(const ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t &cand, int n0,
                           float f) {
    ft8_candidate_t c = cand;
    int fo = mon->wf.freq_osr, to = mon->wf.time_osr;
    int fq = (int) lroundf((f * mon->symbol_period - mon->min_bin) * fo);
    int tq = (int) lroundf(((float) n0 * a->decim / mon->block_size + 1.25f) * to);
    if (fq >= 0 && fq / fo + (mon->protocol == FTX_PROTOCOL_FT8 ? 8 : 4) <= mon->wf.num_bins)
        c.freq_offset = (int16_t) (fq / fo), c.freq_sub = (uint8_t) (fq % fo);
    int tf = tq >= 0 ? tq / to : -((-tq + to - 1) / to);
    c.time_offset = (int16_t) tf, c.time_sub = (uint8_t) (tq - tf * to);
    return c;
}
}  // namespace

bool ft8_decode_coherent(ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t *cand, int max_iterations,
                         uint8_t bits[FTX_LDPC_N], ft8_decode_status_t *status, ft8_candidate_t *found) {
    if (!a->fwd) return false;
    view_t v = mix_down(a, mon, cand);
    const bool ft8 = v.ft8;
    const int nt = v.nt, nn = v.nn;
    const float sp = v.sp;
    // Start and frequency from the Costas arrays.
    int8_t sync_tones[FT4_NN];
    for (int k = 0; k < nn; k++) sync_tones[k] = -1;
    static const int ft8_costas_at[3] = {0, 36, 72}, ft4_costas_at[4] = {1, 34, 67, 100};
    for (int m = 0; m < (ft8 ? 3 : 4); m++)
        for (int k = 0; k < (ft8 ? 7 : 4); k++)
            sync_tones[(ft8 ? ft8_costas_at[m] : ft4_costas_at[m]) + k] = (int8_t) (ft8 ? kFt8Costas[k] : kFt4Costas[m][k]);
    int best_n0;
    float best_df;
    refine(a, v, sync_tones, true, &best_n0, &best_df);
    *found = on_the_map(a, mon, *cand, best_n0, v.f0 + best_df);

    // Symbol spectra, phases referred to one carrier so that neighbours can add.
    static thread_local cf cs[FT4_NN][8];
    for (int k = 0; k < nn; k++) {
        symbol(v, best_n0, best_df, k, cs[k]);
        float w = -2.0f * (float) M_PI * (best_df + v.residual) * sp * k;
        cf r(cosf(w), sinf(w));
        for (int t = 0; t < nt; t++) cs[k][t] *= r;
    }
    const uint8_t *gray = ft8 ? kFt8Gray : kFt4Gray;
    const int nb = ft8 ? 3 : 2, nd_sym = ft8 ? FT8_ND : FT4_ND;
    // FT4's four-tone symbols are cheap to group by four (256 sequences), FT8's by three (512).
    const int max_nsym = ft8 ? 3 : 4;
    const int osd_checks = 25;
    float sets[5][FTX_LDPC_N] = {};
    float *sum = sets[max_nsym];
    for (int nsym = 1; nsym <= max_nsym; nsym++) {
        float *llr = sets[nsym - 1];
        for (int k = 0; k < nd_sym;) {
            // Groups within a run of data symbols (runs of 29), the run's last ones shorter.
            int g = std::min(nsym, 29 - k % 29);
            int nbits = nb * g, combos = 1 << nbits;
            float mx1[9], mx0[9];  // up to 9 bits a group
            for (int b = 0; b < nbits; b++) mx1[b] = mx0[b] = -1;
            const cf *c[4];
            for (int i = 0; i < g; i++) c[i] = cs[data_symbol(ft8, k + i)];
            for (int v = 0; v < combos; v++) {
                cf sum = 0;
                for (int i = 0; i < g; i++) sum += c[i][gray[(v >> (nb * (g - 1 - i))) & ((1 << nb) - 1)]];
                float m = mag(sum);
                for (int b = 0; b < nbits; b++) {
                    float &best = (v >> (nbits - 1 - b)) & 1 ? mx1[b] : mx0[b];
                    if (m > best) best = m;
                }
            }
            for (int b = 0; b < nbits; b++) llr[nb * k + b] = mx1[b] - mx0[b];
            k += g;
        }
        ft8_normalize_llr(llr);
        for (int i = 0; i < FTX_LDPC_N; i++) sum[i] += llr[i];
        if (ft8_decode_llr(llr, max_iterations, osd_checks, mon->protocol, bits, status)) return true;
    }
    ft8_normalize_llr(sum);
    if (ft8_decode_llr(sum, max_iterations, osd_checks, mon->protocol, bits, status)) return true;
    // Most weak signals call CQ: with the 32 bits of "CQ" and the standard type taken as
    // known, the other 59 carry the likelihoods' weight. A decode must keep them.
    const uint8_t *known = cq_code_bits(ft8);
    for (int set = 0; set <= max_nsym; set++) {
        float *llr = sets[set];
        float ap[FTX_LDPC_N], mag = 0;
        for (int i = 0; i < FTX_LDPC_N; i++) mag = std::max(mag, fabsf(llr[i]));
        memcpy(ap, llr, sizeof(ap));
        for (int i = 0; i < 77; i++)
            if (known[i] != 2) ap[i] = known[i] ? 1.01f * mag : -1.01f * mag;
        if (!ft8_decode_llr(ap, max_iterations, 0, mon->protocol, bits, status)) continue;
        bool kept = true;
        for (int i = 0; i < 77; i++) kept &= known[i] == 2 || bits[i] == known[i];
        if (kept) {
            status->a_priori = true;
            return true;
        }
    }
    return false;
}
