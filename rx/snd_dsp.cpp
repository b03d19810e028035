/*
 * Creates a channel's DSP objects on first use and passes settings on to them. The setters reach
 * the objects through snd_dsp, then configure the filter, AGC, blanker, noise reduction, squelch
 * or demodulator concerned. The passband edges also set the audio low-pass and the range of the
 * spectral noise reduction, so one call keeps them in step. De-emphasis coefficients are computed
 * once and shared by the channels.
 */
#include "rx/snd_dsp.h"

#include <cmath>
#include <algorithm>
#include <memory>
#include <mutex>

#include "rx/dsp/nr/lms_nr.h"
#include "rx/dsp/blank/nb2.h"
#include "rx/dsp/demod/sam.h"
#include "rx/dsp/dsp_prims.h"
#include "rx/dsp/nr/specnr.h"

namespace {
std::unique_ptr<snd_chan_dsp_t> chans[N_CHANS_MAX];
std::mutex make_lock;

// Linear-phase FIR of the magnitude response mag(f) by frequency sampling with a Hamming
// window, normalised to unit gain at f_norm.
void design_deemp(float *h, double fs, double (*mag)(double), double f_norm) {
    // Each tap is a trapezoidal sum over K + 1 frequencies from 0 to fs / 2, hence the half weight
    // at both ends. Centring the cosine on tap M = 39 makes the taps symmetric, with a delay of 39
    // samples.
    const int N = SND_DEEMP_TAPS, M = (N - 1) / 2, K = 2048;
    for (int n = 0; n < N; n++) {
        double acc = 0;
        for (int k = 0; k <= K; k++) {
            double f = fs / 2 * k / K;
            double wgt = (k == 0 || k == K) ? 0.5 : 1.0;
            acc += wgt * mag(f) * cos(2 * M_PI * f * (n - M) / fs);
        }
        acc /= K;
        h[n] = (float) (acc * (0.54 + 0.46 * cos(M_PI * (n - M) / M)));
    }
    // The gain is the size of the response at f_norm; at 0 Hz that is the size of the tap sum.
    // f_norm must lie where mag is well above zero, or the division inflates the taps.
    double re = 0, im = 0;
    for (int n = 0; n < N; n++) re += h[n] * cos(2 * M_PI * f_norm * n / fs), im += h[n] * sin(2 * M_PI * f_norm * n / fs);
    double g = sqrt(re * re + im * im);
    for (int n = 0; n < N; n++) h[n] = (float) (h[n] / g);
}

// First-order roll-offs: AM/SSB/CW 1 and 2 (-3.5 and -1.8 dB at 3 kHz), NBFM flat to about
// 400 Hz then 6 dB per octave; NBFM 1 adds a high-pass below 200 Hz.
double am1(double f) { return 1 / sqrt(1 + (f / 2695) * (f / 2695)); }
double am2(double f) { return 1 / sqrt(1 + (f / 4186) * (f / 4186)); }
double fm2(double f) { return 1 / sqrt(1 + (f / 500) * (f / 500)); }
double fm1(double f) {
    // Linear ramp from 0 at 150 Hz to 1 at 400 Hz; 275 Hz gives 0.5.
    double hp = f <= 150 ? 0.0 : (f >= 400 ? 1.0 : (f - 150) / 250);
    return fm2(f) * hp;
}

float deemp_sets[2][2][2][SND_DEEMP_TAPS];  // [nfm][value - 1][rate choice]
std::once_flag deemp_once;
}  // namespace

const float *snd_deemp_coefs(bool nfm, int value, int sample_rate) {
    // The first call builds all eight sets whatever its arguments; concurrent callers wait for it.
    // The tables are not written again, so returned pointers stay valid.
    std::call_once(deemp_once, [] {
        for (int r = 0; r < 2; r++) {
            double fs = r ? 24000 : 12000;
            design_deemp(deemp_sets[0][0][r], fs, am1, 0);
            design_deemp(deemp_sets[0][1][r], fs, am2, 0);
            // Normalised at 400 Hz because fm1 is zero at 0 Hz.
            design_deemp(deemp_sets[1][0][r], fs, fm1, 400);
            design_deemp(deemp_sets[1][1][r], fs, fm2, 0);
        }
    });
    if (value < 1 || value > 2) return nullptr;
    return deemp_sets[nfm][value - 1][sample_rate > 18000 ? 1 : 0];
}

snd_chan_dsp_t::snd_chan_dsp_t(int ch)
    : sam(&sam_state[ch]),
      nb2(&nb2_state[ch]),
      nlms{&anr_state[NR_DENOISE][ch], &anr_state[NR_NOTCH][ch]},
      lms(lms_nr_inst[ch]),
      specnr(&specnr_state[ch]) {
    // Planned here, not in the first block that turns the spectral noise reduction on.
    cfft_prepare(SPECNR_FFT);
}

// The lock covers lookup and creation, not later use of the returned object. An entry is not
// replaced once made, so the reference stays good.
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
    // For edges -2700 and -300 at 12000 Hz, m is 2700 and the upper design frequency 4860, under
    // the cap of 6000.
    d.lpf.DesignLowPass(0, false, 1, 50, (float) m, (float) std::min(1.8 * m, sample_rate / 2.0), (float) sample_rate);
    // The noise reduction works on the demodulated audio: a passband around the carrier
    // (AM, NBFM, SAM, IQ) gives audio from 0 Hz up to its wider edge, a lower sideband the
    // mirror of its edges.
    double a_lo = locut > 0 ? locut : hicut >= 0 ? 0 : -hicut;
    // Edges -2700 and -300 give 300 to 2700; -4000 and 5000 give 0 to 5000.
    double a_hi = locut > 0 ? hicut : hicut >= 0 ? std::max(-locut, hicut) : -locut;
    d.specnr->set_passband((float) a_lo, (float) std::min(a_hi, sample_rate / 2.0));
}

void snd_dsp_window(int ch, int window_func) { snd_dsp(ch).passband.SetupWindowFunction(window_func); }

void snd_dsp_deemp(int ch, bool nfm, int value, int sample_rate) {
    const float *c = snd_deemp_coefs(nfm, value, sample_rate);
    // A value outside 1 to 2 leaves the loaded coefficients as they were.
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
    // The spectral algorithm has no per-type state, so it is configured before the type check.
    // That check keeps other types from indexing nlms and lms.
    if (algo == NR_ALGO_SPECTRAL) d.specnr->configure(params);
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
