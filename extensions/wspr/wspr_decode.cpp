// WSPR decoder core: spectra, candidate search, synchronisation, soft symbols, passes.
#include "extensions/wspr/wspr_decode.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "support/log.h"

// Finds and decodes the WSPR signals in one capture. Windowed FFTs fill a power map and its
// average, and peaks of the average become candidates. A coarse search on the map places each
// candidate in time, frequency and drift, then correlation with the samples refines it and yields
// soft symbols for a sequential decoder. Passes over the undecoded candidates repeat with growing
// cycle budgets. The decoder object carries candidates, peak list and spots and reports through
// callbacks; the spectra must be complete before wspr_decode, which polls decode_limit to stop
// early.
const uint8_t wspr_sync_vector[WSPR_NSYM] = {
    1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
    1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0,
    1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1,
    1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
    1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0};

// FFT work area owned by one decoder and freed in its destructor. The plan is bound to these two
// buffers, so two spectra of the same decoder must not be computed at once.
struct wspr_spectrum_t {
    fftwf_complex *in = nullptr, *out = nullptr;
    fftwf_plan plan = nullptr;
    float window[WSPR_FFT];
};

namespace {

// FFTW's planner is not thread-safe; decoders of several channels may start at once.
std::mutex plan_lock;

constexpr float TONE_DF = 375.0f / 256;  // Hz between the four tones
constexpr float RMS_MIN_SQ = 267363.3125f;  // 162 * 40.625^2: soft symbols must carry something
// SYNC_TRY gates a candidate after the first refinement, SYNC_DECODE gates each start offset
// before a decoder is run on it.
constexpr float SYNC_TRY = 0.10f, SYNC_DECODE = 0.12f;
// SNR_MIN is -7 dB as a power ratio. With SNR_SCALING taken off, the weakest peak that can become
// a candidate reports about -33.3 dB.
constexpr float SNR_MIN = 0.19952624f, SNR_SCALING = 26.3f;

// Creates the FFT work area on first use and returns the same one afterwards. Only planning needs
// the lock; executing separate plans in parallel is allowed by FFTW.
wspr_spectrum_t *spectrum_of(wspr_decoder_t *d) {
    if (d->fft) return d->fft;
    auto *s = new wspr_spectrum_t;
    // The step is pi/511, so the window is a half sine that starts at 0 and returns to 0 at the
    // last of 512 samples.
    for (int i = 0; i < WSPR_FFT; i++) s->window[i] = sinf(0.006147931f * i);
    std::lock_guard<std::mutex> g(plan_lock);
    s->in = fftwf_alloc_complex(WSPR_FFT);
    s->out = fftwf_alloc_complex(WSPR_FFT);
    s->plan = fftwf_plan_dft_1d(WSPR_FFT, s->in, s->out, FFTW_FORWARD, FFTW_ESTIMATE);
    d->fft = s;
    return s;
}

void set_label_snr(wspr_pk_t *p) { snprintf(p->label, sizeof p->label, "%ld", lroundf(p->snr)); }

void notify_peaks(wspr_decoder_t *d, int from, int to) {
    if (d->events && d->events->peaks) d->events->peaks(d->events_arg, d, from, to);
}

// A candidate's change also shows in the working peak list.
void publish(wspr_decoder_t *d, const wspr_pk_t &c) {
    if (c.index < 0 || c.index >= d->npeaks) return;
    // The index links the two lists: candidates are worked through by strength, while the peak
    // list stays in frequency order.
    d->peak[c.index] = c;
    notify_peaks(d, c.index, c.index + 1);
}

// The four tone oscillators for one symbol frequency, phase restarted at 0.
void tone_tables(float fp, float (*c)[256], float (*s)[256]) {
    for (int n = 0; n < 4; n++) {
        // Tones lie at -1.5, -0.5, 0.5 and 1.5 spacings, about -2.2, -0.73, 0.73 and 2.2 Hz from
        // fp. The factor 0.016755162 is 2 pi / 375, the phase step per sample for 1 Hz.
        double f = fp + (n - 1.5) * TONE_DF, dphi = 0.016755162 * f;
        double cd = cos(dphi), sd = sin(dphi), cr = 1, sr = 0;
        for (int j = 0; j < 256; j++) {
            c[n][j] = (float) cr, s[n][j] = (float) sr;
            // Rotating the previous value replaces a sine and cosine call per sample. The
            // recurrence runs in double so that rounding does not build up over 256 steps; only
            // the stored table is float.
            double t = cr * cd - sr * sd;
            sr = cr * sd + sr * cd;
            cr = t;
        }
    }
}

// Coarse search on the power columns: frequency within +-2 bins, start -10..21 columns,
// drift -4..4 Hz.
void coarse_search(wspr_decoder_t *d, wspr_pk_t &c) {
    // Converts Hz to a row of the power map, where row 256 is the band centre: 10 Hz gives 269.65,
    // truncated to 269.
    int if0 = (int) (c.freq * 1.3653333f + 256);
    float smax = -1e30f;
    for (int ifr = if0 - 2; ifr <= if0 + 2; ifr++)
        for (int k0 = -10; k0 < 22; k0++)
            for (int idrift = -4; idrift <= 4; idrift++) {
                float ss = 0, pow = 0;
                for (int k = 0; k < WSPR_NSYM; k++) {
                    // Drift is the total change in Hz over 162 symbols, pivoting on symbol 81. The
                    // factor is 512 / 375 / 162 bins, so a drift of 4 moves the row by about -2.7
                    // at the first symbol and +2.7 at the last.
                    int ifd = (int) (ifr + ((float) k - 81) * idrift * 0.008427983f);
                    // Columns are 128 samples apart and a symbol lasts 256, hence two columns per
                    // symbol. Symbols that fall outside the map are skipped, so a signal starting
                    // before the capture can still be matched on the rest.
                    int kindex = k0 + 2 * k;
                    if (kindex < 0 || kindex >= WSPR_NFFTS || ifd < 3 || ifd > WSPR_FFT - 4) continue;
                    // The tone spacing is two bins, so around the centre row the four tones sit at
                    // -3, -1, +1 and +3.
                    float p0 = d->psq[ifd - 3][kindex], p1 = d->psq[ifd - 1][kindex];
                    float p2 = d->psq[ifd + 1][kindex], p3 = d->psq[ifd + 3][kindex];
                    // The sync bit is the low bit of the tone number: a 1 should put the energy in
                    // tones 1 or 3, a 0 in tones 0 or 2. A matching symbol adds to ss, a contrary
                    // one subtracts.
                    ss += (2 * wspr_sync_vector[k] - 1) * ((p1 + p3) - (p0 + p2));
                    pow += p0 + p1 + p2 + p3;
                }
                // Dividing by the total makes the score independent of signal strength. With
                // nothing but zeros this is 0/0, which fails the comparison below and leaves the
                // candidate as it was.
                float sync1 = ss / pow;
                if (sync1 > smax) {
                    smax = sync1;
                    // A column's window covers 512 samples, and a 256-sample symbol centred in it
                    // starts 128 samples after the column does. The range of k0 therefore gives
                    // starts from -1152 to 2816 samples.
                    c.shift = 128 * (k0 + 1);
                    c.drift = (float) idrift;
                    // The candidate itself is moved, so a later pass searches around this row, not
                    // around the original peak.
                    c.freq = (ifr - 256) * WSPR_DF;
                    c.sync = sync1;
                }
            }
}

// Soft values to the decoders' bytes: 50 per standard deviation around 128.
void soft_bytes(const float *fsymb, uint8_t *symbols) {
    float sum = 0, sum2 = 0;
    for (int i = 0; i < WSPR_NSYM; i++) sum += fsymb[i], sum2 += fsymb[i] * fsymb[i];
    // The mean only enters the deviation and is not subtracted from the values, so the sign of a
    // soft value still names the bit. A value of 1.2 deviations becomes 60 and is stored as 188;
    // without any spread every byte is the neutral 128.
    float m = sum / WSPR_NSYM, var = sum2 / WSPR_NSYM - m * m, fac = var > 0 ? sqrtf(var) : 0;
    for (int i = 0; i < WSPR_NSYM; i++) {
        float v = fac > 0 ? 50 * fsymb[i] / fac : 0;
        v = std::clamp(v, -128.0f, 127.0f);
        symbols[i] = (uint8_t) (lrintf(v) + 128);
    }
}

bool by_snr(const wspr_pk_t &a, const wspr_pk_t &b) { return a.snr > b.snr; }
bool by_freq(const wspr_pk_t &a, const wspr_pk_t &b) { return a.freq < b.freq; }

}  // namespace

