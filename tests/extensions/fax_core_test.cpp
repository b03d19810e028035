// FAX decoder core on transmissions of our own generator (tests/extensions/py/fax_gen.py):
// start tone, phasing, the picture row by row against the sent one, the stop tone, and the
// configurations that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "extensions/FAX/fax_core.h"
#include "tests/extensions/fax_signals.h"

namespace {

struct decoded_t {
    std::vector<std::vector<u1_t>> rows;
    std::vector<int> row_line;
    std::vector<int> phased_lines, phased_skip;
    std::vector<std::pair<int, int>> autostops;  // value, line
    int rows_before_stop = -1;
};

FaxDecoder::config_t config(int lpm, bool phasing = true, bool autostop = true) {
    FaxDecoder::config_t c;
    c.lpm = lpm;
    c.phasing = phasing;
    c.autostop = autostop;
    return c;
}

decoded_t run(FaxDecoder &d, const std::vector<s2_t> &audio, float shift_at_start = 0) {
    decoded_t r;
    fax_events_t ev;
    for (size_t i = 0; i + 512 <= audio.size(); i += 512) {
        d.process(&audio[i], 512, i == 0 ? shift_at_start : 0, 12000, ev);
        for (const fax_event_t &e : ev.ev) {
            if (e.kind == fax_event_t::ROW) {
                r.rows.emplace_back(ev.rows.begin() + e.value, ev.rows.begin() + e.value + 1024);
                r.row_line.push_back(e.line);
            } else if (e.kind == fax_event_t::PHASED) {
                r.phased_lines.push_back(e.line);
                r.phased_skip.push_back(e.value);
            } else if (e.kind == fax_event_t::AUTOSTOPPED) {
                r.autostops.push_back({e.value, e.line});
                if (e.value == 1) r.rows_before_stop = (int) r.rows.size();
            }
        }
        ev.clear();
    }
    return r;
}

// Mean absolute error of the rows against the sent picture, at the line offset that fits best.
double picture_error(const decoded_t &r, const faxtest::transmission_t &t, int *offset = nullptr, int *compared = nullptr) {
    double best = 1e9;
    for (int d = 0; d < 400; d++) {
        double sum = 0;
        int n = 0;
        for (size_t k = 0; k < r.rows.size(); k++) {
            int y = r.row_line[k] - d;
            if (y < 0 || y >= t.lines) continue;
            for (int x = 0; x < 1024; x++) sum += fabs((double) r.rows[k][x] - t.picture[(size_t) y * 1024 + x]);
            n++;
        }
        // The whole picture, less the few rows a line offset may cut.
        if (n < t.lines * 0.5 || n == 0) continue;
        double e = sum / n / 1024;
        if (e < best) {
            best = e;
            if (offset) *offset = d;
            if (compared) *compared = n;
        }
    }
    return best;
}

class ExtensionsFaxCoreTest : public ::testing::TestWithParam<int> {};

TEST_P(ExtensionsFaxCoreTest, TransmissionIsPhasedOnceDecodedAndStopped) {
    const int lpm = GetParam();
    faxtest::transmission_t t = faxtest::generate(lpm, 160);
    ASSERT_EQ(t.lines, 160) << t.summary;
    FaxDecoder d;
    ASSERT_TRUE(d.configure(config(lpm), true));
    EXPECT_EQ(d.size(), 12000 * 60 / lpm);
    decoded_t r = run(d, t.audio);

    ASSERT_EQ(r.phased_lines.size(), 1u) << "phased once";
    // The receiver's lines began with the recording: the sent lines start where the phasing
    // began, modulo a line.
    int size = d.size();
    int want = t.section("phasing") % size;
    EXPECT_NEAR(r.phased_skip[0], want, size * 0.01);
    int phasing_line = t.section("phasing") / size, image_line = t.section("image") / size;
    EXPECT_GT(r.phased_lines[0], phasing_line);
    EXPECT_LT(r.phased_lines[0], image_line + 2) << "phased before the picture";

    int offset = 0, n = 0;
    double err = picture_error(r, t, &offset, &n);
    printf("FAX %d lpm: mean error %.2f of 255 over %d rows, picture from line %d\n", lpm, err, n, offset);
    EXPECT_LT(err, 6.0);
    EXPECT_NEAR(offset, image_line + 1, 2);

    ASSERT_EQ(r.autostops.size(), 1u);
    EXPECT_EQ(r.autostops[0].first, 1);
    int stop_line = t.section("stop") / size;
    EXPECT_GE(r.autostops[0].second, stop_line);
    EXPECT_LE(r.autostops[0].second, stop_line + 10);
    EXPECT_EQ(r.rows_before_stop, (int) r.rows.size()) << "no rows after the stop tone";
    EXPECT_TRUE(d.autostopped());
}

INSTANTIATE_TEST_SUITE_P(Lpm, ExtensionsFaxCoreTest, ::testing::Values(60, 90, 120),
                         [](const auto &i) { return std::to_string(i.param) + "lpm"; });

TEST(ExtensionsFaxCore, WithoutPhasingThePictureStaysShifted) {
    faxtest::transmission_t t = faxtest::generate(120, 160);
    ASSERT_EQ(t.lines, 160);
    FaxDecoder d;
    ASSERT_TRUE(d.configure(config(120, false, true), true));
    decoded_t r = run(d, t.audio);
    EXPECT_TRUE(r.phased_lines.empty());
    EXPECT_GT(picture_error(r, t), 30) << "the bars land off their columns";
}

TEST(ExtensionsFaxCore, NoisyTransmissionStillDecodes) {
    faxtest::transmission_t t = faxtest::generate(120, 160, "--snr 15");
    ASSERT_EQ(t.lines, 160);
    FaxDecoder d;
    ASSERT_TRUE(d.configure(config(120), true));
    decoded_t r = run(d, t.audio);
    EXPECT_EQ(r.phased_lines.size(), 1u);
    double err = picture_error(r, t);
    printf("FAX 120 lpm at 15 dB SNR: mean error %.2f of 255\n", err);
    EXPECT_LT(err, 20.0);
}

// Phasing finds the line start to a few samples (the pulse search's coarse step is 3-4
// columns), and at 5 dB SNR the picture keeps within a few grey steps of the sent one.
TEST(ExtensionsFaxCore, PhasedToTheSampleAndCleanAtFiveDecibels) {
    // Mean error limits with a margin over what the filter gives (19 and 26; the wider FIR set
    // gave 28 and 35).
    for (auto [lpm, limit] : {std::pair{60, 23.0}, {120, 30.0}}) {
        faxtest::transmission_t t = faxtest::generate(lpm, 60, "--snr 5");
        ASSERT_EQ(t.lines, 60);
        FaxDecoder d;
        ASSERT_TRUE(d.configure(config(lpm), true));
        decoded_t r = run(d, t.audio);
        ASSERT_EQ(r.phased_skip.size(), 1u);
        // The demodulator's filter delays the line by 8 samples (17 taps).
        EXPECT_NEAR(r.phased_skip[0], t.section("phasing") % d.size() + 8, 3) << lpm << " lpm";
        double err = picture_error(r, t);
        printf("FAX %d lpm at 5 dB SNR: mean error %.2f of 255\n", lpm, err);
        EXPECT_LT(err, limit) << lpm << " lpm";
    }
}

// At 120 lpm the start is acted on at the 6th line in a row (120 x 5 / 60 - 4); at 90 lpm
// the plain figure is 3.5, which a whole count never equals: rounded to 4.
TEST(ExtensionsFaxCore, HeaderThresholds) {
    struct {
        int lpm, want;
    } cases[] = {{120, 6}, {90, 4}, {60, 1}, {240, 16}, {48, 1}, {30, 1}};
    for (auto c : cases) {
        FaxDecoder d;
        ASSERT_TRUE(d.configure(config(c.lpm), true));
        EXPECT_EQ(d.header_threshold(), c.want) << c.lpm;
    }
}

TEST(ExtensionsFaxCore, LinesPerMinuteWithoutAWholeLineAreRefused) {
    for (int lpm : {0, -1, -120, 704, 100000}) {
        FaxDecoder d;
        EXPECT_FALSE(d.configure(config(lpm), true)) << lpm;
        EXPECT_FALSE(d.configured());
        s2_t blk[512] = {};
        fax_events_t ev;
        d.process(blk, 512, 0.5f, 12000, ev);  // nothing to do, nothing divided
        EXPECT_TRUE(ev.ev.empty());
    }
    FaxDecoder d;
    ASSERT_TRUE(d.configure(config(120), true));
    EXPECT_FALSE(d.configure(config(0), true));
    EXPECT_EQ(d.size(), 6000) << "a refused configuration leaves the running one";
    ASSERT_TRUE(d.configure(config(703), true));
    EXPECT_EQ(d.size(), 1024);
}

// Hours of reception keep the image buffer at its bound and decoding goes on.
TEST(ExtensionsFaxCore, ImageBufferIsBounded) {
    FaxDecoder d;
    FaxDecoder::config_t c = config(703, false, false);
    ASSERT_TRUE(d.configure(c, true));
    std::vector<s2_t> tone(512);
    for (int i = 0; i < 512; i++) tone[i] = (s2_t) (12000 * sin(2 * M_PI * 2300 * i / 12000.0));
    fax_events_t ev;
    int rows = 0;
    const int lines = FaxDecoder::MAX_ROWS * 2 + 100;
    for (long s = 0; s < (long) lines * 1024; s += 512) {
        d.process(tone.data(), 512, 0, 12000, ev);
        for (auto &e : ev.ev) rows += e.kind == fax_event_t::ROW;
        ev.clear();
    }
    EXPECT_EQ(d.image_capacity(), FaxDecoder::MAX_ROWS);
    EXPECT_GE(d.lines(), lines - 1);
    EXPECT_NEAR(rows, d.lines() * 1024 * 0.0005526213, 2) << "rows keep coming at the 576 scaling";
}

// A shift of half a line drops half a line of samples once: the phasing pulse moves by half
// the width and stays there.
TEST(ExtensionsFaxCore, ShiftOfHalfALineMovesThePictureOnce) {
    std::vector<s2_t> a(6000 * 20);
    double ph = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double u = (i % 6000) / 6000.0;
        ph += 2 * M_PI * (u < 0.1 ? 2300 : 1500) / 12000;
        a[i] = (s2_t) (12000 * sin(ph));
    }
    FaxDecoder d;
    FaxDecoder::config_t c = config(120, false, false);
    c.debug = true;  // every line a row
    ASSERT_TRUE(d.configure(c, true));
    auto centre = [](const std::vector<u1_t> &row) {
        double sx = 0, cx = 0, sy = 0;
        for (int x = 0; x < 1024; x++) {
            double w = row[x] > 128 ? 1 : 0, ang = 2 * M_PI * x / 1024;
            sx += w * cos(ang), sy += w * sin(ang), cx += w;
        }
        double v = atan2(sy, sx) / (2 * M_PI) * 1024;
        return cx ? (v < 0 ? v + 1024 : v) : -1;
    };
    decoded_t before = run(d, std::vector<s2_t>(a.begin(), a.begin() + 512 * 120));
    decoded_t after = run(d, std::vector<s2_t>(a.begin() + 512 * 120, a.end()), 0.5f);
    ASSERT_GE(before.rows.size(), 5u);
    ASSERT_GE(after.rows.size(), 5u);
    double c0 = centre(before.rows[4]), c1 = centre(after.rows[3]), c2 = centre(after.rows.back());
    printf("pulse centre %.1f, after the shift %.1f and %.1f\n", c0, c1, c2);
    EXPECT_NEAR(c0, 51, 4);
    EXPECT_NEAR(fmod(c0 - c1 + 1024, 1024), 512, 6);
    EXPECT_NEAR(c1, c2, 2) << "once";
}

