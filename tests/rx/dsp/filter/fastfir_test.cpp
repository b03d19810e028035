// Passband filter: response, equality with direct convolution, windows, refused designs, hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "rx/dsp/filter/fastfir.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {

using cvec = std::vector<TYPECPX>;

// The impulse response actually applied: an impulse through the filter (513 taps, centre at 256).
std::vector<double> taps_of(CFastFIR &f) {
    cvec in(1024, TYPECPX{0, 0}), out(1024);
    in[0].re = 1;
    EXPECT_EQ(f.Filter(0, 1024, in.data(), out.data()), 1024);
    std::vector<double> h(2 * 513);
    for (int i = 0; i < 513; i++) h[2 * i] = out[i].re, h[2 * i + 1] = out[i].im;
    return h;
}

// Steady-state gain (dB) of a complex tone at f Hz through the filter.
double tone_gain_db(CFastFIR &f, double hz, double rate = 12000) {
    cvec in(4096), out(4096);
    for (int i = 0; i < 4096; i++) in[i] = {(float) cos(2 * M_PI * hz * i / rate), (float) sin(2 * M_PI * hz * i / rate)};
    f.Filter(0, 4096, in.data(), out.data());
    double p = 0;
    for (int i = 2048; i < 4096; i++) p += out[i].re * out[i].re + out[i].im * out[i].im;
    return 10 * log10(p / 2048);
}

std::unique_ptr<CFastFIR> ssb_filter(bool cic) {
    auto f = std::make_unique<CFastFIR>();
    f->SetCicCompensation(cic);
    EXPECT_TRUE(f->Design(0, 300, 2700, 0, 12000));
    return f;
}

}  // namespace

TEST(RxDspFastFir, PassbandEdgesAndStopBand) {
    auto f = ssb_filter(false);
    EXPECT_NEAR(tone_gain_db(*f, 1500), 0, 0.01);
    EXPECT_NEAR(tone_gain_db(*f, 300), -6.02, 0.05);
    EXPECT_NEAR(tone_gain_db(*f, 2700), -6.02, 0.05);

    // Stop band on a fine grid from numpy's response of the measured taps: beyond 400 Hz from the
    // edges, including the whole negative side (the other sideband).
    auto fresh = ssb_filter(false);
    auto h = taps_of(*fresh);
    std::vector<double> grid;
    for (double hz = -5990; hz < 6000; hz += 5)
        if (hz < -100 || hz > 3100) grid.push_back(hz);
    dspref::Ref ref;
    ref.put("h", h);
    ref.put("f", grid);
    ASSERT_TRUE(ref.run("response", "12000"));
    auto db = ref.get();
    ASSERT_EQ(db.size(), grid.size());
    double worst = -400;
    for (double v : db) worst = std::max(worst, v);
    RecordProperty("stopband_db", std::to_string(worst));
    printf("stop-band depth beyond 400 Hz from the edges: %.1f dB\n", worst);
    EXPECT_LT(worst, -90);
}

TEST(RxDspFastFir, CicCompensationFollowsCurve) {
    auto plain = ssb_filter(false), comp = ssb_filter(true);
    for (double hz : {500.0, 1500.0, 2400.0}) {
        // Bin of the 1024-point grid: fraction of the rate, as the curve is defined.
        double c = hz / 12000, s = sin(M_PI * c) / (M_PI * c);
        double curve = 1 / pow(s, 5) + -1.9134 * exp((c - 0.5) * 45.625);
        EXPECT_NEAR(tone_gain_db(*comp, hz) - tone_gain_db(*plain, hz), 20 * log10(curve), 0.02) << hz;
    }
}

