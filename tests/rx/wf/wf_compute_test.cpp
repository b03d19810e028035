// Waterfall line: pixels against a numpy power spectrum of the same samples, header and
// sizes, compression, masking and the automatic range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rx/conn.h"
#include "rx/snd/snd.h"
#include "rx/stream_env.h"
#include "rx/wf/wf.h"
#include "tests/test_util.h"

namespace {

// Passed to the geometry and gain calls as an argument, so the expected numbers do not depend on
// the server's global bandwidth.
const double kBandwidth = 30e6;  // half the nominal ADC clock

// The tests run the line's stages by hand on channel 3: setup() fixes geometry and gains, fill()
// writes raw samples, wf_window_input makes the FFT input from them, and wf_compute turns that
// into the bytes of out.buf. The noise stage, where a test needs it, goes between windowing and
// computing. The second is an argument of the later stages, so once-a-second behaviour is tested
// without waiting.
struct RxWfCompute : testing::Test {
    int ch = 3;
    wf_t *w = &wf_inst.wf[3];
    int saved_zoom_max = wf_zoom_max, saved_wf_chans = wf_chans;
    void SetUp() override {
        wf_tables_init();
        // Besides the settings this clears the compression flag, the blanker parameters and the
        // automatic range's counter, which the tests assume to be zero.
        memset((void *) w, 0, sizeof *w);
        w->rx_chan = ch;
        wf_zoom_max = WF_ZOOM_MAX;
        wf_chans = 8;
    }
    void TearDown() override {
        wf_zoom_max = saved_zoom_max;
        wf_chans = saved_wf_chans;
    }
    void setup(int zoom, int window, int interp, bool cic = false, double adc_clock = 2 * kBandwidth) {
        // The fields go first because the two calls below get them only through w.
        w->zoom = zoom;
        w->window_func = window;
        w->interp = interp;
        w->cic_comp = cic;
        wf_geometry(w, adc_clock, kBandwidth, false, true);
        wf_pixel_gains(w, kBandwidth, {nullptr, 0}, false);
    }
    // A carrier at bin `bin` (amplitude a of full scale) plus Gaussian noise.
    void fill(double bin, double a, double noise, unsigned seed = 1) {
        // The generator is seeded anew on each call, so equal arguments give identical samples.
        // The blanker test relies on this when it compares two floors for equality.
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0, noise * 32767);
        for (int n = 0; n < WF_NSAMPS; n++) {
            double ph = 2 * M_PI * bin * n / WF_NSAMPS;
            double i = a * 32767 * cos(ph) + g(rng), q = a * 32767 * sin(ph) + g(rng);
            // Clamped before the cast, because a carrier plus noise beyond 16 bits would otherwise
            // wrap to the opposite sign.
            wf_inst.samps[ch][n][0] = (s2_t) std::lround(std::clamp(i, -32768.0, 32767.0));
            wf_inst.samps[ch][n][1] = (s2_t) std::lround(std::clamp(q, -32768.0, 32767.0));
        }
    }
    std::vector<int> line() {
        wf_window_input(ch);
        wf_compute(ch, 100, false);
        int off = w->out_len == WF_WIDTH ? 0 : WF_ADPCM_PRE;
        return std::vector<int>(w->out.buf + off, w->out.buf + off + WF_WIDTH);
    }
};

// The numpy side: window, FFT, powers, bins to pixels, merge, gain, dB, byte.
const char *kNumpyLine = R"PY(
import sys, numpy as np
f, zoom, win, interp, cic, pw = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
s = np.fromfile(f, dtype='<i2').astype(np.float64).reshape(-1, 2)
x = s[:, 0] + 1j * s[:, 1]
N = 8192
n = np.arange(N); a = 2 * np.pi * n / (N - 1)
w = [0.5 * (1 - np.cos(a)), 0.54 - 0.46 * np.cos(a),
     0.35875 - 0.48829 * np.cos(a) + 0.14128 * np.cos(2 * a) - 0.01168 * np.cos(3 * a), np.ones(N)][win] / 65536
