// SSTV decoder core on transmissions of our own generator (tests/extensions/py/sstv_gen.py):
// the VIS header picks the mode, the picture's bars come back, the slant step corrects a
// sample-rate error, the FSK identification is read; and the mode table's own cases.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "extensions/SSTV/sstv_core.h"
#include "tests/extensions/sstv_signals.h"

namespace {

struct mode_case_t {
    const char *name;
    int mode;
    double max_err;  // mean |error| over the picture, of 255
    int bar_tol;     // |error| of each bar's colour in the middle of the picture
};

// The eight bars' colours at their centres, averaged over the rows of the upper half.
void expect_bars(const std::vector<std::vector<u1_t>> &rows, const sstvtest::transmission_t &t, int tol) {
    static const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    ASSERT_GE((int) rows.size(), t.lines / 2);
    const int bw = t.width / 8;
    for (int b = 0; b < 8; b++) {
        double sum[3] = {0, 0, 0};
        int n = 0;
        for (int y = t.lines / 8; y < t.lines / 2; y++)
            for (int x = b * bw + bw / 4; x < b * bw + 3 * bw / 4; x++, n++)
                for (int c = 0; c < 3; c++) sum[c] += rows[y][3 * x + c];
        for (int c = 0; c < 3; c++) EXPECT_NEAR(sum[c] / n, bars[b][c], tol) << "bar " << b << " channel " << c;
    }
}

// Mean absolute error of the decoded rows against the sent picture.
double picture_error(const std::vector<std::vector<u1_t>> &rows, const sstvtest::transmission_t &t, int first) {
    double sum = 0;
    long n = 0;
    for (int y = 0; y < t.lines && first + y < (int) rows.size(); y++)
        for (int i = 0; i < t.width * 3; i++, n++) sum += fabs((double) rows[first + y][i] - t.picture[(size_t) y * t.width * 3 + i]);
    return n ? sum / n : 1e9;
}

// Where the bars' edges lie in the decoded rows: per row, the mean offset (pixels, sub-pixel)
// of the seven bar boundaries from their sent places, each found where a channel that
// changes there crosses half-way. Rows of the grey band at the bottom have no edges.
struct edges_t {
    double slant_px = 1e9;   // drift of the edges from the first row to the last bar row
    double offset_px = 1e9;  // where the edges lie, on average
    int rows = 0;            // rows where every edge was found
};
edges_t bar_edges(const std::vector<std::vector<u1_t>> &rows, const sstvtest::transmission_t &t) {
    // The channel that steps at each boundary and its direction (from the bars' colours).
    static const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    edges_t e;
    const int W = t.width, bw = W / 8, last = std::min<int>((int) rows.size(), t.lines * 7 / 8) - 1;
    std::vector<double> ys, xs;
    for (int y = 0; y <= last; y++) {
        double sum = 0;
        int n = 0;
        for (int j = 1; j < 8; j++) {
            int c = 0;
            while (c < 2 && bars[j - 1][c] == bars[j][c]) c++;
            const bool up = bars[j][c] > bars[j - 1][c];
            // The crossing nearest the boundary within a quarter of a bar.
            double best = 1e9;
            for (int x = j * bw - bw / 4; x < j * bw + bw / 4; x++) {
                double a = rows[y][3 * x + c], b = rows[y][3 * (x + 1) + c];
                if (up ? (a < 127.5 && b >= 127.5) : (a >= 127.5 && b < 127.5)) {
                    double xc = x + (127.5 - a) / (b - a) + 0.5 - j * bw;
                    if (fabs(xc) < fabs(best)) best = xc;
                }
            }
            if (best < 1e8) sum += best, n++;
        }
        if (n == 7) ys.push_back(y), xs.push_back(sum / 7), e.rows++;
    }
    if (e.rows < 10) return e;
    double my = 0, mx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < ys.size(); i++) my += ys[i], mx += xs[i];
    my /= ys.size(), mx /= ys.size();
    for (size_t i = 0; i < ys.size(); i++) syy += (ys[i] - my) * (ys[i] - my), sxy += (ys[i] - my) * (xs[i] - mx);
    e.slant_px = sxy / syy * last;
    e.offset_px = mx;
    return e;
}

