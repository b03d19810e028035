#include "rx/snd/snd_dsp.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>

#include "init/globals.h"
#include "rx/dsp/nr/lms_nr.h"
#include "rx/dsp/blank/nb2.h"
#include "rx/dsp/demod/sam.h"
#include "rx/dsp/dsp_prims.h"
#include "rx/dsp/nr/specnr.h"
#include "support/audio_rate.h"

namespace {
std::unique_ptr<snd_chan_dsp_t> chans[N_CHANS_MAX];
std::mutex make_lock;

// Linear-phase FIR fitted to the magnitude response mag(f) by weighted least squares on a
// dense grid (weight(f) 0 leaves a transition band free). A windowed frequency sampling cannot
// give the NBFM set's steep cut below 200 Hz in 79 taps; the fit can.
void design_deemp(float *h, double fs, double (*mag)(double), double (*weight)(double)) {
    constexpr int N = SND_DEEMP_TAPS, M = (N - 1) / 2, K = 4096;
    static double ata[M + 1][M + 2];  // normal equations with the right-hand side as last column
    memset(ata, 0, sizeof ata);
    double c[M + 1];
    for (int g = 0; g <= K; g++) {
        double f = fs / 2 * g / K, w = weight(f);
        if (w <= 0) continue;
        for (int k = 0; k <= M; k++) c[k] = cos(2 * M_PI * f * k / fs);
        double t = mag(f);
        for (int i = 0; i <= M; i++) {
            for (int j = 0; j <= M; j++) ata[i][j] += w * c[i] * c[j];
            ata[i][M + 1] += w * c[i] * t;
        }
    }
    for (int col = 0; col <= M; col++) {  // Gaussian elimination with partial pivoting
        int piv = col;
        for (int r = col + 1; r <= M; r++)
            if (fabs(ata[r][col]) > fabs(ata[piv][col])) piv = r;
        for (int j = 0; j <= M + 1; j++) std::swap(ata[col][j], ata[piv][j]);
        for (int r = 0; r <= M; r++) {
            if (r == col) continue;
            double q = ata[r][col] / ata[col][col];
            for (int j = col; j <= M + 1; j++) ata[r][j] -= q * ata[col][j];
        }
    }
    // H(f) = a0 + sum a_k cos(2 pi f k / fs): the centre tap a0, the pairs a_k / 2.
    h[M] = (float) (ata[0][M + 1] / ata[0][0]);
    for (int k = 1; k <= M; k++) h[M - k] = h[M + k] = (float) (ata[k][M + 1] / ata[k][k] / 2);
}

// First-order roll-offs: AM/SSB/CW 1 and 2 (-3.5 and -1.8 dB at 3 kHz), NBFM 6 dB per octave
// above 500 Hz; NBFM 1 adds a cut of more than 20 dB below 200 Hz.
double am1(double f) { return 1 / sqrt(1 + (f / 2695) * (f / 2695)); }
double am2(double f) { return 1 / sqrt(1 + (f / 4186) * (f / 4186)); }
double fm2(double f) { return 1 / sqrt(1 + (f / 500) * (f / 500)); }
double fm1(double f) { return f <= 200 ? 0.0 : fm2(f); }
double everywhere(double) { return 1; }
// The stop band weighs heavily, 200..400 Hz is the free transition.
double fm1_weight(double f) { return f <= 200 ? 30.0 : f >= 400 ? 1.0 : 0.0; }

float deemp_sets[2][2][2][SND_DEEMP_TAPS];  // [nfm][value - 1][rate choice]
std::once_flag deemp_once;
}  // namespace

const float *snd_deemp_coefs(bool nfm, int value, int sample_rate) {
    std::call_once(deemp_once, [] {
        for (int r = 0; r < 2; r++) {
            double fs = r ? AUDIO_RATE_WIDE : AUDIO_RATE_NOMINAL;
            design_deemp(deemp_sets[0][0][r], fs, am1, everywhere);
            design_deemp(deemp_sets[0][1][r], fs, am2, everywhere);
            design_deemp(deemp_sets[1][0][r], fs, fm1, fm1_weight);
            design_deemp(deemp_sets[1][1][r], fs, fm2, everywhere);
        }
    });
    if (value < 1 || value > 2) return nullptr;
    return deemp_sets[nfm][value - 1][sample_rate > 18000 ? 1 : 0];
}