X = np.fft.fft(x * w)
used = 4096 if zoom == 0 else 2048
if zoom >= 2 and cic:
    fr = np.fmod(0.5 + n / N, 1.0); d = np.abs(fr - 0.5)
    sc = np.where(d == 0, 1.0, np.sin(np.pi * d) / np.where(d == 0, 1, np.pi * d))
    X = X * 0.5 * (1 + sc ** -5 - 1.3137 * np.exp(44.8742 * (d - 0.5)))
p = np.abs(X[:used]) ** 2
p[:4 if (zoom == 0 and win == 2) else 2] = 0
pix = (np.arange(used) * pw) // used
P = np.zeros(1024); c = np.zeros(1024)
if interp == 3:
    for i in range(min(pw, 1024)):
        P[i] = p[int(np.floor(i * used / pw + 0.5))]; c[i] = 1
else:
    for k in range(used):
        q = pix[k]
        if q >= 1024: break
        if c[q] == 0: P[q] = p[k]; c[q] = 1; continue
        if interp == 0: P[q] = max(P[q], p[k])
        elif interp == 1: P[q] = min(P[q], p[k])
        elif interp == 2: P[q] = p[k]
        else: P[q] += p[k]; c[q] += 1
F = used / 2 if zoom == 0 else used
g = np.where(np.arange(1024) < min(pw, 1024), 5 / F ** 2, 0.0)
if zoom >= 2:  # the decimators' growth, 2^(zoom-1) over the mean power of their droop
    fr = np.fmod(0.5 + n / N, 1.0); d = np.abs(fr - 0.5)
    sc = np.where(d == 0, 1.0, np.sin(np.pi * d) / np.where(d == 0, 1, np.pi * d))
    droop = 0.5 * (1 + sc ** -5 - 1.3137 * np.exp(44.8742 * (d - 0.5)))
    g = g * np.mean(droop ** -2.0) / 2 ** (zoom - 1)
if interp == 4: g = g / np.maximum(c, 1)
dB = (-0.8 if zoom == 0 else -0.08) + 10 * np.log10(1e-30 + P * g)
dB = np.clip(dB, -200, 0)
print(' '.join(str((256 + int(np.trunc(v - 1))) & 255) for v in dB))
)PY";

// Computes the expected line from the samples still held in wf_inst.samps, so it may run after
// line() but before the next fill(). pw is the plot width found by wf_geometry; it is handed over
// so that both sides spread the bins over the same number of pixels.
std::vector<int> numpy_line(int ch, int zoom, int win, int interp, bool cic, int pw) {
    testutil::TempRoot root(false);
    std::string samples = root.path("/s.bin"), py = root.path("/l.py");
    FILE *f = fopen(samples.c_str(), "wb");
    fwrite(wf_inst.samps[ch], sizeof(wf_inst.samps[ch]), 1, f);
    fclose(f);
    root.write("/l.py", kNumpyLine);
    int rc = 0;
    std::string out = testutil::run("/usr/bin/python3 " + py + " " + samples + " " + std::to_string(zoom) + " " +
                                        std::to_string(win) + " " + std::to_string(interp) + " " +
                                        std::to_string(cic) + " " + std::to_string(pw) + " 2>&1",
                                    &rc);
    EXPECT_EQ(rc, 0) << out;
    std::vector<int> v;
    for (char *p = out.data(); *p;) {
        char *e;
        long x = strtol(p, &e, 10);
        // strtol consumed nothing: the end of the numbers, or an error text from Python. The
        // vector then comes out short and the caller's size check fails.
        if (e == p) break;
        v.push_back((int) x);
        p = e;
    }
    return v;
}

// One combination to compare with numpy. adc_scale multiplies the nominal clock of twice the
// bandwidth, so a value other than 1 makes the plot width differ from the line's width.
struct LineCase {
    int zoom, window, interp;
    bool cic;
    double adc_scale;
};

