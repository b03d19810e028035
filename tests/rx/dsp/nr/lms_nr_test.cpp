// LMS noise reduction and automatic notch, both algorithms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/nr/lms_nr.h"
#include "tests/rx/dsp/audio_measure.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {

std::vector<int16_t> tone_noise(int n, double amp, double sigma, double hz = 1000) {
    dspref::Lcg g(29);
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (int16_t) std::lround(amp * sin(2 * M_PI * hz * i / 12000.0) + sigma * g.gauss());
    return v;
}

// Mean power over [from, to), which must not be empty. The tiny term keeps the logarithm finite
// for an all-zero stretch.
double power_db(const std::vector<int16_t> &a, size_t from, size_t to) {
    double p = 0;
    for (size_t i = from; i < to; i++) p += (double) a[i] * a[i];
    return 10 * log10(p / (to - from) + 1e-30);
}

// Works on a copy, so the input stays available for comparison. A tail shorter than 512 would pass
// through unprocessed; the callers use whole multiples of 512.
template <typename F>
std::vector<int16_t> blocks(const std::vector<int16_t> &in, F f) {
    std::vector<int16_t> out = in;
    for (size_t i = 0; i + 512 <= out.size(); i += 512) f(&out[i]);  // in place, as the audio task runs it
    return out;
}

}  // namespace

TEST(RxDspLmsNr, LeakyInitTable) {
    // One state serves all rows, and the refusal checks at the end rely on what the last row
    // leaves: NR_DENOISE with delay 16.
    lms_nr_t nr{};
    struct {
        int type;
        float p0, p1, p2;
        int delay;
        float beta, decay;
    } rows[] = {
        {NR_NOTCH, 500, 0, 0, 300, 0.125f, 0.99915f},  {NR_NOTCH, 0, 0.2f, 0.9f, 48, 0.2f, 0.9f},
        {NR_NOTCH, -3, -1, -1, 48, 0.125f, 0.99915f},  {NR_DENOISE, 0, 0, 0, 1, 0.0058f, 0.98f},
        {NR_DENOISE, 16.7f, 0.05f, 0.98f, 16, 0.05f, 0.98f},
    };
    for (auto &r : rows) {
        // The parameters are delay, beta and decay. Zero or less selects the default of the type,
        // a notch delay of 500 is held to 300, and 16.7 is cut to 16.
        float p[3] = {r.p0, r.p1, r.p2};
        EXPECT_EQ(lms_nr_init(&nr, r.type, p), 0);
        EXPECT_EQ(nr.delay, r.delay) << r.p0;
        EXPECT_FLOAT_EQ(nr.beta, r.beta);
        EXPECT_FLOAT_EQ(nr.decay, r.decay);
    }
    float p[3] = {10, 0.1f, 0.9f};
    // A type that is neither notch nor denoiser is refused even with good parameters.
    EXPECT_EQ(lms_nr_init(&nr, 2, p), -1);
    float q[3] = {NAN, 0.1f, 0.9f};
    EXPECT_EQ(lms_nr_init(&nr, NR_NOTCH, q), -1);
    EXPECT_EQ(nr.type, NR_DENOISE);  // untouched
    EXPECT_EQ(nr.delay, 16);
}

TEST(RxDspLmsNr, NotchRemovesSteadyToneBothAlgorithms) {
    // The normalised LMS's listener defaults adapt slowly (two_mu 8e-5): 12 s, measured over the last 2.
    auto in = tone_noise(512 * 282, 8000, 20);
    // Block 235 starts at 120320 samples, about 10 s in, which leaves the last 47 blocks for the
    // measurement.
    const size_t from = 512 * 235, to = 512 * 282;
    // Leaky LMS with the notch defaults.
    static lms_nr_t nr;
    float p[3] = {48, 0.125f, 0.99915f};
    ASSERT_EQ(lms_nr_init(&nr, NR_NOTCH, p), 0);
    auto o2 = blocks(in, [&](int16_t *b) { lms_nr_process(&nr, 512, b, b); });
    // Total power stands for the tone here: its power is 8000^2 / 2 against 20^2 for the noise,
    // about 49 dB more, so a 20 dB drop can only come from the tone.
    double r2 = power_db(o2, from, to) - power_db(in, from, to);
    // Normalised LMS with the listener defaults: 64 taps, delay 16, gain 10, leak 7.
    float q[4] = {64, 16, (float) (0.08192 / pow(2, 20 - 10)), (float) (8192 / pow(2, 23 - 7))};
    // The last two values come to 0.08192 / 1024 = 8e-5 and 8192 / 65536 = 0.125.
    ASSERT_TRUE(anr_init(1, NR_NOTCH, q));
    auto o1 = blocks(in, [&](int16_t *b) { anr_process(1, NR_NOTCH, 512, b, b); });
    double r1 = power_db(o1, from, to) - power_db(in, from, to);
    printf("notch: tone lowered by %.1f dB (leaky LMS), %.1f dB (normalised LMS)\n", -r2, -r1);
    EXPECT_LT(r2, -20);
    EXPECT_LT(r1, -20);
}