// After the slant correction: the bars stand upright to within a pixel over the picture and
// in their place, and the outermost columns show the outer bars' colours (white, black),
// not the sync or the porch beside the scans.
void expect_upright(const std::vector<std::vector<u1_t>> &rows, const sstvtest::transmission_t &t) {
    edges_t e = bar_edges(rows, t);
    printf("SSTV slant %.2f px, edges %+.2f px from their place, over %d rows\n", e.slant_px, e.offset_px, e.rows);
    EXPECT_GE(e.rows, t.lines / 2);
    EXPECT_LT(fabs(e.slant_px), 1.0);
    EXPECT_LT(fabs(e.offset_px), 1.0);
    const int W = t.width, bw = W / 8;
    for (int side = 0; side < 2; side++) {
        const int x = side ? W - 1 : 0, inner = side ? W - bw / 2 : bw / 2;
        for (int c = 0; c < 3; c++) {
            double edge = 0, bar = 0;
            int n = 0;
            for (int y = t.lines / 8; y < t.lines * 3 / 4 && y < (int) rows.size(); y++, n++)
                edge += rows[y][3 * x + c], bar += rows[y][3 * inner + c];
            EXPECT_NEAR(edge / n, bar / n, 12) << (side ? "last" : "first") << " column, channel " << c;
        }
    }
}

class ExtensionsSstvCoreTest : public ::testing::TestWithParam<mode_case_t> {};