wspr_decoder_t::~wspr_decoder_t() {
    delete[] stack;
    if (fft) {
        // Destroying a plan touches the same shared FFTW state as making one, so it takes the same
        // lock.
        std::lock_guard<std::mutex> g(plan_lock);
        fftwf_destroy_plan(fft->plan);
        fftwf_free(fft->in);
        fftwf_free(fft->out);
        delete fft;
    }
}

// Computes four columns of the power map, adding them to psavg and, if asked, to a display line. A
// column reads 512 samples from 128 * i, so block 0 needs samples 0 to 895, beyond its own 512.
// Since psavg accumulates, it must be cleared before the first block and each block run once per
// capture.
void wspr_spectrum_block(wspr_decoder_t *d, wspr_capture_t *c, int block, float *display) {
    wspr_spectrum_t *s = spectrum_of(d);
    if (display) memset(display, 0, WSPR_FFT * sizeof(float));
    for (int i = 4 * block; i < 4 * block + 4 && i < WSPR_NCOLS; i++) {
        for (int j = 0; j < WSPR_FFT; j++) {
            int k = i * 128 + j;
            float re = k < WSPR_NSAMP ? c->i[k] : 0, im = k < WSPR_NSAMP ? c->q[k] : 0;
            s->in[j][0] = s->window[j] * re;
            s->in[j][1] = s->window[j] * im;
        }
        fftwf_execute(s->plan);
        for (int j = 0; j < WSPR_FFT; j++) {
            // Swaps the FFT halves so that rows run from the lowest to the highest frequency, with
            // zero frequency (output 0) at row 256.
            int k = (j + 256) % WSPR_FFT;
            float p = s->out[k][0] * s->out[k][0] + s->out[k][1] * s->out[k][1];
            c->ps[j][i] = p;
            c->psavg[j] += p;
            if (display) display[j] += p;
        }
    }
}