TEST(RxDspLmsNr, DenoiserRaisesSnrWithoutMovingTone) {
    // Tone power is 4.5e6 and noise power 2.25e6, so the input has only about 3 dB of SNR over the
    // whole band.
    auto in = tone_noise(512 * 141, 3000, 1500, 800);
    static lms_nr_t nr;
    float p[3] = {1, 0.05f, 0.98f};  // the listener defaults of the leaky denoiser
    ASSERT_EQ(lms_nr_init(&nr, NR_DENOISE, p), 0);
    auto o2 = blocks(in, [&](int16_t *b) { lms_nr_process(&nr, 512, b, b); });
    float q[4] = {64, 16, (float) (0.08192 / pow(2, 20 - 10)), (float) (8192 / pow(2, 23 - 7))};
    ASSERT_TRUE(anr_init(2, NR_DENOISE, q));
    auto o1 = blocks(in, [&](int16_t *b) { anr_process(2, NR_DENOISE, 512, b, b); });
    // Only the last 16384 samples of about 6 s are measured, after the filters have had time to
    // adapt.
    const size_t from = in.size() - 16384;
    auto a = audiomeas::measure(in, from, 16384, 12000, 800, 100, 5900);
    auto b2 = audiomeas::measure(o2, from, 16384, 12000, 800, 100, 5900);
    auto b1 = audiomeas::measure(o1, from, 16384, 12000, 800, 100, 5900);
    printf("denoiser: SNR %.1f dB in, %.1f dB leaky LMS, %.1f dB normalised LMS\n", a.snr(), b2.snr(), b1.snr());
    EXPECT_GT(b2.snr() - a.snr(), 6);
    EXPECT_GT(b1.snr() - a.snr(), 6);
    // A better SNR alone would not show a shifted tone, so the peak must also stay within 3 Hz.
    EXPECT_NEAR(b2.peak_hz, 800, 3);
    EXPECT_NEAR(b1.peak_hz, 800, 3);
}

TEST(RxDspLmsNr, NormalisedZeroTapsAndRefusals) {
    float q[4] = {0, 16, 1e-4f, 0.1f};
    ASSERT_TRUE(anr_init(5, NR_DENOISE, q));
    // State is kept per algorithm and channel, so both can be set up on channel 5 without
    // disturbing each other.
    ASSERT_TRUE(anr_init(5, NR_NOTCH, q));
    std::vector<int16_t> in(512);
    for (int i = 0; i < 512; i++) in[i] = (int16_t) (i * 37 - 9000);
    std::vector<int16_t> d(512), n(512);
    anr_process(5, NR_DENOISE, 512, in.data(), d.data());
    anr_process(5, NR_NOTCH, 512, in.data(), n.data());
    // Without taps the prediction is zero. The denoiser outputs the prediction, hence silence; the
    // notch outputs the input minus the prediction, hence the input unchanged.
    for (int i = 0; i < 512; i++) {
        EXPECT_EQ(d[i], 0);
        EXPECT_EQ(n[i], in[i]);
    }
    float bad[][4] = {{513, 16, 1e-4f, 0.1f}, {-1, 16, 1e-4f, 0.1f}, {64, 16, NAN, 0.1f}};
    for (auto &b : bad) EXPECT_FALSE(anr_init(5, NR_NOTCH, b));
    // Still the zero taps set at the start: a refused call leaves the running state alone.
    EXPECT_EQ(anr_state[NR_NOTCH][5].n_taps, 0);
    // Silence: finite, zero.
    float r[4] = {64, 16, 1e-4f, 0.1f};
    ASSERT_TRUE(anr_init(6, NR_DENOISE, r));
    std::vector<int16_t> z(512, 0);
    // The step is normalised by the signal energy, which is zero here; the output must stay zero
    // all the same, also in place.
    anr_process(6, NR_DENOISE, 512, z.data(), z.data());
    for (int16_t v : z) ASSERT_EQ(v, 0);
}