TEST(RxDspFastFir, OutputEqualsDirectConvolution) {
    auto f = ssb_filter(false);
    dspref::Ref ref;
    ref.put("win", std::vector<float>(f->window, f->window + 513));
    ASSERT_TRUE(ref.run("bandpass_taps", "300 2700 12000 file"));
    auto h = ref.get();
    ASSERT_EQ(h.size(), 2u * 513);
    dspref::Lcg g(11);
    const int n = 512 * 6;
    cvec x(n), y(n);
    for (auto &v : x) v = {g.next() * 1000, g.next() * 1000};
    // Uneven pieces: outputs come only per 512 collected.
    int got = 0, pos = 0;
    for (int piece : {100, 412, 700, 324, 512, 1024}) {
        got += f->Filter(0, piece, &x[pos], &y[got]);
        pos += piece;
    }
    ASSERT_EQ(got, n);
    std::vector<float> xf(2 * n);
    memcpy(xf.data(), x.data(), sizeof(float) * 2 * n);
    ref.put("x", xf);
    ref.put("h", h);
    ASSERT_TRUE(ref.run("convolve"));
    auto want = ref.get();
    double err = 0, pw = 0;
    for (int i = 0; i < n; i++) {
        err += pow(y[i].re - want[2 * i], 2) + pow(y[i].im - want[2 * i + 1], 2);
        pw += pow(want[2 * i], 2) + pow(want[2 * i + 1], 2);
    }
    EXPECT_LT(10 * log10(err / pw), -100);
}

TEST(RxDspFastFir, WindowsEqualScipy) {
    CFastFIR f;
    for (int t : {-1, 0, 1, 2, 3, 4}) {
        f.SetupWindowFunction(t);
        dspref::Ref ref;
        ASSERT_TRUE(ref.run("window", std::to_string(t)));
        auto w = ref.get();
        ASSERT_EQ(w.size(), 513u);
        for (int i = 0; i < 513; i++) EXPECT_NEAR(f.window[i], w[i], 2e-7) << t << " " << i;
    }
    float before[513];
    memcpy(before, f.window, sizeof(before));
    f.SetupWindowFunction(5);
    EXPECT_EQ(memcmp(before, f.window, sizeof(before)), 0);
}

TEST(RxDspFastFir, RefusedAndRepeatedDesignsKeepResponse) {
    auto f = ssb_filter(true);
    std::vector<TYPECPX> H(f->H, f->H + 1024);
    auto same = [&] { return memcmp(H.data(), f->H, sizeof(f->H)) == 0; };
    struct {
        float lo, hi, shift, rate;
    } bad[] = {
        {300, 6000, 0, 12000},     // upper edge at half the rate
        {2700, 300, 0, 12000},     // empty band
        {-6000, 300, 0, 12000},    // lower edge at minus half the rate
        {6000, 6500, 0, 12000},    // lower edge at half the rate
        {NAN, 2700, 0, 12000},     // not a number
        {300, INFINITY, 0, 12000}, // not finite
        {300, 2700, NAN, 12000},   // not a number
        {300, 2700, 0, 0},         // no rate
        {300, 2700, 0, -12000},    // negative rate
    };
    for (auto &b : bad) {
        EXPECT_FALSE(f->Design(0, b.lo, b.hi, b.shift, b.rate)) << b.lo << " " << b.hi;
        EXPECT_TRUE(same());
        EXPECT_EQ(f->lo, 300);
        EXPECT_EQ(f->hi, 2700);
    }
    // A new window alone does not redesign, nor does the same passband again.
    f->SetupWindowFunction(3);
    EXPECT_TRUE(f->Design(0, 300, 2700, 0, 12000));
    EXPECT_TRUE(same());
    EXPECT_TRUE(f->Design(0, 300, 2800, 0, 12000));
    EXPECT_FALSE(same());
    // The shift moves the band.
    EXPECT_TRUE(f->Design(0, -1200, 1200, 1500, 12000));
    f->SetCicCompensation(false);
    EXPECT_NEAR(tone_gain_db(*f, 1500), 0, 0.01);
    EXPECT_NEAR(tone_gain_db(*f, 300), -6.02, 0.05);
}

TEST(RxDspFastFir, BlocksOf512) {
    CFastFIR f;
    f.Design(0, 300, 2700, 0, 12000);
    cvec in(512, TYPECPX{1, 0}), out(512);
    EXPECT_EQ(f.Filter(0, 511, in.data(), out.data()), 0);
    EXPECT_EQ(f.fill, 1023);
    EXPECT_EQ(f.Filter(0, 1, in.data(), out.data()), 512);
    EXPECT_EQ(f.fill, 512);
    EXPECT_EQ(f.Filter(0, 512, in.data(), nullptr), 512);  // output discarded
}

