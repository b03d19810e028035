// The skimmer's lanes: ebook2cw recordings mixed with sox decode on their lanes, the word
// filter, the character hold, and the lane values of each mode against a direct DFT.
#include "extensions/CW_skimmer/cws_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <algorithm>

#include "tests/extensions/cws_morse.h"
#include "tests/test_util.h"

namespace {

constexpr int RATE = 12000;

std::map<int, std::string> by_lane(const cws_chars_t &chars, std::map<int, int> *wpm = nullptr) {
    std::map<int, std::string> m;
    for (const cws_char_t &c : chars) {
        m[c.freq_hz] += c.c;
        if (wpm) (*wpm)[c.freq_hz] = c.wpm;
    }
    return m;
}

// The lane frequency nearest f.
int lane_of(const CwSkimmer &s, int f) {
    int best = 0;
    for (int k = 0; k < CwSkimmer::N_LANES; k++)
        if (std::abs(s.lane_freq(k) - f) < std::abs(s.lane_freq(best) - f)) best = k;
    return s.lane_freq(best);
}

// 22 wpm, not 30, on the fastest: at 12 kHz a frame lasts 21 ms, and a 40 ms dit that straddles
// two frames reads under the key threshold in both.
class ExtensionsCwsCoreEbook : public ::testing::TestWithParam<bool> {};

TEST_P(ExtensionsCwsCoreEbook, ThreeSignalsDecodeOnTheirLanes) {
    bool noisy = GetParam();
    int rc = 0;
    testutil::run("command -v ebook2cw >/dev/null && command -v mpg123 >/dev/null && command -v sox >/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "ebook2cw, mpg123 or sox not installed";
    struct sig_t {
        int hz, wpm;
        std::string text;
    } sigs[] = {{600, 15, "CQ CQ DE DL1ABC K"}, {900, 18, "VVV DE OK2XYZ"}, {1400, 22, "QRZ DE G4ABC"}};
    std::string dir = testutil::make_temp_dir("cws_ebook");
    std::string mix = "sox -m";
    for (auto &s : sigs) {
        // Four times: the first words go to learning the speed.
        std::string cmd = "cd " + dir + " && echo '" + s.text + " " + s.text + " " + s.text + " " + s.text + "' | HOME=" + dir +
                          " ebook2cw -w " + std::to_string(s.wpm) + " -f " + std::to_string(s.hz) +
                          " -s 12000 -o s" + std::to_string(s.hz) + " >/dev/null 2>&1 && mpg123 -q -w s" +
                          std::to_string(s.hz) + ".wav s" + std::to_string(s.hz) + "0000.mp3";
        testutil::run(cmd, &rc);
        ASSERT_EQ(rc, 0) << cmd;
        mix += " -v 0.3 s" + std::to_string(s.hz) + ".wav";
    }
    std::string cmd = "cd " + dir + " && ";
    if (noisy) {
        cmd += "sox -R -n -r 12000 -b 16 -c 1 noise.wav synth 60 whitenoise vol 0.25 && ";
        mix += " -v 1 noise.wav";
    }
    cmd += mix + " mix.wav && sox mix.wav -t raw -e signed -b 16 -c 1 -r 12000 mix.raw";
    testutil::run(cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd;
    std::ifstream f(dir + "/mix.raw", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(raw.size(), (size_t) RATE * 2 * 10);
    std::vector<s2_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);

    CwSkimmer sk;
    sk.start(RATE);
    cws_chars_t out;
    // Blocks of the audio ring's size.
    for (size_t i = 0; i < pcm.size(); i += 512) sk.process(pcm.data() + i, (int) std::min<size_t>(512, pcm.size() - i), out);
    std::map<int, int> wpm;
    auto lanes = by_lane(out, &wpm);
    for (auto &s : sigs) {
        int f0 = lane_of(sk, s.hz);
        std::string got = cwstest::squeeze(lanes[f0]);
        EXPECT_NE(got.find(s.text), std::string::npos) << s.hz << " Hz lane " << f0 << ": [" << got << "]";
        EXPECT_NEAR(wpm[f0], s.wpm, 3) << s.hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Mix, ExtensionsCwsCoreEbook, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? std::string("WithNoise") : std::string("Clean"); });

TEST(ExtensionsCwsCore, WordFilterHidesNoiseWords) {
    struct {
        const char *in, *shown;
    } cases[] = {
        {"E T I EE TI TEE ", ""},
        {"TEST ", "TEST "},
        {"E TEST ", "TEST "},
        {"IT IS TEA ", "IS TEA "},
        {"CQ DE K ", "CQ DE K "},
        {"EEEEEEA ", "EEEEA "},  // four characters are held at most
    };
    for (auto &c : cases) {
        CwSkimmer sk;
        sk.start(RATE);
        cws_chars_t out;
        for (const char *p = c.in; *p; p++) sk.filter(5, *p, out);
        std::string shown;
        for (auto &ch : out) {
            shown += ch.c;
            EXPECT_EQ(ch.freq_hz, 234);
        }
        EXPECT_EQ(shown, c.shown) << c.in;
    }
}

// A keyed tone on lane 20 (937.5 Hz), one 256-sample frame per step of the envelope.
std::vector<float> keyed_tone(const std::string &text, double amp) {
    std::vector<float> env = cwstest::envelope(cwstest::runs(text, 20), RATE), s(env.size());
    for (size_t i = 0; i < env.size(); i++) s[i] = (float) (amp * env[i] * cos(2 * M_PI * 20 * (double) i / 256));
    return s;
}

TEST(ExtensionsCwsCore, NothingSentBeforeEightCharacters) {
    CwSkimmer sk;
    sk.start(RATE);
    cws_chars_t out;
    auto run = [&](const std::vector<float> &s) {
        for (size_t i = 0; i + 256 <= s.size(); i += 256) sk.process_frame(s.data() + i, out);
    };
    std::vector<float> quiet(2 * RATE, 0.0f);
    run(quiet);
    // Dahs only, so the decoder's starting lengths already read them: "MM OO " is six characters.
    run(keyed_tone("MM OO", 0.5));
    run(quiet);
    EXPECT_EQ(by_lane(out).count(937), 0u) << by_lane(out)[937];
    run(keyed_tone("MM", 0.5));
    run(quiet);
    // All nine at once (the very first mark may still read short while the levels settle).
    std::string shown = by_lane(out)[937];
    EXPECT_EQ(shown.size(), 9u) << shown;
    EXPECT_EQ(shown.substr(1), "M OO MM ");
}

// |X[k]| of the Hamming-windowed frame, summed directly in double.
std::vector<double> dft_mag(const std::vector<float> &x) {
    std::vector<double> m(128);
    for (int k = 0; k < 128; k++) {
        double re = 0, im = 0;
        for (int i = 0; i < 256; i++) {
            double w = 0.54 - 0.46 * cos(2 * M_PI * i / 255);
            re += w * x[i] * cos(2 * M_PI * k * i / 256);
            im -= w * x[i] * sin(2 * M_PI * k * i / 256);
        }
        m[k] = std::hypot(re, im);
    }
    return m;
}

TEST(ExtensionsCwsCore, LaneValuesByModeAndSharpening) {
    // From 4.0 one frame of a lone tone moves the floor by its (near zero) estimate.
    const double noise = 4.0 * (1 - 85.333336 / RATE);
    struct {
        int mode;
        bool sharpen;
        int bin;
        double times_noise;  // the tone bin's plain magnitude over the floor
    } cases[] = {
        {0, false, 20, 3.0}, {0, false, 20, 0.5}, {1, false, 20, 3.0}, {1, false, 20, 0.5},
        {2, false, 20, 6.05}, {2, false, 20, 5.9}, {1, true, 20, 8.0}, {1, true, 0, 8.0},
        {1, true, 127, 8.0}, {0, true, 1, 8.0},
    };
    for (auto &c : cases) {
        std::vector<float> unit(256);
        for (int i = 0; i < 256; i++) unit[i] = (float) cos(2 * M_PI * c.bin * i / 256);
        double amp = c.times_noise * noise / dft_mag(unit)[c.bin];
        std::vector<float> x(256);
        for (int i = 0; i < 256; i++) x[i] = (float) (amp * unit[i]);
        std::vector<double> m = dft_mag(x);
        if (c.sharpen) {
            std::vector<double> s(128);
            for (int k = 0; k < 128; k++) {
                double nb = k == 0 ? m[1] / 2 : k == 127 ? m[126] / 2 : (m[k - 1] + m[k + 1]) / 4;
                s[k] = std::max(0.0, m[k] - nb);
            }
            m = s;
        }
        CwSkimmer sk;
        sk.start(RATE);
        sk.set_params(c.mode, c.sharpen);
        cws_chars_t out;
        sk.process_frame(x.data(), out);
        ASSERT_NEAR(sk.noise(), noise, 1e-3);
        for (int k = 0; k < 128; k++) {
            double want = c.mode == 0 ? std::max(1.0, m[k] / noise)
                          : c.mode == 1 ? std::max(0.0, m[k] - noise)
                                        : (m[k] >= 6 * noise ? 1.0 : 0.0);
            EXPECT_NEAR(sk.values()[k], want, 2e-3 * std::max(1.0, want))
                << "mode " << c.mode << " sharpen " << c.sharpen << " bin " << c.bin << " lane " << k;
        }
    }
}

TEST(ExtensionsCwsCore, LanesAllocatedOnlyWhenStarted) {
    CwSkimmer sk;
    EXPECT_FALSE(sk.started());
    size_t idle = sk.memory();
    EXPECT_LT(idle, 8192u);
    sk.start(RATE);
    // A block and a frame of floats, twice over, and 32 characters per lane.
    EXPECT_GE(sk.memory(), 128u * (2 * (RATE / 200 + CwSkimmer::N_FFT) * sizeof(float) + 32));
    EXPECT_EQ(sk.lane_freq(1), 46);
    EXPECT_EQ(sk.lane_freq(127), 5953);
    // The last user leaves: the lanes go, and a start makes them again.
    sk.release();
    EXPECT_FALSE(sk.started());
    EXPECT_LT(sk.memory(), 8192u);
    cws_chars_t out;
    s2_t block[512] = {};
    sk.process(block, 512, out);  // a block that comes late does nothing
    sk.start(RATE);
    EXPECT_GE(sk.memory(), 128u * (2 * (RATE / 200 + CwSkimmer::N_FFT) * sizeof(float) + 32));
}

// Keyed audio through the real path (ring blocks of 512 samples): a tone at `hz` keyed with
// 5 ms edges at `wpm`, over white noise of `sigma` (fixed seed); 1 s of noise before and after.
std::vector<s2_t> keyed_audio(const std::vector<int> &runs, double hz, double amp, double sigma, unsigned seed) {
    std::vector<float> env = cwstest::envelope(runs, RATE);
    std::vector<float> e(RATE, 0.0f);
    e.insert(e.end(), env.begin(), env.end());
    e.insert(e.end(), RATE, 0.0f);
    const int edge = RATE / 200;
    std::vector<s2_t> s(e.size());
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, sigma);
    double k = 0;
    for (size_t i = 0; i < e.size(); i++) {
        k += (e[i] - k) / edge;  // a soft key
        double v = amp * k * sin(2 * M_PI * hz * (double) i / RATE) + g(rng);
        s[i] = (s2_t) std::clamp(v, -32767.0, 32767.0);
    }
    return s;
}

std::map<int, std::string> skim(const std::vector<s2_t> &s) {
    CwSkimmer sk;
    sk.start(RATE);
    cws_chars_t out;
    for (size_t i = 0; i + 512 <= s.size(); i += 512) sk.process(&s[i], 512, out);
    sk.flush(out);
    std::map<int, std::string> m;
    for (auto &[f, t] : by_lane(out)) m[f] = cwstest::squeeze(t);
    return m;
}

// A tone shows on one lane (its window spreads it over its neighbours, which stay quiet),
// at speeds up to 35 wpm (in noise 10 dB under it in 2500 Hz, 20 dB at 35 wpm); and in
// noise alone nothing shows.
TEST(ExtensionsCwsCore, OneLanePerSignalAtEverySpeed) {
    const std::string text = "CQ CQ DE DL1ABC DL1ABC PSE K VVV DE OK2XYZ QRZ 73";
    const double sigma = 1000;
    for (auto [wpm, snr] : {std::pair{15.0, 10.0}, {25.0, 10.0}, {35.0, 20.0}}) {
        // Key-down power over the noise's in 2500 Hz of the 6000 Hz band.
        const double amp = sqrt(2 * sigma * sigma * 2500 / 6000 * pow(10, snr / 10));
        for (double hz : {937.5, 960.0}) {  // on a lane, and halfway between two
            auto lanes = skim(keyed_audio(cwstest::runs(text, wpm), hz, amp, sigma, (unsigned) wpm));
            ASSERT_EQ(lanes.size(), 1u) << wpm << " wpm " << hz << " Hz: " << testing::PrintToString(lanes);
            EXPECT_NEAR(lanes.begin()->first, hz, 47);
            // The first words go to learning the speed.
            EXPECT_NE(lanes.begin()->second.find("VVV DE OK2XYZ"), std::string::npos)
                << wpm << " wpm " << hz << " Hz: " << lanes.begin()->second;
        }
    }
    std::vector<s2_t> noise(RATE * 120);
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0, 3000);
    for (s2_t &x : noise) x = (s2_t) std::clamp(g(rng), -32767.0, 32767.0);
    EXPECT_EQ(skim(noise), (std::map<int, std::string>{})) << "two minutes of noise";
}

// At 35 wpm a dit and a gap are 34 ms, and the 20 ms debounce in 5 ms blocks keeps a key
// state only from about 27 ms: a keyer that sends dits 5 ms short (as ebook2cw does) or
// long loses dits or gaps unless the lane learns where its key times stand.
TEST(ExtensionsCwsCore, LightAndHeavyKeyingAt35Wpm) {
    const std::string text = "CQ CQ DE DL1ABC DL1ABC PSE K VVV DE OK2XYZ QRZ 73";
    const double sigma = 1000, amp = sqrt(2 * sigma * sigma * 2500 / 6000 * pow(10, 6 / 10.0));
    for (int weight : {-5, 0, 5}) {
        std::vector<int> runs = cwstest::runs(text, 35);
        for (int &r : runs) r += weight;  // marks longer by weight, spaces shorter
        auto lanes = skim(keyed_audio(runs, 937.5, amp, sigma, 7));
        ASSERT_EQ(lanes.size(), 1u) << weight << " ms: " << testing::PrintToString(lanes);
        EXPECT_NE(lanes.begin()->second.find("DL1ABC PSE K VVV DE OK2XYZ QRZ 73"), std::string::npos)
            << weight << " ms: " << lanes.begin()->second;
    }
}

}  // namespace
