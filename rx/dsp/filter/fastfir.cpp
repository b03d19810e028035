/*
 * Filters a stream of complex samples by multiplying overlapping blocks by a stored frequency
 * response. Design checks the band and builds the response H0, SetCicCompensation derives H from
 * it, and Filter gathers input in X and runs ProcessData whenever X is full. ProcessData goes from
 * X to the spectrum S and back into X, calling the channel's hooks on the way. H stays zero, and
 * the output silent, until a first design is accepted.
 */
#include "rx/dsp/filter/fastfir.h"

#include <cmath>
#include <cstring>

#include "rx/dsp/cmplx_vec.h"
#include "rx/dsp/dsp_prims.h"
#include "support/audio_rate.h"
#include "support/fft_rigor.h"
#include "support/log.h"

fastfir_hooks_t fastfir_hooks[N_CHANS_MAX];

CFastFIR::CFastFIR(int audio_rate_hz) {
    fft_planner_thread_safe();
    // Planning may write the arrays, so plan first and clear afterwards. Out of place: FFTW's
    // in-place plans allocate a buffer on every execute, and these run on every block.
    auto c = [](TYPECPX *a) { return (fftwf_complex *) a; };
    plan_impulse = fftwf_plan_dft_1d(FFT_LEN, c(impulse), c(H0), FFTW_FORWARD, fft_plan_rigor());
    plan_fwd = fftwf_plan_dft_1d(FFT_LEN, c(X), c(S), FFTW_FORWARD, fft_plan_rigor() | FFTW_DESTROY_INPUT);
    plan_bwd = fftwf_plan_dft_1d(FFT_LEN, c(S), c(X), FFTW_BACKWARD, fft_plan_rigor() | FFTW_DESTROY_INPUT);
    memset(history, 0, sizeof(history));
    memset(H0, 0, sizeof(H0));
    memset(H, 0, sizeof(H));
    memset(X, 0, sizeof(X));
    memset(S, 0, sizeof(S));
    memset(Xc, 0, sizeof(Xc));
    memset(impulse, 0, sizeof(impulse));

    // Inverse of the CIC decimator's fifth-order sinc droop, eased towards the band edge.
    bool r12k = audio_rate_hz == AUDIO_RATE_NOMINAL;
    double K = r12k ? 45.625 : 41.5667, a = r12k ? -1.9134 : -0.1003;
    for (int i = 0; i < FFT_LEN; i++) {
        // Distance of bin i from zero frequency in cycles per sample, alike for both signs: bins
        // 256 and 768 give 0.25 and a gain of 1.69, bin 512 gives 0.5 and 9.56 - 1.91 = 7.65.
        double c = fabs(fmod(0.5 + (double) i / FFT_LEN, 1.0) - 0.5);
        double v;
        if (c == 0) {
            v = 1 + a * exp(-0.5 * K);
        } else {
            double s = sin(M_PI * c) / (M_PI * c);
            v = 1 / pow(s, 5) + a * exp((c - 0.5) * K);
        }
        cic_curve[i] = (float) v;
        cic_used[i] = (float) v;
    }
    SetupWindowFunction(-1);
}

CFastFIR::~CFastFIR() {
    if (plan_impulse) fftwf_destroy_plan(plan_impulse);
    if (plan_fwd) fftwf_destroy_plan(plan_fwd);
    if (plan_bwd) fftwf_destroy_plan(plan_bwd);
}

void CFastFIR::SetupWindowFunction(int type) {
    if (type >= 0) log_printf("CFastFIR::SetupWindowFunction %d\n", type);
    double a0, a1, a2, a3;
    switch (type) {
        case -1:
        case 0: a0 = 0.3635819, a1 = 0.4891775, a2 = 0.1365995, a3 = 0.0106411; break;
        case 1: a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168; break;
        case 2: a0 = 0.355768, a1 = 0.487396, a2 = 0.144232, a3 = 0.012604; break;
        case 3: a0 = 0.5, a1 = 0.5, a2 = 0, a3 = 0; break;
        case 4: a0 = 0.54, a1 = 0.46, a2 = 0, a3 = 0; break;
        default: return;
    }
    for (int n = 0; n < HALF; n++) {
        double x = 2 * M_PI * n / HALF;
        window[n] = (float) (a0 - a1 * cos(x) + a2 * cos(2 * x) - a3 * cos(3 * x));
    }
    // The 513 taps span one full period, ends included, so the window is symmetric about tap 256,
    // where it peaks. The response in force stays until Design accepts a changed edge, shift or
    // rate.
    window[HALF] = window[0];
}

bool CFastFIR::Design(int id_, float lo_, float hi_, float shift_, float rate_) {
    // Taken over even when the band is unchanged or refused, since the hooks are told this id.
    id = id_;
    if (lo_ == lo && hi_ == hi && shift_ == shift && rate_ == rate) return true;
    if (!std::isfinite(lo_) || !std::isfinite(hi_) || !std::isfinite(shift_) || !std::isfinite(rate_) || rate_ <= 0)
        return false;
    float f1 = lo_ + shift_, f2 = hi_ + shift_, nyq = rate_ / 2;
    if (f1 >= f2 || f1 >= nyq || f1 <= -nyq || f2 >= nyq) return false;
    // Stored only once the band has passed, so a refused call leaves the old design whole;
    // SetupParameters needs the new rate.
    lo = lo_, hi = hi_, shift = shift_, rate = rate_;
    SetupParameters(f1, f2);
    return true;
}