namespace {
int calls_before, calls_after, calls_spec, last_flags;
int zero_hook(int, int, int flags, int, int n, TYPECPX *s) {
    if (flags == 1) {
        calls_before++;
        memset(s, 0, n * sizeof(TYPECPX));
        return 1;
    }
    calls_after++;
    return 0;
}
int spec_hook(int, int, int flags, int, int, TYPECPX *) {
    calls_spec++;
    last_flags = flags;
    return 0;
}
}  // namespace

TEST(RxDspFastFir, HooksSeeAndChangeSpectra) {
    const int ch = 5;
    CFastFIR f, second;
    f.Design(0, 300, 2700, 0, 12000);
    second.Design(1, 300, 2700, 0, 12000);
    cvec in(512, TYPECPX{100, 0}), out(512);
    fastfir_hooks[ch].fft_func = zero_hook;
    fastfir_hooks[ch].fft_flags = FASTFIR_HOOK_BEFORE | FASTFIR_HOOK_AFTER;
    fastfir_hooks[ch].spectrum_func = spec_hook;
    fastfir_hooks[ch].sam_second_pass = 0;
    calls_before = calls_after = calls_spec = 0;
    f.Filter(ch, 512, in.data(), out.data());
    EXPECT_EQ(calls_before, 1);
    EXPECT_EQ(calls_after, 1);
    EXPECT_EQ(calls_spec, 1);
    EXPECT_EQ(last_flags, 2);
    for (auto &v : out) EXPECT_EQ(v.re, 0);  // the hook's zeroed spectrum was filtered
    second.Filter(ch, 512, in.data(), out.data());
    EXPECT_EQ(calls_spec, 1);  // the spectrum hook follows instance 0 only
    fastfir_hooks[ch].sam_second_pass = 1;
    second.Filter(ch, 512, in.data(), out.data());
    EXPECT_EQ(calls_spec, 2);
    fastfir_hooks[ch].fft_func = nullptr;
    fastfir_hooks[ch].spectrum_func = nullptr;
    fastfir_hooks[ch].fft_flags = 0;
    fastfir_hooks[ch].sam_second_pass = 0;
}

TEST(RxDspFastFir, SilenceStaysFiniteAndZero) {
    auto f = ssb_filter(true);
    cvec in(512, TYPECPX{0, 0}), out(512);
    f->Filter(0, 512, in.data(), out.data());
    for (auto &v : out) {
        EXPECT_EQ(v.re, 0);
        EXPECT_EQ(v.im, 0);
    }
}

TEST(RxDspFastFir, CompensationCurvePerRate) {
    for (int rate : {12000, 20250}) {
        auto f = std::make_unique<CFastFIR>(rate);
        double K = rate == 12000 ? 45.625 : 41.5667, a = rate == 12000 ? -1.9134 : -0.1003;
        EXPECT_NEAR(f->cic_curve[0], 1 + a * exp(-0.5 * K), 1e-6);
        for (int i : {1, 100, 511, 512, 700, 1023}) {
            double c = fabs(fmod(0.5 + i / 1024.0, 1.0) - 0.5), s = sin(M_PI * c) / (M_PI * c);
            EXPECT_NEAR(f->cic_curve[i], 1 / pow(s, 5) + a * exp((c - 0.5) * K), 1e-4 * f->cic_curve[i]) << rate << " " << i;
        }
        EXPECT_EQ(f->cic_curve[1], f->cic_curve[1023]);  // symmetric in frequency
    }
}

// However narrow, a passband passes a tone at its centre at unit gain (a CW carrier keeps its
// level and the S-meter its reading).
TEST(RxDspFastFir, UnityGainAtCentreOfNarrowPassbands) {
    struct {
        float lo, hi;
    } rows[] = {{470, 530}, {485, 515}, {-50, 50}, {-25, 25}, {300, 2700}, {-5000, 5000}, {-2700, -300}};
    for (auto &r : rows) {
        auto f = std::make_unique<CFastFIR>();
        f->SetCicCompensation(false);
        ASSERT_TRUE(f->Design(0, r.lo, r.hi, 0, 12000));
        EXPECT_NEAR(tone_gain_db(*f, (r.lo + r.hi) / 2), 0, 0.02) << r.lo << ".." << r.hi;
    }
}
