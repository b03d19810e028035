// The fixed-ratio polyphase resampler: block sizes, its filter table and a tone through it
// (frequency measured by numpy).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/dsp/resample.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace {

// Tests CAudioResample from its set-up to its sound. Init derives the input block from a wanted
// output block and two rates, while InitWithRatio derives the output block from an input block.
// Resample then works block by block and carries filter history between calls until Reset, so the
// tests run a block or two before they judge the output. The last test hands a long tone to numpy
// to measure its frequency and spurs.
TEST(ExtensionsDrmAudioResample, BlockSizesFromRates) {
    struct {
        int out, in_rate, out_rate, want_in;
        float ratio;
        const char *log;
    } cases[] = {
        {9600, 12000, 24000, 4800, 2.0f, "effective_srate=12000 rRatio=2.000000 iInputBlockSize=4800|4800.000000"},
        {4800, 24000, 12000, 9600, 0.5f, "effective_srate=24000 rRatio=0.500000 iInputBlockSize=9600|9600.000000"},
        {1000, 44100, 48000, 919, 1000.0f / 919.0f, "rRatio=1.088139 iInputBlockSize=919|918.750000 iOutputBlockSize=1000"},
    };
    for (auto c : cases) {
        mgtest::log_mark();
        CAudioResample r;
        r.Init(c.out, c.in_rate, c.out_rate);
        EXPECT_EQ(r.GetInputBlockSize(), c.want_in);
        EXPECT_EQ(r.iOutputBlockSize, c.out);
        EXPECT_FLOAT_EQ(r.rRatio, c.ratio);
        EXPECT_EQ(mgtest::log_count(c.log), 1) << c.log;
    }
    CAudioResample r;
    r.InitWithRatio(512, 11025.0f / 12000.0f);
    // 512 * 0.91875 = 470.4 gives 470, and 512 * 2/3 = 341.3 gives 341.
    EXPECT_EQ(r.iOutputBlockSize, 470);
    r.InitWithRatio(512, 2.0f / 3.0f);
    EXPECT_EQ(r.iOutputBlockSize, 341);
}

TEST(ExtensionsDrmAudioResample, PhasesSumToOneAndMirror) {
    for (int p = 0; p < 10; p++) {
        double s = 0;
        for (int k = 0; k < 12; k++) {
            s += audio_resample_coef(p, k);
            // Phase 9 - p is phase p with its 12 taps reversed, compared exactly.
            EXPECT_EQ(audio_resample_coef(9 - p, k), audio_resample_coef(p, 11 - k));
        }
        // The sum is a phase's gain for a constant input. These bounds keep it within the 0.001
        // that the settling test allows.
        EXPECT_GT(s, 0.99909) << p;
        EXPECT_LT(s, 1.00071) << p;
    }
}

TEST(ExtensionsDrmAudioResample, ZerosAfterResetAndConstantSettles) {
    for (float ratio : {2.0f / 3.0f, 11025.0f / 12000.0f, 1.5f}) {
        CAudioResample r;
        r.InitWithRatio(512, ratio);
        std::vector<float> in(512, 1.0f), out(r.iOutputBlockSize);
        r.Resample(in, out);
        // The second call overwrites the first, whose start still holds the filter's run-in from
        // empty history.
        r.Resample(in, out);
        for (float y : out) EXPECT_NEAR(y, 1.0f, 0.001f) << ratio;
        r.Reset();
        std::vector<float> zero(512, 0.0f);
        // Ones left in the history would leak into the first outputs, so exact zeros prove that
        // Reset cleared it.
        r.Resample(zero, out);
        for (float y : out) EXPECT_EQ(y, 0.0f);
    }
    // Ratio 1 copies.
    CAudioResample r;
    r.InitWithRatio(8, 1.0f);
    std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8}, out(8);
    r.Resample(in, out);
    EXPECT_EQ(out, in);
}

// 512 input samples at 12 kHz become 341 output samples: the tone keeps its frequency at
// the output rate the block sizes give (12000 x 341 / 512).
TEST(ExtensionsDrmAudioResample, ToneKeepsItsFrequencyAt512To341) {
    CAudioResample r;
    r.InitWithRatio(512, 2.0f / 3.0f);
    ASSERT_EQ(r.iOutputBlockSize, 341);
    const double fs = 12000, f0 = 1234.5;
    std::vector<float> in(512), out(341), all;
    long t = 0;
    for (int b = 0; b < 240; b++) {
        // t counts on across blocks, so the tone is continuous and a jump at a block edge can come
        // only from the resampler.
        for (float &x : in) x = (float) (0.5 * sin(2 * M_PI * f0 * (double) t++ / fs));
        r.Resample(in, out);
        if (b >= 2) all.insert(all.end(), out.begin(), out.end());
    }
    std::string path = testutil::make_temp_dir("resample") + "/y.f32";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(all.data(), sizeof(float), all.size(), f);
    fclose(f);
    // The true output rate is 12000 * 341 / 512 = 7992.19 Hz; taking 8000 would read the tone as
    // 1235.7 Hz. Bins are about 0.1 Hz wide, so a parabola through the log peak finds the finer
    // position. The spur figure is the largest bin more than 20 Hz away, relative to the peak.
    std::string py =
        "import numpy as np,sys\n"
        "y=np.fromfile(sys.argv[1],dtype=np.float32).astype(np.float64)\n"
        "fs=12000.0*341/512; n=len(y)\n"
        "s=np.abs(np.fft.rfft(y*np.hanning(n)))\n"
        "k=int(np.argmax(s)); a,b,c=np.log(s[k-1:k+2]); d=0.5*(a-c)/(a-2*b+c)\n"
        "f=(k+d)*fs/n\n"
        "lo=int((f-20)*n/fs); hi=int((f+20)*n/fs); rest=np.concatenate([s[:lo],s[hi:]])\n"
        "print(\"%.4f %.2f\" % (f, 20*np.log10(rest.max()/s[k])))\n";
    int rc = -1;
    // The script stands in single quotes for the shell, so it must not contain one itself.
    std::string res = testutil::run("/usr/bin/python3 -c '" + py + "' " + path, &rc);
    ASSERT_EQ(rc, 0) << res;
    double fm = 0, spur = 0;
    ASSERT_EQ(sscanf(res.c_str(), "%lf %lf", &fm, &spur), 2) << res;
    EXPECT_NEAR(fm, f0, 0.05) << res;
    EXPECT_LT(spur, -20) << res;  // phase steps of the 10-phase table and the block edge
}

}  // namespace