void CFastFIR::SetupParameters(float f1, float f2) {
    // A low-pass of width B is turned up to the band's centre by w0. For 300 to 2700 Hz at 12000
    // samples/s, B is 0.2 and w0 is pi / 4.
    double B = (double) (f2 - f1) / rate;
    double w0 = M_PI * (double) (f1 + f2) / rate;
    memset(impulse, 0, sizeof(impulse));
    // A narrow passband's windowed sinc sums to well below 1: scaled to unity gain at its
    // centre, so a carrier there keeps its level (and the S-meter its reading).
    double sum = 0;
    for (int i = 0; i < NTAPS; i++) {
        int m = i - 256;
        sum += m == 0 ? B : window[i] * sin(M_PI * B * m) / (M_PI * m);
    }
    double norm = sum > 0 ? 1 / sum : 1;
    for (int i = 0; i < NTAPS; i++) {
        int m = i - 256;
        double h = m == 0 ? B : window[i] * sin(M_PI * B * m) / (M_PI * m);
        h *= norm / FFT_LEN;  // the unnormalised backward transform then gives unit gain
        impulse[i].re = (float) (h * cos(w0 * m));
        impulse[i].im = (float) (h * sin(w0 * m));
    }
    fftwf_execute(plan_impulse);
    // H still belongs to the previous H0 until this rebuilds it.
    SetCicCompensation(cic_comp);
}

void CFastFIR::SetCicCompensation(bool on) {
    cic_comp = on;
    if (on) {
        cmplx_scale(FFT_LEN, cic_curve, H0, H);
        memcpy(cic_used, cic_curve, sizeof(cic_used));
    } else {
        memcpy(H, H0, sizeof(H));
        for (float &c : cic_used) c = 1.0f;
    }
}

int CFastFIR::Filter(int rx_chan, int n, const TYPECPX *in, TYPECPX *out) {
    int produced = 0;
    while (n > 0) {
        int take = FFT_LEN - fill;
        if (take > n) take = n;
        memcpy(&X[fill], in, take * sizeof(TYPECPX));
        // Kept apart because the backward transform overwrites X, and the next block must start
        // with these unfiltered samples.
        memcpy(&history[fill - HALF], in, take * sizeof(TYPECPX));
        fill += take;
        in += take;
        n -= take;
        if (fill < FFT_LEN) break;
        ProcessData(rx_chan);
        if (out) {
            // With 513 taps the first 512 results are spoilt by circular wrap-around; only the
            // second half is valid. A call can write more than n samples: with fill at 700, 324
            // inputs release 512 outputs, so out needs that room and must not cover input still
            // unread.
            memcpy(out, &X[HALF], HALF * sizeof(TYPECPX));
            out += HALF;
        }
        produced += HALF;
        memcpy(X, history, sizeof(history));
        fill = HALF;
    }
    return produced;
}

void CFastFIR::ProcessData(int rx_chan) {
    fftwf_execute(plan_fwd);  // X (time) -> S (spectrum); X is rewritten by the backward transform
    fastfir_hooks_t *hk = (rx_chan >= 0 && rx_chan < N_CHANS_MAX) ? &fastfir_hooks[rx_chan] : nullptr;
    uint32_t flags = hk ? hk->fft_flags.load(std::memory_order_relaxed) : 0;
    // Loaded once into a local, so the pointer tested is the one called even if another task swaps
    // it meanwhile.
    fastfir_hook_t fft = hk ? hk->fft_func.load(std::memory_order_relaxed) : nullptr;
    if (fft && (flags & FASTFIR_HOOK_BEFORE)) {
        // The hook sees a copy with the droop already corrected, so a changed copy is multiplied
        // by H0 rather than H, which would correct it twice. If the hook returns 0 the copy is
        // dropped and the untouched S is used.
        cmplx_scale(FFT_LEN, cic_used, S, Xc);
        if (fft(rx_chan, id, 1, 2, FFT_LEN, Xc))
            cmplx_mul(FFT_LEN, H0, Xc, S);
        else
            cmplx_mul(FFT_LEN, H, S, S);
    } else {
        cmplx_mul(FFT_LEN, H, S, S);
    }
    // The return value is not needed: the hook works on S itself, so its changes reach both the
    // spectrum hook and the output.
    if (fft && (flags & FASTFIR_HOOK_AFTER)) fft(rx_chan, id, 2, 2, FFT_LEN, S);
    if (hk) {
        fastfir_hook_t spec = hk->spectrum_func.load(std::memory_order_relaxed);
        if (spec && id == hk->sam_second_pass.load(std::memory_order_relaxed)) spec(rx_chan, id, 2, 2, FFT_LEN, S);
    }
    fftwf_execute(plan_bwd);
}
