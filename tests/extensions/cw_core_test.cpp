// CW decoder core driven directly: made keying through its timing edge cases, the detector's
// plot points against a direct DFT, training events and the speed it learns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "extensions/CW_decoder/cw_core.h"
#include "tests/extensions/cw_signals.h"

namespace {
using cwtest::ebook_audio;
using cwtest::keyed;
using cwtest::morse_runs;
using cwtest::squeeze;

class ExtensionsCwCoreTest : public ::testing::Test {
  protected:
    static constexpr float RATE = 12000;
    // Fixed 20 wpm (or learning over `train` pulses), tone on 700 Hz, key threshold 20000.
    void fixed20() { start(20, 100); }
    void start(int wpm, int train) {
        dec.init(RATE, wpm, train, ev);
        dec.set_tone(700);
        dec.set_threshold(20000);
        take();
    }
    // The samples in ring-sized blocks, then a closing silence.
    void play(std::vector<s2_t> v) {
        v.resize((v.size() + 511) / 512 * 512 + 60 * 512, 0);
        for (size_t i = 0; i < v.size(); i += 512) {
            dec.process(&v[i], 512, now, ev);
            take();
        }
    }
    void take() {
        for (const cw_event_t &e : ev) {
            if (e.kind == cw_event_t::CHARS) decoded += e.text;
            if (e.kind == cw_event_t::TRAIN) trains.push_back(e.value);
            if (e.kind == cw_event_t::WPM) speeds.push_back(e.value);
            if (e.kind == cw_event_t::PLOT) plots.push_back(e);
        }
        ev.clear();
    }
    CwDecoder dec;
    cw_events_t ev;
    u32 now = 1000;
    std::string decoded;
    std::vector<int> trains, speeds;
    std::vector<cw_event_t> plots;
};

TEST_F(ExtensionsCwCoreTest, MadeKeyingDecodesAtFixedSpeed) {
    fixed20();
    play(keyed("S30 " + morse_runs("PARIS TEST")));
    EXPECT_EQ(squeeze(decoded), "PARIS TEST") << "raw: [" << decoded << "]";
}

struct edge_case_t {
    const char *what, *runs, *text;
};

TEST_F(ExtensionsCwCoreTest, GlitchesSpikesAndRunTogetherCharacters) {
    const edge_case_t cases[] = {
        // The detector output mixes a block with the one before, so a one-block dropout
        // of the tone is a one-block key flip, which the glitch filter ignores...
        {"T with a one-block dropout", "M12 S1 M11 S56", "T"},
        {"E with a one-block dropout", "M4 S1 M3 S56", "E"},
        {"a one-block key-down inside a character gap", "M8 S12 M1 S11 M24 S56", "ET"},
        // ... while two blocks are a real gap.
        {"T with a two-block break", "M11 S2 M11 S56", "I"},
        // "--.---" matches nothing: the short mark is a spike and goes, leaving "-----".
        {"0 with a 3-block spike in a gap", "M24 S8 M24 S2 M3 S3 M24 S8 M24 S8 M24 S56", "0"},
        // A gap just under the character threshold joins two characters; the longest
        // space inside is then taken as the character gap.
        {"Q and T run together after a dash", "M24 S8 M24 S8 M8 S8 M24 S10 M24 S56", "QT"},
        {"5 and E run together after a dot", "M8 S8 M8 S8 M8 S8 M8 S8 M8 S12 M8 S56", "5E"},
        // No spike and no split helps: an error.
        {"seven dashes", "M24 S8 M24 S8 M24 S8 M24 S8 M24 S8 M24 S8 M24 S56", "[err]"},
    };
    for (const auto &k : cases) {
        fixed20();
        decoded.clear();
        play(keyed(std::string("S30 ") + k.runs));
        EXPECT_EQ(squeeze(decoded), k.text) << k.what << ", raw: [" << decoded << "]";
    }
}

TEST_F(ExtensionsCwCoreTest, PlotPointsReadTheToneLevelEveryThirdBlock) {
    fixed20();
    ASSERT_EQ(trains, std::vector<int>{0}) << "a fixed speed is trained at once";
    const int blocks = 90;
    std::vector<s2_t> v = keyed("M" + std::to_string(blocks));
    for (size_t i = 0; i < v.size(); i += 88) dec.process(&v[i], 88, now, ev);
    take();
    ASSERT_EQ(plots.size(), (size_t) blocks / 3);
    // The detector is a DFT bin of each 88-sample block of the audio scaled by 1/4; the bin
    // is centred, so every block has the same magnitude.
    std::complex<double> X = 0;
    for (int n = 0; n < 88; n++) X += 0.25 * v[n] * std::exp(std::complex<double>(0, -2 * M_PI * 5 * n / 88.0));
    double want = 10 * log10(std::abs(X));
    for (size_t i = 1; i < plots.size(); i++) {
        EXPECT_NEAR(plots[i].level_db, want, 0.01) << i;
        EXPECT_NEAR(plots[i].thresh_db, 10 * log10(20000.0), 1e-9);
    }
    // The first point mixes the first block with the start value.
    EXPECT_LT(plots[0].level_db, want);
}

TEST_F(ExtensionsCwCoreTest, TrainingCountsPulsesThenLearnsTheSpeed) {
    struct {
        int unit;  // blocks per dot
    } rows[] = {{6}, {8}, {12}};
    for (auto &r : rows) {
        decoded.clear(), trains.clear(), speeds.clear();
        start(0, 100);
        EXPECT_TRUE(trains.empty()) << "learning starts on the first pulse";
        EXPECT_EQ(dec.wpm(), 0);
        now = 1000;
        play(keyed("S30 " + morse_runs("PARIS PARIS PARIS PARIS PARIS ", r.unit) + morse_runs("TEST ", r.unit)));
        ASSERT_FALSE(trains.empty());
        // Counts rise while learning, then 0 when trained.
        for (size_t i = 1; i + 1 < trains.size(); i++) EXPECT_GE(trains[i], trains[i - 1]) << i;
        EXPECT_EQ(trains.back(), 0);
        EXPECT_EQ(squeeze(decoded).substr(squeeze(decoded).size() - 4), "TEST") << "raw: [" << decoded << "]";
        // PARIS is 50 units a word: wpm = 1200 / dot in ms.
        double dot_ms = r.unit * 88 / RATE * 1000;
        EXPECT_NEAR(dec.wpm(), 1200 / dot_ms, 0.15 * 1200 / dot_ms) << r.unit << " blocks a dot";
        ASSERT_FALSE(speeds.empty()) << "the speed is reported with the first character";
    }
}

std::vector<std::string> words_of(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// Minutes of keying learnt automatically: every word keeps its gaps (no word split in two,
// none run together) from the start to the end, and the speed is shown with the first
// characters. The word gap threshold must not drift towards the character gaps.
TEST_F(ExtensionsCwCoreTest, LongRunsKeepTheirWordGapsAtEverySpeed) {
    // Words that end on a dash give the gaps after dots only character gaps to learn from.
    const struct {
        int wpm;
        const char *phrase;
    } rows[] = {{15, "TEST "}, {20, "TEST "}, {28, "CQ TEST "}, {35, "TEST "},
                {15, "CQ CQ DE DL1ABC TEST 599 K PARIS HERE RST 579 NAME "},
                {25, "CQ CQ DE DL1ABC TEST 599 K PARIS HERE RST 579 NAME "},
                {35, "CQ CQ DE DL1ABC TEST 599 K PARIS HERE RST 579 NAME "}};
    for (const auto &r : rows) {
        const int wpm = r.wpm;
        const std::string phrase = r.phrase;
        std::string text;
        // Two minutes or more: a minute holds 50 wpm units, and a character (with its gap) at most 9.
        while ((int) text.size() < wpm * 2 * 50 / 5) text += phrase;
        std::vector<s2_t> a = ebook_audio(text, wpm);
        if (a.empty()) GTEST_SKIP() << "ebook2cw or mpg123 not installed";
        ASSERT_GT(a.size(), 12000u * 110) << wpm;
        decoded.clear(), speeds.clear();
        start(0, 100);
        dec.set_auto_threshold(true);
        now = 1000;
        std::vector<s2_t> v = a;
        v.resize((v.size() + 511) / 512 * 512 + 60 * 512, 0);
        for (size_t i = 0; i < v.size(); i += 512) {
            dec.process(&v[i], 512, now + (u32) (i / 12000), ev);
            take();
        }
        std::vector<std::string> want = words_of(text), got = words_of(decoded);
        EXPECT_EQ(got, want) << wpm << " wpm, raw: [" << decoded.substr(0, 600) << "]";
        // Reported after a character: the first report is what the page shows with the first characters.
        ASSERT_FALSE(speeds.empty()) << wpm << " wpm: no speed shown";
        EXPECT_NEAR(speeds.front(), wpm, 0.15 * wpm) << wpm << " wpm: the speed shown with the first characters";
        EXPECT_GT(*std::min_element(speeds.begin(), speeds.end()), 0) << wpm << " wpm";
        EXPECT_NEAR(dec.wpm(), wpm, 0.1 * wpm) << wpm << " wpm";
    }
}

// A lone Q ends "CQ": its word space is sent only for a gap longer than a word gap needs,
// which marks stretched by the receiver must not push out of reach.
TEST_F(ExtensionsCwCoreTest, WordSpaceAfterALoneQWithStretchedMarks) {
    const int biases[] = {0, 2, 3};
    for (int bias : biases) {
        decoded.clear();
        start(0, 100);
        std::string runs;
        for (int i = 0; i < 40; i++) runs += morse_runs("CQ TEST ", 8);
        play(keyed("S30 " + cwtest::stretched(runs, bias)));
        std::vector<std::string> got = words_of(decoded);
        int wrong = 0;
        for (const std::string &w : got) wrong += w != "CQ" && w != "TEST";
        EXPECT_EQ(wrong, 0) << "bias " << bias << ", raw: [" << decoded.substr(0, 400) << "]";
        EXPECT_GE(got.size(), 78u) << "bias " << bias;
    }
}

TEST_F(ExtensionsCwCoreTest, OffUntilItsToneIsSet) {
    dec.init(RATE, 20, 100, ev);
    take();
    play(keyed("S30 " + morse_runs("TEST")));
    EXPECT_FALSE(dec.enabled());
    EXPECT_EQ(decoded, "");
    EXPECT_TRUE(plots.empty());
}

}  // namespace