TEST_F(RxWfCompute, PixelsMatchNumpyPowerSpectrum) {
    const LineCase cases[] = {
        {0, WINDOW_HANNING, WF_MAX, false, 1.0},       {3, WINDOW_BLACKMAN_HARRIS, WF_CMA, false, 1.0},
        {5, WINDOW_HAMMING, WF_DROP, false, 1.0},      {2, WINDOW_NONE, WF_MIN, true, 1.0},
        {1, WINDOW_HANNING, WF_LAST, false, 1.0},      {0, WINDOW_BLACKMAN_HARRIS, WF_CMA, false, 1.0},
        {4, WINDOW_HANNING, WF_MAX, false, 1.0003},    // real clock above nominal: plot width 1024+
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "zoom " << c.zoom << " window " << c.window << " interp " << c.interp);
        setup(c.zoom, c.window, c.interp, c.cic, 2 * kBandwidth * c.adc_scale);
        // A carrier between two bins leaks into its neighbours, so the window's shape shows in the
        // pixels. Its peak lands in pixel 129 at zoom 0, where 4096 bins are used, and in pixel
        // 258 at the other zooms, where 2048 are.
        fill(517.3, 0.3, 0.01, 7 + c.zoom);
        std::vector<int> got = line();
        std::vector<int> want = numpy_line(ch, c.zoom, c.window, c.interp, c.cic, w->plot_width);
        ASSERT_EQ(want.size(), (size_t) WF_WIDTH);
        int exact = 0;
        for (int i = 0; i < WF_WIDTH; i++) {
            // dB values are truncated to whole bytes, so a tiny rounding difference next to a
            // whole number moves a pixel by one. The count below keeps this rare: at least 1013 of
            // the 1024 pixels must match exactly.
            EXPECT_LE(std::abs(got[i] - want[i]), 1) << "pixel " << i;
            exact += got[i] == want[i];
        }
        EXPECT_GE(exact, WF_WIDTH * 99 / 100);
        EXPECT_EQ(w->out_len, WF_WIDTH);
    }
}

TEST_F(RxWfCompute, CarrierAtItsPixelAndHeader) {
    setup(0, WINDOW_HANNING, WF_MAX);
    w->start = 0;
    // Four different bytes, so that a swapped byte order in the header would show.
    w->snd_seq = 0xdeadbeef;
    fill(2000, 0.5, 0.0005);  // bin 2000 of 4096 used -> pixel 500
    std::vector<int> px = line();
    int peak = (int) (std::max_element(px.begin(), px.end()) - px.begin());
    EXPECT_EQ(peak, 500);
    // A full-scale-ish carrier sits near the top; the noise far below.
    EXPECT_GT(px[500], 200);
    EXPECT_LT(px[100], px[500] - 60);
    EXPECT_EQ(std::string(w->out.id, 4), "W/F ");
    const u1_t *raw = reinterpret_cast<const u1_t *>(&w->out);
    // The sequence number is at offset 12, low byte first. The top byte is widened to u32 before
    // the shift, since 0xde << 24 does not fit an int.
    EXPECT_EQ(raw[12] | raw[13] << 8 | raw[14] << 16 | (u32) raw[15] << 24, 0xdeadbeefu);
    EXPECT_EQ(w->out.zoom, 0u);
}

TEST_F(RxWfCompute, DisplayByteTable) {
    // The byte is 256 + trunc(dB - 1) after limiting dB to -200..0. So -1.5 gives 256 - 2 = 254,
    // and -200 gives 55, the lowest byte a pixel can have. NaN ends there too.
    const std::pair<float, int> cases[] = {{0, 255},    {-0.5f, 255}, {-1, 254},  {-1.5f, 254}, {-100, 155},
                                           {-200, 55},  {-300, 55},   {5, 255},   {NAN, 55},    {-INFINITY, 55}};
    for (auto [dB, b] : cases) EXPECT_EQ(wf_dB_byte(dB), b) << dB;
    int saved = wf_cal;
    wf_cal = -13;
    // The way back is byte - 255 + wf_cal with the byte held to 0..255, so -5 counts as 0 and
    // gives -255 - 13 = -268.
    EXPECT_EQ(wf_byte_to_dB(255), -13);
    EXPECT_EQ(wf_byte_to_dB(300), -13);
    EXPECT_EQ(wf_byte_to_dB(-5), -268);
    wf_cal = saved;
}