// Phasing lines whose pulse wanders (a spread above a sixth of a line between the 10th and
// 90th percentiles) leave the picture where it is.
decoded_t phasing_with(bool wander) {
    const int size = 6000;
    std::vector<s2_t> a;
    double ph = 0;
    auto put = [&](double hz) {
        ph += 2 * M_PI * hz / 12000;
        a.push_back((s2_t) (12000 * sin(ph)));
    };
    for (int i = 0; i < 12000 * 5; i++) put((i * 600 / 12000) % 2 ? 1500 : 2300);  // start tone, 300 Hz
    unsigned r = 7;
    for (int line = 0; line < 60; line++) {
        r = r * 1103515245 + 12345;
        int at = wander ? (int) ((r >> 8) % size) : 2000;
        for (int k = 0; k < size; k++) put(abs(k - at) < 150 ? 2300 : 1500);
    }
    FaxDecoder d;
    d.configure(config(120), true);
    return run(d, a);
}

TEST(ExtensionsFaxCore, WanderingPhasingPulsesLeaveThePictureUnshifted) {
    EXPECT_TRUE(phasing_with(true).phased_lines.empty());
    decoded_t steady = phasing_with(false);
    ASSERT_EQ(steady.phased_lines.size(), 1u) << "the same start tone with a steady pulse phases";
    EXPECT_NEAR(steady.phased_skip[0], 2000, 20);
}

}  // namespace