TEST_P(ExtensionsSstvCoreTest, GeneratedModeDecodesToItsBars) {
    const mode_case_t &c = GetParam();
    sstvtest::transmission_t t = sstvtest::generate(c.name, "--fsk DL1ABC");
    ASSERT_GT(t.lines, 0) << t.summary;
    sstvtest::io_t io;
    io.audio = t.audio;
    SstvDecoder d;
    ASSERT_EQ(d.run(io, 12000, true), c.mode);
    EXPECT_EQ(io.last("mode_name"), sstv_modes[c.mode].name);
    EXPECT_EQ(d.shift, 0);
    EXPECT_EQ(d.fsk_id, "DL1ABC");
    EXPECT_EQ(io.last("fsk_id"), "DL1ABC");
    const int rows = sstv_rows(sstv_modes[c.mode]);
    EXPECT_EQ(io.rows[0], rows);
    EXPECT_EQ(io.rows[1], rows) << "the redraw sends as many rows";
    EXPECT_EQ(io.last_rows_hdr, rows);
    double live = picture_error(io.live, t, 0), fixed = picture_error(io.redrawn, t, 0);
    printf("SSTV %s: mean error %.1f of 255 first pass, %.1f aligned (%s)\n", c.name, live, fixed,
           io.last("status").c_str());
    EXPECT_LT(fixed, c.max_err);
    expect_bars(io.redrawn, t, c.bar_tol);
    expect_upright(io.redrawn, t);
    if (const char *dir = getenv("SONDREL_SSTV_DUMP")) {  // the decoded picture, to look at
        FILE *f = fopen((std::string(dir) + "/" + c.name + ".ppm").c_str(), "wb");
        if (f) {
            fprintf(f, "P6 %d %d 255\n", t.width, (int) io.redrawn.size());
            for (auto &r : io.redrawn) fwrite(r.data(), 1, r.size(), f);
            fclose(f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExtensionsSstvCoreTest,
                         // The Robot and PD modes send studio-range luminance (16-235) and chrominance, which the
// receiver's full-range conversion gives back up to about 20 off; their short pixels are also
// shorter than the frequency estimate's window, which blurs the bars' edges.
                         ::testing::Values(mode_case_t{"M1", 5, 8, 6}, mode_case_t{"S1", 9, 10, 8},
                                           mode_case_t{"R36", 14, 35, 30}, mode_case_t{"PD120", 24, 25, 30}),
                         [](const auto &i) { return std::string(i.param.name); });

// A transmitter whose clock runs 0.1 % fast: its lines slant until the Hough step finds the
// rate; the redrawn picture has its bars in place again.
TEST(ExtensionsSstvCore, SampleRateErrorIsCorrectedByTheSlantStep) {
    sstvtest::transmission_t t = sstvtest::generate("M1", "--clock-ppm 1000");
    ASSERT_GT(t.lines, 0) << t.summary;
    sstvtest::io_t io;
    io.audio = t.audio;
    SstvDecoder d;
    ASSERT_EQ(d.run(io, 12000, true), 5);
    double live = picture_error(io.live, t, 0), fixed = picture_error(io.redrawn, t, 0);
    printf("SSTV M1 at +0.1 %% clock: rate %.2f Hz, mean error %.1f first pass, %.1f corrected (%s)\n", d.rate, live,
           fixed, io.last("status").c_str());
    EXPECT_NEAR(d.rate, 12000 / 1.001, 2.0);
    EXPECT_NE(io.last("status").find("slant ok"), std::string::npos);
    EXPECT_GT(live, 20) << "uncorrected, the picture slants";
    EXPECT_LT(fixed, 8);
    expect_bars(io.redrawn, t, 8);
}

// A transmitter's clock 2000 ppm fast or slow: half a line of slant over an M1 picture. The
// correction leaves less than a pixel of it, in every mode kind (sync at the line's start,
// Scottie's in the middle, Robot's short chrominance, PD's two lines a scan).
struct clock_case_t {
    const char *name;
    int mode, ppm;
};
class ExtensionsSstvClockTest : public ::testing::TestWithParam<clock_case_t> {};

TEST_P(ExtensionsSstvClockTest, SlantIsCorrectedToUnderAPixel) {
    const clock_case_t &c = GetParam();
    sstvtest::transmission_t t = sstvtest::generate(c.name, "--clock-ppm " + std::to_string(c.ppm));
    ASSERT_GT(t.lines, 0) << t.summary;
    sstvtest::io_t io;
    io.audio = t.audio;
    SstvDecoder d;
    ASSERT_EQ(d.run(io, 12000, true), c.mode);
    printf("SSTV %s at %+d ppm: rate %.3f Hz (sent %.3f), %s\n", c.name, c.ppm, d.rate, 12000 / (1 + c.ppm * 1e-6),
           io.last("status").c_str());
    EXPECT_NE(io.last("status").find("slant ok"), std::string::npos);
    expect_upright(io.redrawn, t);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ExtensionsSstvClockTest,
                         ::testing::Values(clock_case_t{"M1", 5, 2000}, clock_case_t{"M1", 5, -2000},
                                           clock_case_t{"S1", 9, 2000}, clock_case_t{"S1", 9, -2000},
                                           clock_case_t{"R36", 14, 2000}, clock_case_t{"R36", 14, -2000},
                                           clock_case_t{"PD120", 24, 2000}, clock_case_t{"PD120", 24, -2000}),
                         [](const auto &i) {
                             return std::string(i.param.name) + (i.param.ppm < 0 ? "Slow" : "Fast") + std::to_string(abs(i.param.ppm));
                         });

// The leader's frequency, the parity rules and the modes that are refused or skipped.
struct vis_case_t {
    const char *label, *mode, *args;
    int want;            // mode index, 0 none
    int shift;
    const char *status;  // the status text sent, or "" for none
    bool mmsstv;
};

class ExtensionsSstvVisTest : public ::testing::TestWithParam<vis_case_t> {};

TEST_P(ExtensionsSstvVisTest, HeaderPicksTheMode) {
    const vis_case_t &c = GetParam();
    sstvtest::transmission_t t = sstvtest::generate(c.mode, std::string(c.args) + " --lines 2");
    ASSERT_FALSE(t.audio.empty()) << t.summary;
    t.audio.resize(std::min<size_t>(t.audio.size(), 12000 * 3));  // the header and a little more
    sstvtest::io_t io;
    io.audio = t.audio;
    SstvDecoder d;
    d.mmsstv_only = c.mmsstv;
    EXPECT_EQ(d.get_vis(io, 12000), c.want);
    EXPECT_EQ(d.vis_shift, c.shift);
    if (*c.status) {
        EXPECT_EQ(io.last("status"), c.status);
    }
    if (c.want) {
        EXPECT_EQ(io.last("mode_name"), sstv_modes[c.want].name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionsSstvVisTest,
    ::testing::Values(vis_case_t{"M1At1910Hz", "M1", "--shift 10", 5, 10, "", false},
                      vis_case_t{"M1At1880Hz", "M1", "--shift -20", 5, -20, "", false},
                      vis_case_t{"R12BwOddParity", "M1", "--vis 0x06 --parity odd", 17, 0, "", false},
                      vis_case_t{"R12BwEvenParityFails", "M1", "--vis 0x06 --parity even", 0, 0, "", false},
                      vis_case_t{"M1OddParityFails", "M1", "--parity odd", 0, 0, "", false},
                      vis_case_t{"R36", "R36", "", 14, 0, "", false},
                      vis_case_t{"PD290WidthRefused", "M1", "--vis 0x5e", 0, 0, "mode width 800 not supported: PD-290", false},
                      vis_case_t{"Avt90NotDecodable", "M1", "--vis 0x44", 0, 0, "mode not supported: Amiga Video Transceiver 90", false},
                      vis_case_t{"UnknownCode", "M1", "--vis 0x11", 0, 0, "unknown VIS-8 code 0x11", false},
                      vis_case_t{"MmsstvOnlySkipsM1", "M1", "", 0, 0, "skipping Martin M1", true}),
    [](const auto &i) { return std::string(i.param.label); });

// Tones through the picture's frequency estimate: 1500, 1900 and 2300 Hz are 0, 128 and 255.
// A row well into the picture reads the steady tone; the audio ends a few lines after it.
TEST(ExtensionsSstvCore, VideoFrequenciesMapToLuminance) {
    struct {
        double hz;
        int want;
    } cases[] = {{1500, 0}, {1700, 64}, {1900, 128}, {2100, 191}, {2300, 255}, {1400, 0}, {2400, 255}};
    for (auto c : cases) {
        sstvtest::io_t io;
        io.audio.resize(12000 * 5 / 2);  // 25 lines of 100 ms
        for (size_t i = 0; i < io.audio.size(); i++) io.audio[i] = (s2_t) (16000 * sin(2 * M_PI * c.hz * i / 12000));
        SstvDecoder d;
        d.video_init(18, 12000);  // Robot 24 B/W: the luminance is the picture
        d.video_get(io, "tone", 0, false);
        ASSERT_GE(io.live.size(), 20u);
        const std::vector<u1_t> &row = io.live[20];
        int lo = 255, hi = 0;
        for (int x = 10; x < 310; x++) lo = std::min<int>(lo, row[3 * x]), hi = std::max<int>(hi, row[3 * x]);
        EXPECT_NEAR(lo, c.want, 1) << c.hz << " Hz";
        EXPECT_NEAR(hi, c.want, 1) << c.hz << " Hz";
    }
}

// The picture's first lines suffice: the checks read the rate and the redraw, not the picture.
TEST(ExtensionsSstvCore, ManualAdjustmentRefusesFlatOrWildPoints) {
    sstvtest::transmission_t t = sstvtest::generate("R36", "--lines 40");
    ASSERT_GT(t.lines, 0);
    sstvtest::io_t io;
    io.audio = t.audio;
    SstvDecoder d;
    ASSERT_EQ(d.run(io, 12000, false), 14);
    const double r0 = d.rate;
    const int rows0 = io.rows[1];
    EXPECT_FALSE(d.manual_adjust(io, 10, 50, 200, 50, 12000)) << "dy = 0";
    EXPECT_FALSE(d.manual_adjust(io, 0, 0, 100000, 1, 12000)) << "more than 25 % off";
    EXPECT_FALSE(d.manual_adjust(io, 0, 10, -100000, 11, 12000));
    EXPECT_FALSE(d.manual_adjust(io, INT_MIN, 0, INT_MAX, 1, 12000)) << "no overflow, far off";
    EXPECT_EQ(d.rate, r0);
    EXPECT_EQ(io.rows[1], rows0) << "no redraw";
    EXPECT_TRUE(d.manual_adjust(io, 100, 0, 101, 200, 12000));
    EXPECT_NEAR(d.rate, r0 * (1 + 0.0001375 / (0.15 * 200)), 0.01);
    EXPECT_EQ(io.rows[1], rows0 + 240) << "one redraw";
    EXPECT_NE(io.last("status").find("man adj"), std::string::npos);
}

// A stop asked for from another thread ends a redraw within its next rows.
TEST(ExtensionsSstvCore, StopEndsARedrawEarly) {
    sstvtest::transmission_t t = sstvtest::generate("R36", "--lines 40");
    ASSERT_GT(t.lines, 0);
    struct slow_io_t : sstvtest::io_t {
        SstvDecoder *d = nullptr;
        void row(u1_t cmd, const u1_t *hdr, const u1_t *rgb, int n) override {
            io_t::row(cmd, hdr, rgb, n);
            if (cmd == 1 && rows[1] == 20) d->stop = true;
        }
    } io;
    io.audio = t.audio;
    SstvDecoder d;
    io.d = &d;
    ASSERT_EQ(d.run(io, 12000, false), 14);
    d.video_get(io, "redraw", 0, true);
    EXPECT_LE(io.rows[1], 21);
    d.free_buffers();
    EXPECT_TRUE(d.pic.empty());
}

// Martin M3: 128 lines shown twice as high; each line is sent twice. The tones change every
// 250 ms through the first 45 lines; the picture's rest, after the audio, is dark.
TEST(ExtensionsSstvCore, MartinM3SendsEachLineTwice) {
    sstvtest::io_t io;
    io.audio.resize((size_t) (12000 * 20));
    for (size_t i = 0; i < io.audio.size(); i++) io.audio[i] = (s2_t) (16000 * sin(2 * M_PI * (1500 + (i / 3000) % 9 * 100) * i / 12000));
    SstvDecoder d;
    d.video_init(7, 12000);
    d.video_get(io, "m3", 0, false);
    ASSERT_FALSE(io.exts.empty());
    EXPECT_EQ(io.exts[0], "img_size=320,256");
    EXPECT_EQ(io.rows[0], 256);
    EXPECT_EQ(io.last_rows_hdr, 256);
    for (size_t k = 0; k + 1 < io.live.size(); k += 2) EXPECT_EQ(io.live[k], io.live[k + 1]) << k;
}

// Noise at 10 dB below the signal in the receiver's passband: the header, the slant step and
// the bars still hold.
TEST(ExtensionsSstvCore, NoisyTransmissionStillDecodes) {
    sstvtest::transmission_t t = sstvtest::generate("M1", "--snr 10 --fsk DL1ABC");
    ASSERT_GT(t.lines, 0) << t.summary;
    sstvtest::io_t io;
    io.audio = t.audio;
    SstvDecoder d;
    ASSERT_EQ(d.run(io, 12000, true), 5);
    double err = picture_error(io.redrawn, t, 0);
    printf("SSTV M1 at 10 dB SNR: mean error %.1f of 255, SNR read %.1f dB, ID \"%s\"\n", err, d.snr_db, d.fsk_id.c_str());
    EXPECT_NE(io.last("status").find("slant ok"), std::string::npos) << io.last("status");
    EXPECT_LT(err, 25);
    expect_bars(io.redrawn, t, 20);
    EXPECT_EQ(d.fsk_id, "DL1ABC");
    // The rows' SNR: video power over the noise in the bands beside it, scaled to the passband.
    EXPECT_NEAR(d.snr_db, 10, 4);
}

}  // namespace