// Independent IMA-ADPCM decoder (the browser's side), 8-bit limits, low nibble first.
const char *kPyWfDecode = R"PY(
import sys
steps = [7,8,9,10,11,12,13,14,16,17,19,21,23,25,28,31,34,37,41,45,50,55,60,66,73,80,88,97,107,118,130,143,157,173,
190,209,230,253,279,307,337,371,408,449,494,544,598,658,724,796,876,963,1060,1166,1282,1411,1552,1707,1878,2066,2272,
2499,2749,3024,3327,3660,4026,4428,4871,5358,5894,6484,7132,7845,8630,9493,10442,11487,12635,13899,15289,16818,
18500,20350,22385,24623,27086,29794,32767]
adj = [-1,-1,-1,-1,2,4,6,8]
data = bytes.fromhex(sys.argv[1]); idx = 0; prev = 0; out = []
for b in data:
    for code in (b & 15, b >> 4):
        st = steps[idx]; d = st >> 3
        if code & 4: d += st
        if code & 2: d += st >> 1
        if code & 1: d += st >> 2
        prev = prev - d if code & 8 else prev + d
        prev = max(0, min(255, prev))
        idx = max(0, min(88, idx + adj[code & 7]))
        out.append(prev)
print(' '.join(map(str, out)))
)PY";

TEST_F(RxWfCompute, ZoomedLinesCompressZoomZeroNever) {
    setup(0, WINDOW_HANNING, WF_MAX);
    // Asked for, yet at zoom 0 the line must stay plain and the header must not carry the flag.
    w->compression = 1;
    fill(1000, 0.5, 0.001);
    line();
    EXPECT_EQ(w->out_len, WF_WIDTH);  // 1040-byte frame
    EXPECT_EQ(w->out.zoom & WF_COMPRESSED, 0u);

    setup(4, WINDOW_HANNING, WF_MAX);
    w->compression = 0;
    wf_window_input(ch);
    wf_compute(ch, 100, false);
    std::vector<int> plain(w->out.buf, w->out.buf + WF_WIDTH);
    w->compression = 1;
    // Computed again from the same windowed input, so the plain and the compressed line show the
    // same spectrum and can be compared pixel by pixel.
    wf_compute(ch, 100, false);
    // Ten settling copies and 1024 pixels at four bits each: 1034 / 2 = 517 bytes, plus the
    // 16-byte header.
    EXPECT_EQ(w->out_len, 517);  // 533-byte frame
    EXPECT_EQ(w->out.zoom, 4u | WF_COMPRESSED);

    testutil::TempRoot root(false);
    root.write("/d.py", kPyWfDecode);
    int rc = 0;
    std::string out = testutil::run("/usr/bin/python3 " + root.path("/d.py") + " " + testutil::hex(w->out.buf, 517), &rc);
    ASSERT_EQ(rc, 0) << out;
    std::vector<int> dec;
    for (char *p = out.data(); *p;) {
        char *e;
        long x = strtol(p, &e, 10);
        if (e == p) break;
        dec.push_back((int) x);
        p = e;
    }
    // Two codes per byte, so 517 bytes decode to 1034 values, the settling copies included.
    ASSERT_EQ(dec.size(), 1034u);
    // After the ten settling copies the decoded line follows the pixels closely.
    double err = 0;
    // The decoder starts at value 0 with its smallest step and needs the copies to climb to the
    // first pixel, so they are left out of the error.
    for (int i = 0; i < WF_WIDTH; i++) err += std::abs(dec[WF_ADPCM_PRE + i] - plain[i]);
    EXPECT_LT(err / WF_WIDTH, 4.0);
}