snd_chan_dsp_t::snd_chan_dsp_t(int ch)
    : passband(audio_rate),
      passband2(audio_rate),
      sam(&sam_state[ch]),
      nb2(&nb2_state[ch]),
      nlms{&anr_state[NR_DENOISE][ch], &anr_state[NR_NOTCH][ch]},
      lms(lms_nr_inst[ch]),
      specnr(&specnr_state[ch]) {
    // Planned here, not in the first block that turns the spectral noise reduction on.
    cfft_prepare(SPECNR_FFT);
}

snd_chan_dsp_t &snd_dsp(int ch) {
    std::lock_guard<std::mutex> g(make_lock);
    if (!chans[ch]) chans[ch] = std::make_unique<snd_chan_dsp_t>(ch);
    return *chans[ch];
}

void snd_dsp_agc_configure(int ch, bool on, bool hang, int thresh, int manGain, int slope, int decay, int sample_rate) {
    snd_dsp(ch).agc.Configure(on, hang, thresh, manGain, slope, decay, (float) sample_rate);
}

void snd_dsp_passband(int ch, double locut, double hicut, int sample_rate) {
    snd_chan_dsp_t &d = snd_dsp(ch);
    d.passband.Design(0, (float) locut, (float) hicut, 0, (float) sample_rate);
    d.passband2.Design(1, (float) locut, (float) hicut, 0, (float) sample_rate);
    double m = std::max(fabs(locut), fabs(hicut));
    if (m > sample_rate / 2.0) m = sample_rate / 2.0;
    d.lpf.DesignLowPass(0, false, 1, 50, (float) m, (float) std::min(1.8 * m, sample_rate / 2.0), (float) sample_rate);
    // The noise reduction works on the demodulated audio: a passband around the carrier
    // (AM, NBFM, SAM, IQ) gives audio from 0 Hz up to its wider edge, a lower sideband the
    // mirror of its edges.
    double a_lo = locut > 0 ? locut : hicut >= 0 ? 0 : -hicut;
    double a_hi = locut > 0 ? hicut : hicut >= 0 ? std::max(-locut, hicut) : -locut;
    d.specnr->set_passband((float) a_lo, (float) std::min(a_hi, sample_rate / 2.0));
}

void snd_dsp_window(int ch, int window_func) { snd_dsp(ch).passband.SetupWindowFunction(window_func); }

void snd_dsp_deemp(int ch, bool nfm, int value, int sample_rate) {
    const float *c = snd_deemp_coefs(nfm, value, sample_rate);
    if (!c) return;
    snd_chan_dsp_t &d = snd_dsp(ch);
    (nfm ? d.deemp_nfm : d.deemp).LoadCoefficients(SND_DEEMP_TAPS, c, (float) sample_rate);
}

void snd_dsp_nb_setup(int ch, int algo, const float *params, int sample_rate) {
    snd_chan_dsp_t &d = snd_dsp(ch);
    if (algo == NB_ALGO_BLANKER) d.nb.Setup("SND", params, (float) sample_rate);
    if (algo == NB_ALGO_PREDICTIVE) d.nb2->configure(params);
}

void snd_dsp_nr_setup(int ch, int algo, int type, const float *params) {
    snd_chan_dsp_t &d = snd_dsp(ch);
    if (algo == NR_ALGO_SPECTRAL) d.specnr->configure(params, audio_rate);
    if (type != NR_DENOISE && type != NR_NOTCH) return;
    if (algo == NR_ALGO_NLMS) d.nlms[type]->configure(type, params);
    if (algo == NR_ALGO_LMS) d.lms[type].configure(type, params);
}

void snd_dsp_fm_squelch_reset(int ch) {
    snd_chan_dsp_t &d = snd_dsp(ch);
    fm_squelch_reset(&d.squelch);
    d.fm.reset();
}
void snd_dsp_fm_squelch_set(int ch, int value, int param) { fm_squelch_set(&snd_dsp(ch).squelch, value, (float) param); }
void snd_dsp_sam_reset(int ch) { snd_dsp(ch).sam->reset(); }
void snd_dsp_sam_pll(int ch, int choice) { snd_dsp(ch).sam->configure(choice); }