void wspr_spectrum(wspr_decoder_t *d, wspr_capture_t *c) {
    memset(c->psavg, 0, sizeof c->psavg);
    for (int b = 0; b < WSPR_NBLOCKS; b++) wspr_spectrum_block(d, c, b, nullptr);
}

// Turns the average spectrum into signal-to-noise ratios per bin. Each bin first becomes the sum
// of seven neighbours, about the width of the four tones, so a signal shows as one peak near its
// centre.
void wspr_renormalize(wspr_decoder_t *d, const float *psavg, float *smspec, float *sortbuf) {
    for (int n = 0; n < WSPR_NBINS; n++) {
        float sum = 0;
        for (int j = -3; j <= 3; j++) {
            int k = n - WSPR_BIN0 + 256 + j;
            if (k < 0 || k >= WSPR_FFT) {
                log_printf("WSPR WARNING! renormalize: k=%d i=%d j=%d\n", k, n, j);
                continue;
            }
            sum += psavg[k];
        }
        smspec[n] = sum;
    }
    memcpy(sortbuf, smspec, WSPR_NBINS * sizeof(float));
    // A non-finite sample must not break the sort's ordering: NaN sorts last.
    std::sort(sortbuf, sortbuf + WSPR_NBINS, [](float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
    // A low-ranking value of the sorted bins serves as noise level, so a few strong signals do not
    // raise it as they would a mean.
    float noise = sortbuf[122];
    d->min_snr = SNR_MIN;
    d->snr_scaling = SNR_SCALING;
    for (int n = 0; n < WSPR_NBINS; n++) {
        smspec[n] = smspec[n] / noise - 1;
        // The floor stays above zero to keep the later logarithm finite. Floored bins are all
        // equal and below the others, so none of them can be a strict local maximum and become a
        // candidate.
        if (smspec[n] < d->min_snr) smspec[n] = 0.1f * d->min_snr;
    }
}

// Correlates the samples with the four tones and scores the match with the sync pattern. Mode 0
// searches the lags and updates shift1, mode 1 tries five frequencies around f1 at a fixed lag,
// and mode 2 writes soft symbols at the given position. With fstep 0, mode 1 merely measures the
// score, which is how drifts are compared. The score goes to sync in each mode.
void sync_and_demodulate(const float *id, const float *qd, uint8_t *symbols, float *f1, float fstep, float drift1,
                         int *shift1, int lagmin, int lagmax, int lagstep, float *sync, int mode) {
    int ifmin = 0, ifmax = 0;
    if (mode != 0) lagmin = lagmax = *shift1, lagstep = 1;
    if (mode == 1 && fstep != 0) ifmin = -2, ifmax = 2;
    if (lagstep <= 0) lagstep = 1;
    constexpr int MAXLAGS = 64;
    // The per-lag sums have fixed room, so lags beyond the 64th are not tried.
    int nlags = std::min((lagmax - lagmin) / lagstep + 1, MAXLAGS);
    if (nlags < 1) nlags = 1;
    float best = -1e30f, fbest = *f1;
    int lagbest = *shift1;
    alignas(32) float c[4][256], s[4][256];
    float fsymb[WSPR_NSYM];
    for (int ifreq = ifmin; ifreq <= ifmax; ifreq++) {
        float f0 = *f1 + ifreq * fstep;
        float ss[MAXLAGS] = {0}, totp[MAXLAGS] = {0};
        float fprev = 0;
        for (int i = 0; i < WSPR_NSYM; i++) {
            float fp = f0 + ((float) i - 81) * drift1 / 162;
            // Tables are rebuilt only when the symbol's frequency changes: once per trial
            // frequency without drift, for each symbol with it. Looping over the lags inside the
            // symbol lets them share the tables.
            if (i == 0 || fp != fprev) tone_tables(fp, c, s), fprev = fp;
            for (int l = 0; l < nlags; l++) {
                int base = lagmin + l * lagstep + 256 * i;
                // Only samples inside the capture count (and not sample 0).
                int j0 = std::max(0, 1 - base), j1 = std::min(256, WSPR_NSAMP - base);
                float i0 = 0, q0 = 0, i1 = 0, q1 = 0, i2 = 0, q2 = 0, i3 = 0, q3 = 0;
                for (int j = j0; j < j1; j++) {
                    float x = id[base + j], y = qd[base + j];
                    i0 += x * c[0][j] + y * s[0][j], q0 += y * c[0][j] - x * s[0][j];
                    i1 += x * c[1][j] + y * s[1][j], q1 += y * c[1][j] - x * s[1][j];
                    i2 += x * c[2][j] + y * s[2][j], q2 += y * c[2][j] - x * s[2][j];
                    i3 += x * c[3][j] + y * s[3][j], q3 += y * c[3][j] - x * s[3][j];
                }
                float p0 = sqrtf(i0 * i0 + q0 * q0), p1 = sqrtf(i1 * i1 + q1 * q1);
                float p2 = sqrtf(i2 * i2 + q2 * q2), p3 = sqrtf(i3 * i3 + q3 * q3);
                totp[l] += p0 + p1 + p2 + p3;
                float cmet = (p1 + p3) - (p0 + p2);
                ss[l] += wspr_sync_vector[i] ? cmet : -cmet;
                // The known sync bit leaves two possible tones, 1 or 3 for a 1 and 0 or 2 for a 0.
                // The higher one means data bit 1, so positive is a 1.
                if (mode == 2) fsymb[i] = wspr_sync_vector[i] ? p3 - p1 : p2 - p0;
            }
        }
        for (int l = 0; l < nlags; l++) {
            // Without any signal this is 0/0 and never beats best. Frequency and lag then keep
            // their input values and sync stays hugely negative, which fails the callers'
            // thresholds.
            float sy = ss[l] / totp[l];
            if (sy > best) best = sy, fbest = f0, lagbest = lagmin + l * lagstep;
        }
    }
    *sync = best;
    if (mode == 0) *shift1 = lagbest;
    if (mode == 1) *f1 = fbest;
    if (mode == 2) soft_bytes(fsymb, symbols);
}

namespace {

using symbol_spectra = std::complex<float>[WSPR_NSYM][4];

// Complex symbol spectra with the oscillators restarted at each symbol: continuous-phase FSK
// whose tones are 1/T apart then turns by the same 2 pi fp T + pi per symbol whatever the
// data, so undoing that turn lines the sent tones up in phase.
void spectra(const float *id, const float *qd, float f1, float drift1, int shift1, symbol_spectra &z) {
    // One oscillator at the symbol's centre frequency, then the four tones' fixed offsets.
    static const struct offsets {
        // Built once at centre frequency 0, so the tables hold just the tone offsets. The symbol's
        // own frequency is removed first by a single oscillator, which spares four new tables per
        // symbol when the signal drifts.
        float c[4][256], s[4][256];
        offsets() { tone_tables(0, c, s); }
    } tones;
    alignas(32) float bre[256], bim[256];
    double turn = 0;
    for (int i = 0; i < WSPR_NSYM; i++) {
        float fp = f1 + ((float) i - 81) * drift1 / 162;
        int base = shift1 + 256 * i;
        int j0 = std::max(0, 1 - base), j1 = std::min(256, WSPR_NSAMP - base);
        double dphi = 0.016755162 * fp, cd = cos(dphi), sd = sin(dphi), cr = 1, sr = 0;
        for (int j = 0; j < 256; j++) {
            float x = j >= j0 && j < j1 ? id[base + j] : 0, y = j >= j0 && j < j1 ? qd[base + j] : 0;
            bre[j] = (float) (x * cr + y * sr), bim[j] = (float) (y * cr - x * sr);
            double t = cr * cd - sr * sd;
            sr = cr * sd + sr * cd;
            cr = t;
        }
        float re[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
        for (int n = 0; n < 4; n++)
            for (int j = 0; j < 256; j++) {
                float x = bre[j], y = bim[j];
                re[n] += x * tones.c[n][j] + y * tones.s[n][j], im[n] += y * tones.c[n][j] - x * tones.s[n][j];
            }
        std::complex<float> rot((float) cos(turn), (float) -sin(turn));
        for (int n = 0; n < 4; n++) z[i][n] = std::complex<float>(re[n], im[n]) * rot;
        // Over one symbol tone n makes n - 1.5 turns relative to the centre, for example half a
        // turn for tone 2. Whatever was sent, that leaves half a turn, the added pi. The fmod
        // keeps the angle small and so precise.
        turn = fmod(turn + 0.016755162 * 256 * fp + M_PI, 2 * M_PI);
    }
}

// Each symbol's data bit from the best run of nb symbols that holds it, over the data bits of
// its neighbours (the sync bits are known): fsymb gets the soft values, the result is the sum
// of the best runs' magnitudes (larger when frequency, drift and start are right).
float block_soft(const symbol_spectra &z, int nb, float *fsymb) {
    float total = 0;
    for (int i = 0; i < WSPR_NSYM; i++) {
        // The run is centred on symbol i but shifted to stay inside the message. With nb = 3,
        // symbol 0 uses run 0..2 at position 0, and symbol 161 uses run 159..161 at position 2.
        int a = std::clamp(i - (nb - 1) / 2, 0, WSPR_NSYM - nb), pos = i - a;
        float best[2] = {0, 0};
        for (int h = 0; h < (1 << nb); h++) {
            std::complex<float> sum = 0;
            // Bit k of h is the guessed data bit of the run's k-th symbol, and the tone is the
            // sync bit plus twice that bit. With nb = 3, h = 5 guesses 1, 0, 1. The correct guess
            // adds in phase and gives the largest magnitude.
            for (int k = 0; k < nb; k++) sum += z[a + k][wspr_sync_vector[a + k] + 2 * ((h >> k) & 1)];
            float m = std::abs(sum);
            int bit = (h >> pos) & 1;
            best[bit] = std::max(best[bit], m);
        }
        fsymb[i] = best[1] - best[0];
        total += std::max(best[0], best[1]);
    }
    return total;
}

}  // namespace

void wspr_block_demodulate(const float *id, const float *qd, uint8_t *symbols, float f1, float drift1, int shift1,
                           int nb) {
    symbol_spectra z;  // 5 kB
    spectra(id, qd, f1, drift1, shift1, z);
    float fsymb[WSPR_NSYM];
    block_soft(z, nb, fsymb);
    soft_bytes(fsymb, symbols);
}

// Improves frequency and drift in place by maximising the coherent sum, one parameter at a time.
// As best starts below any magnitude, the first trial is accepted and f1 and drift1 then follow
// the best one so far. Each trial recomputes all symbol spectra, so the number of steps sets the
// cost.
void wspr_block_refine(const float *id, const float *qd, float *f1, float *drift1, int shift1, int nb) {
    symbol_spectra z;
    float fsymb[WSPR_NSYM], best = -1;
    auto at = [&](float f, float dr) {
        spectra(id, qd, f, dr, shift1, z);
        float m = block_soft(z, nb, fsymb);
        if (m > best) best = m, *f1 = f, *drift1 = dr;
    };
    // Frequency at the given drift, then drift at that frequency, then frequency once more.
    float f0 = *f1, d0 = *drift1;
    for (int k = -6; k <= 6; k++) at(f0 + 0.05f * k, d0);
    for (float dd : {-0.5f, 0.5f}) at(*f1, d0 + dd);
    // Frequency is searched again only if the drift moved, since otherwise the first scan still
    // holds. The middle step is left out because it has just been measured.
    if (*drift1 != d0) {
        float fc = *f1;
        for (int k = -2; k <= 2; k++)
            if (k) at(fc + 0.05f * k, *drift1);
    }
}

// Judges a decoded call against the spots so far. With a spot at 10 Hz, the same call at 12 Hz is
// a duplicate and at 40 Hz an image. The call "..." is exempt from the image test, so two of them
// 3 Hz or more apart both count as new. The limit is tested last, so repeats are still recognised
// when the list is full.
wspr_spot_verdict wspr_spot_check(const wspr_spot_t *spots, int nspots, const char *call, float f) {
    for (int i = 0; i < nspots; i++)
        if (!strcmp(spots[i].call, call) && fabsf(f - spots[i].freq_off) < 3) return WSPR_SPOT_DUPLICATE;
    if (strcmp(call, "...") != 0)
        for (int i = 0; i < nspots; i++)
            if (!strcmp(spots[i].call, call)) return WSPR_SPOT_IMAGE;
    return nspots >= WSPR_MAX_SPOTS ? WSPR_SPOT_FULL : WSPR_SPOT_NEW;
}

namespace {

constexpr int BLOCK_SYMBOLS = 3;  // 2 s: phase holds over it with the refined frequency

// The chosen sequential decoder on deinterleaved soft symbols; 1 when it decoded.
int run_decoder(wspr_decoder_t *d, const uint8_t *symbols, unsigned maxcycles, uint8_t *data) {
    const wspr_mettab_t &mt = wspr_mettab();
    int metric;
    unsigned cycles, maxnp;
    if (d->stack_decoder) {
        // Allocated only once the stack decoder is really used, then kept for later calls and
        // freed by the destructor. If memory is short, the attempt counts as not decoded.
        if (!d->stack) d->stack = new (std::nothrow) wspr_snode_t[WSPR_STACK_NODES];
        return d->stack ? jelinek(&metric, &cycles, data, symbols, 81, WSPR_STACK_NODES, d->stack, mt, maxcycles) : 0;
    }
    return fano(&metric, &cycles, &maxnp, data, symbols, 81, mt, 60, maxcycles);
}

// Tries one candidate: refine time, frequency and drift, then soft symbols at jiggled lags
// until a decoder succeeds (data filled). NO_SYNC: nothing worth a decoder; FAILED: decoders ran
// out of cycles, a later pass with a larger budget may do.
enum attempt_result { ATTEMPT_NO_SYNC, ATTEMPT_FAILED, ATTEMPT_DECODED };

attempt_result try_candidate(wspr_decoder_t *d, const wspr_capture_t *cap, wspr_pk_t &c, unsigned maxcycles,
                             int jiggle_limit, int jiggle_step, bool first_pass, uint8_t *data, float *f1o,
                             float *drifto, int *shifto) {
    float f1 = c.freq, drift1 = c.drift, sync1 = c.sync, sync = 0;
    int shift1 = c.shift;
    uint8_t symbols[WSPR_NSYM];
    // Start first: +-128 samples in steps of 64, because the coarse search only resolves 128. Then
    // frequency by up to +-0.5 Hz, then half a hertz of drift either way, which the whole-hertz
    // coarse drifts leave open.
    sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0, drift1, &shift1, shift1 - 128, shift1 + 128, 64, &sync1, 0);
    sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0.25f, drift1, &shift1, 0, 0, 0, &sync1, 1);
    float dp = drift1 + 0.5f, dm = drift1 - 0.5f, syncp, syncm;
    sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0, dp, &shift1, 0, 0, 0, &syncp, 1);
    sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0, dm, &shift1, 0, 0, 0, &syncm, 1);
    if (syncp > sync1) {
        drift1 = dp, sync1 = syncp;
    } else if (syncm > sync1) {
        drift1 = dm, sync1 = syncm;
    }
    if (sync1 <= SYNC_TRY) return ATTEMPT_NO_SYNC;
    // Second round around the improved position, with finer steps: +-32 samples by 16, then +-0.1
    // Hz by 0.05.
    sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0, drift1, &shift1, shift1 - 32, shift1 + 32, 16, &sync1, 0);
    sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0.05f, drift1, &shift1, 0, 0, 0, &sync1, 1);
    *f1o = f1, *drifto = drift1, *shifto = shift1;
    // The coherent look wants frequency and drift closer than the power-based search gives;
    // found when first needed (a strong signal decodes before) and kept across passes.
    float fb = f1, db = drift1;
    bool have_fit = false;
    auto fit = [&] {
        if (have_fit) return;
        have_fit = true;
        wspr_decoder_t::refined_t *r = c.index >= 0 && c.index < WSPR_MAX_PEAKS ? &d->refined[c.index] : nullptr;
        // Exact float comparison is right here: a later pass that arrives at the same position has
        // computed the same values from the same capture. Any other position makes the stored fit
        // useless, so it is done again.
        if (r && r->valid && r->f1 == f1 && r->drift1 == drift1 && r->shift1 == shift1) {
            fb = r->fb, db = r->db;
        } else {
            wspr_block_refine(cap->i, cap->q, &fb, &db, shift1, BLOCK_SYMBOLS);
            if (r) *r = {true, f1, drift1, fb, db, shift1};
        }
    };

    bool tried = false;
    for (int idt = 0; idt <= jiggle_limit; idt++) {
        if (d->decode_limit.load(std::memory_order_relaxed)) break;
        // Offsets alternate outwards from the best start: idt 0, 1, 2, 3, 4 with step 2 give 0,
        // -2, +2, -4, +4 samples. The likeliest starts are thus tried first.
        int ii = (idt + 1) / 2;
        if (idt & 1) ii = -ii;
        ii *= jiggle_step;
        int jshift = shift1 + ii;
        sync_and_demodulate(cap->i, cap->q, symbols, &f1, 0, drift1, &jshift, 0, 0, 0, &sync, 2);
        sync1 = sync;
        float sq = 0;
        for (int i = 0; i < WSPR_NSYM; i++) sq += ((float) symbols[i] - 128) * ((float) symbols[i] - 128);
        // Soft values are scaled to a deviation of 50, so useful symbols sum to about 162 * 2500 =
        // 405000 and pass. Neutral symbols, all 128, sum to 0 and are skipped without spending
        // decoder cycles.
        if (!(sq > RMS_MIN_SQ && sync1 > SYNC_DECODE)) continue;
        tried = true;
        // The single-symbol look only in the first, cheap pass: the coherent look of
        // three symbols decodes what it decodes (and 1-2 dB more) at half the decoder work.
        if (first_pass) {
            deinterleave(symbols);
            if (run_decoder(d, symbols, maxcycles, data)) return ATTEMPT_DECODED;
        }
        fit();
        wspr_block_demodulate(cap->i, cap->q, symbols, fb, db, jshift, BLOCK_SYMBOLS);
        // The decoders expect the symbols in coded order, so the interleaving is undone in place.
        // The array was filled afresh just above, so the first look's deinterleaving does not
        // carry over.
        deinterleave(symbols);
        if (run_decoder(d, symbols, maxcycles, data)) return ATTEMPT_DECODED;
    }
    return tried ? ATTEMPT_FAILED : ATTEMPT_NO_SYNC;
}

}  // namespace