TEST_F(RxWfCompute, MaskedPixelsAreBlack) {
    setup(0, WINDOW_HANNING, WF_MAX);
    fill(2000, 0.5, 0.01);
    // Pixel i covers W x (i << 14) Hz with W = bandwidth / 2^24: pixel 500 is at 14.648 MHz.
    int ranges[] = {14600000, 14700000};
    // The 1 counts pairs of low and high limit, not ints. Pixels are 29.297 kHz apart, so this
    // range holds pixels 499 to 501. Only the gains are rebuilt; the geometry from setup() stays.
    wf_pixel_gains(w, kBandwidth, {ranges, 1}, true);
    std::vector<int> px = line();
    double W = kBandwidth / (1 << 24);
    for (int i = 0; i < WF_WIDTH; i++) {
        long f = lround(W * ((long) i << 14));
        // Both limits belong to the range. A masked pixel has no gain and falls to 55, the byte of
        // -200 dB.
        bool masked = f >= ranges[0] && f <= ranges[1];
        if (masked)
            EXPECT_EQ(px[i], 55) << i;
        else
            EXPECT_GT(px[i], 55) << i;
    }
    wf_pixel_gains(w, kBandwidth, {ranges, 1}, false);  // exempt listener
    EXPECT_GT(line()[500], 200);
}

TEST_F(RxWfCompute, AutomaticRange) {
    setup(0, WINDOW_HANNING, WF_MAX);
    fill(2000, 0.5, 0.003);
    w->aper = 1;
    w->aper_algo = 3;
    // The reset makes the next line the start of the averages. That pass does not evaluate, so the
    // count is still 0 after it.
    w->aper_reset = 1;
    w->aper_eval_target = 1;
    wf_window_input(ch);
    wf_compute(ch, 100, false);  // reset pass
    EXPECT_EQ(w->aper_eval_count, 0);
    std::vector<int> px(w->out.buf, w->out.buf + WF_WIDTH);
    wf_compute(ch, 100, false);  // same second: averages, no evaluation
    EXPECT_EQ(w->aper_eval_count, 0);
    wf_compute(ch, 101, false);  // a second later: evaluation
    EXPECT_EQ(w->aper_eval_count, 1);

    // Steady input: the averages equal the line's dB values.
    std::map<int, int> runs;
    int top = -1000;
    for (int b : px) {
        // Values are grouped in steps of 5 dB, rounded down: -97 dB counts as -100. Groups below
        // -189 are left out, which drops pixels at the -200 dB limit.
        int v = (int) std::floor(0.2 * wf_byte_to_dB(b)) * 5;
        if (v < -189) continue;
        runs[v]++;
        top = std::max(top, v);
    }
    int mode = 0, best = 0;
    for (auto [v, n] : runs)
        if (n > best) best = n, mode = v;
    // The top is the highest group but never under -80, and the bottom is the most frequent group,
    // which is the noise.
    EXPECT_EQ(w->aper_maxdb, std::max(top, -80));
    EXPECT_EQ(w->aper_mindb, mode);
    // No further evaluation once the target is reached.
    wf_compute(ch, 200, false);
    EXPECT_EQ(w->aper_eval_count, 1);

    // A silent line has no values: the fixed range.
    memset(wf_inst.samps[ch], 0, sizeof(wf_inst.samps[ch]));
    w->aper_reset = 1;
    // The reset does not start the count again. It stands at 1, so the target has to rise to 2 to
    // allow one more evaluation.
    w->aper_eval_target = 2;
    wf_window_input(ch);
    wf_compute(ch, 300, false);
    wf_compute(ch, 301, false);
    EXPECT_EQ(w->aper_eval_count, 2);
    EXPECT_EQ(w->aper_maxdb, -80);
    EXPECT_EQ(w->aper_mindb, -120);
}

// The test pulse: once a second the first samples of the windowed input become a pulse of
// 0.49 x the amplitude (the line then shows its flat spectrum, as numpy computes it).
TEST_F(RxWfCompute, TestPulseOncePerSecond) {
    setup(3, WINDOW_HANNING, WF_MAX);
    w->nb_enable[WF_NB_TEST] = 1;
    w->nb_param[WF_NB_TEST][0] = 0.5f;
    // The length in samples is rounded up, so 2.5 gives 3. The check of a fourth sample below
    // shows that the pulse ends there.
    w->nb_param[WF_NB_TEST][1] = 2.5f;  // 3 samples
    const struct {
        u32 sec;
        bool pulse;
    } rows[] = {{100, true}, {100, false}, {101, true}, {101, false}};
    for (const auto &r : rows) {
        // Silence for every row, so whatever is in the FFT input afterwards can only be the pulse.
        fill(0, 0, 0);  // silence
        wf_window_input(ch);
        // Must follow the windowing, which rewrites the FFT input and would wipe out the pulse,
        // and come before wf_compute, which reads it.
        wf_noise_input(ch, r.sec);
        const fftwf_complex *in = wf_inst.fft_in[ch];
        for (int i = 0; i < 4; i++) {
            EXPECT_FLOAT_EQ(in[i][0], r.pulse && i < 3 ? 0.245f : 0.0f) << r.sec << " sample " << i;
            EXPECT_EQ(in[i][1], 0.0f);
        }
        wf_compute(ch, r.sec, false);
        if (!r.pulse) continue;
        // A 3-sample pulse of 0.245: numpy's power at bin 2 x pixel, as the line shows it.
        int rc = 0;
        std::string out = testutil::run(
            "/usr/bin/python3 -c \"import numpy as np; x=np.zeros(8192,complex); x[:3]=0.245; "
            "p=abs(np.fft.fft(x))**2; g=5/2048**2*np.mean((0.5*(1+np.sinc(np.abs(np.fmod(0.5+np.arange(8192)/8192,1)-0.5))**-5"
            "-1.3137*np.exp(44.8742*(np.abs(np.fmod(0.5+np.arange(8192)/8192,1)-0.5)-0.5))))**-2)/4; "
            "print(' '.join(str((256+int(np.trunc(-0.08+10*np.log10(1e-30+p[2*i]*g)-1)))&255) for i in (100,400,900)))\"",
            &rc);
        ASSERT_EQ(rc, 0) << out;
        int want[3];
        ASSERT_EQ(sscanf(out.c_str(), "%d %d %d", &want[0], &want[1], &want[2]), 3) << out;
        const int px[3] = {100, 400, 900};
        // numpy looks only at the even one of the pixel's two bins, while the line takes the
        // larger. The pulse's spectrum is so smooth that a tolerance of 1 covers this.
        for (int k = 0; k < 3; k++) EXPECT_NEAR(w->out.buf[px[k]], want[k], 1) << "pixel " << px[k];
    }
}