int wspr_decode(wspr_decoder_t *d, const wspr_capture_t *cap) {
    d->nspots = 0;
    d->attempts = 0;
    d->passes = 0;
    // When stopped before the start, an empty peak list is announced so that no peaks of an
    // earlier capture stay on show.
    if (d->decode_limit.load()) {
        d->npeaks = 0;
        notify_peaks(d, 0, 0);
        return 0;
    }
    wspr_renormalize(d, cap->psavg, d->smspec, d->sortbuf);

    int ncand = 0;
    for (int j = 1; j < WSPR_NBINS - 1 && ncand < WSPR_MAX_CANDS; j++) {
        // Only strict local maxima count, and the loop leaves out the two end bins, which lack a
        // neighbour.
        if (!(d->smspec[j] > d->smspec[j - 1] && d->smspec[j] > d->smspec[j + 1])) continue;
        wspr_pk_t c{};
        c.freq = (j - WSPR_BIN0) * WSPR_DF;
        c.snr = 10 * log10f(d->smspec[j]) - d->snr_scaling;
        c.bin = j;
        if (c.freq < -110 || c.freq > 110) continue;
        d->cand[ncand++] = c;
    }
    // Three sorts with different aims: by strength to keep the strongest, by frequency so that the
    // index runs along the band, and below by strength again so that the best candidates are
    // decoded first if time runs out.
    std::stable_sort(d->cand, d->cand + ncand, by_snr);
    ncand = std::min(ncand, WSPR_MAX_PEAKS);
    std::stable_sort(d->cand, d->cand + ncand, by_freq);
    for (int k = 0; k < ncand; k++) {
        d->cand[k].index = k;
        d->cand[k].flags = 0;  // the peak list or's in the bin
        set_label_snr(&d->cand[k]);
        d->peak[k] = d->cand[k];
    }
    d->npeaks = ncand;
    // Fits from the previous capture could match by position but belong to other samples.
    for (auto &r : d->refined) r.valid = false;
    notify_peaks(d, 0, ncand);
    std::stable_sort(d->cand, d->cand + ncand, by_snr);

    // The coarse search reads amplitudes, not powers.
    for (int r = 0; r < WSPR_FFT; r++)
        for (int k = 0; k < WSPR_NFFTS; k++) d->psq[r][k] = sqrtf(cap->ps[r][k]);

    // Passes run with 200, 1000, 5000 and 25000 cycles, steps of 2, 4, 8 and 32 samples, and
    // limits of 64, 32, 16 and 4. Easy signals are thus found before much time goes into hard
    // ones.
    unsigned maxcycles = 200;
    int jiggle_limit = 64, jiggle_step = 2;
    struct tm utc{};
    // Spots carry the time the capture began, not the time they were decoded.
    time_t t0 = (time_t) cap->cycle_start;
    gmtime_r(&t0, &utc);
    for (;;) {
        for (int k = 0; k < ncand; k++)
            if (!d->cand[k].done) coarse_search(d, d->cand[k]);
        int attempted = 0;
        for (int k = 0; k < ncand; k++) {
            wspr_pk_t &c = d->cand[k];
            if (c.done) continue;
            if (d->decode_limit.load()) break;
            attempted++;
            d->attempts++;
            c.flags |= WSPR_F_DECODING;
            publish(d, c);
            uint8_t data[11] = {0};
            // Preset because try_candidate leaves these untouched when it gives up early.
            float f1 = c.freq, drift1 = c.drift;
            int shift1 = c.shift;
            attempt_result r =
                try_candidate(d, cap, c, maxcycles, jiggle_limit, jiggle_step, d->passes == 0, data, &f1, &drift1,
                              &shift1);
            if (r == ATTEMPT_NO_SYNC) {
                // Without sync a larger budget cannot help, so later passes skip the candidate. A
                // failed one stays open and only loses its decoding mark.
                c.done = 1;
                c.flags |= WSPR_F_DELETE;
            } else if (r == ATTEMPT_FAILED) {
                c.flags &= ~WSPR_F_DECODING;
            } else {
                c.done = 1;
                char text[32], call[13], grid[7];
                int dbm;
                int type = unpk(data, text, call, grid, &dbm);
                // The decoder produced bits that do not unpack to a message. The candidate is
                // finished all the same.
                if (type <= 0) {
                    c.flags |= WSPR_F_DELETE;
                } else {
                    switch (wspr_spot_check(d->spot, d->nspots, call, f1)) {
                    case WSPR_SPOT_DUPLICATE:
                        c.flags |= WSPR_F_DELETE;
                        break;
                    case WSPR_SPOT_IMAGE:
                        snprintf(c.label, sizeof c.label, "image");
                        c.flags |= WSPR_F_IMAGE;
                        break;
                    case WSPR_SPOT_FULL:
                        break;
                    case WSPR_SPOT_NEW: {
                        wspr_spot_t &s = d->spot[d->nspots];
                        s = wspr_spot_t{};
                        s.type = type;
                        memcpy(s.call, call, sizeof s.call);
                        memcpy(s.grid, grid, sizeof s.grid);
                        snprintf(s.pwr, sizeof s.pwr, "%d", dbm);
                        s.dbm = dbm;
                        s.freq_off = f1;
                        s.snr = c.snr;
                        // Counted from one second into the capture, the nominal start: a signal
                        // starting two seconds in has dt 1.
                        s.dt = (float) shift1 / WSPR_RATE - 1;
                        s.drift = drift1;
                        s.freq = d->dialfreq_MHz + (f1 + d->bfo) * 1e-6;
                        s.hour = utc.tm_hour;
                        s.min = utc.tm_min;
                        // Counted before the callback, so the receiver finds a complete spot
                        // already inside the list.
                        d->nspots++;
                        if (d->events && d->events->spot) d->events->spot(d->events_arg, d, d->nspots - 1);
                        snprintf(c.label, sizeof c.label, "%s", call);
                        c.flags |= WSPR_F_DECODED;
                        break;
                    }
                    }
                }
            }
            publish(d, c);
        }
        d->passes++;
        // Ends when each candidate is settled or a stop was requested.
        if (!attempted || d->decode_limit.load()) break;
        // A pass at the same budget and jiggle as the one before would repeat it exactly.
        if (maxcycles > 9999) break;
        // Each pass five times the budget and at most half the start offsets, over the same
        // +-64 samples, so that the offsets of a pass are among those of the one before; the
        // last, costliest pass tries five: 0, +-32 and +-64 samples.
        maxcycles *= 5;
        jiggle_step *= maxcycles > 9999 ? 4 : 2;
        jiggle_limit = 128 / jiggle_step;
    }
    // Leaves only decoded peaks standing: failed, unattempted and image peaks are all marked for
    // removal in the final list.
    for (int k = 0; k < d->npeaks; k++)
        if (!(d->peak[k].flags & WSPR_F_DECODED)) d->peak[k].flags |= WSPR_F_DELETE;
    notify_peaks(d, 0, d->npeaks);
    return d->nspots;
}

// Decodes a complete capture in one call. The average is cleared and rebuilt first, so the same
// capture can be decoded repeatedly.
int wspr_decode_capture(wspr_decoder_t *d, wspr_capture_t *c) {
    wspr_spectrum(d, c);
    return wspr_decode(d, c);
}