// The blanker (switched on for the waterfall, set up after its parameters changed) zeroes
// an impulse in the windowed input; the line's floor is then the noise's again.
TEST_F(RxWfCompute, ImpulseBlankerClearsTheFloor) {
    const struct {
        const char *what;
        int en0, en1;
        bool changed, blanked;
    } rows[] = {
        {"blanker on", 1, 1, true, true},
        {"not switched on for the waterfall", 1, 0, true, false},
        {"parameters never set", 1, 1, false, false},
    };
    std::vector<int> floors;
    for (const auto &r : rows) {
        // Called by hand to clear the settings of the row before; without it the blanker would
        // stay set up for the last row, which expects it not to be.
        SetUp();
        setup(3, WINDOW_HANNING, WF_MAX);
        w->nb_enable[WF_NB_BLANKER] = r.en0;
        w->nb_enable[WF_NB_BLANKER_WF] = r.en1;
        w->nb_param[WF_NB_BLANKER][0] = 100;  // gate, us
        w->nb_param[WF_NB_BLANKER][1] = 50;   // threshold
        w->nb_param_changed[WF_NB_BLANKER] = r.changed;
        // The same seed in every row, so the floors differ only by the impulse and the blanker.
        fill(0, 0, 0.001, 3);
        // Close to the middle of the 8192 samples, where the Hanning window is almost 1 and hardly
        // weakens the impulse.
        for (int n = 4000; n < 4002; n++) wf_inst.samps[ch][n][0] = 30000;  // the impulse
        wf_window_input(ch);
        wf_noise_input(ch, 100);
        const fftwf_complex *in = wf_inst.fft_in[ch];
        bool zeroed = in[4000][0] == 0 && in[4001][0] == 0;
        EXPECT_EQ(zeroed, r.blanked) << r.what;
        wf_compute(ch, 100, false);
        std::vector<int> px(w->out.buf, w->out.buf + WF_WIDTH);
        // Puts the median into place without a full sort. It stands for the floor because a few
        // strong pixels cannot move it.
        std::nth_element(px.begin(), px.begin() + 512, px.end());
        floors.push_back(px[512]);
    }
    // The impulse lifts the whole floor; blanked, the floor is the noise's.
    EXPECT_LT(floors[0], floors[1] - 20) << floors[0] << " " << floors[1];
    EXPECT_EQ(floors[1], floors[2]);
}

// The listener's noise-blanker commands on the audio socket reach the waterfall's lines:
// the test pulse shows, and once the blanker is switched on for the waterfall it blanks the
// pulse and an impulse alike.
TEST_F(RxWfCompute, BlankerAndPulseSetThroughTheAudioCommands) {
    conn_t c{};
    c.magic = CONN_MAGIC;
    c.valid = 1;
    c.type = STREAM_SOUND;
    c.rx_channel = ch;
    // Gives this channel's audio settings a known start; the waterfall's own were zeroed by SetUp,
    // so the blanker values checked below come only from the commands.
    snd_defaults(&snd_inst[ch]);
    setup(3, WINDOW_HANNING, WF_MAX);
    auto say = [&](std::initializer_list<const char *> ms) {
        for (const char *m : ms) EXPECT_TRUE(snd_cmd(&c, ch, m, 12000)) << m;
    };
    // Type 0 is the blanker, type 1 its use on the waterfall and type 2 the test pulse, here 0.5
    // high and 2 samples long.
    say({"SET nb algo=1", "SET nb type=0 param=0 pval=100", "SET nb type=0 param=1 pval=50", "SET nb type=0 en=1",
         "SET nb type=2 param=0 pval=0.5", "SET nb type=2 param=1 pval=2", "SET nb type=2 en=1"});
    const struct {
        const char *what;
        const char *cmd;
        u32 sec;
        bool blanked;
    } rows[] = {
        {"blanker not on for the waterfall", "SET nb type=1 en=0", 100, false},
        {"blanker on for the waterfall", "SET nb type=1 en=1", 101, true},
    };
    // The second row keeps the earlier settings and changes only type 1. Its second is 101 because
    // the pulse comes once a second; at 100 again there would be none, and a zero would not prove
    // any blanking.
    for (const auto &r : rows) {
        say({r.cmd});
        fill(0, 0, 0.001, 3);
        for (int n = 4000; n < 4002; n++) wf_inst.samps[ch][n][0] = 30000;
        wf_window_input(ch);
        wf_noise_input(ch, r.sec);
        const fftwf_complex *in = wf_inst.fft_in[ch];
        // A zero here also shows the order inside wf_noise_input: the pulse goes in first, then
        // the blanker runs over it.
        EXPECT_FLOAT_EQ(in[0][0], r.blanked ? 0.0f : 0.245f) << r.what << ": the test pulse";
        EXPECT_FLOAT_EQ(in[1][0], r.blanked ? 0.0f : 0.245f) << r.what;
        EXPECT_EQ(in[4000][0] == 0 && in[4001][0] == 0, r.blanked) << r.what << ": the impulse";
    }
}

}  // namespace
