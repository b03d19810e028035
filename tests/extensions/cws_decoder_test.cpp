// The Morse decoder on keyed envelopes: speed learning, debounce, gap rules and the table.
#include "extensions/CW_skimmer/cws_decoder.h"

#include <gtest/gtest.h>

#include "tests/extensions/cws_morse.h"

namespace {

constexpr int RATE = 12000;

// Runs the envelope through a fresh ring pair in chunks of a skimmer frame; returns the text.
std::string decode(CwDecoder &d, const std::vector<float> &env) {
    SpRing<float> in(RATE);
    SpRing<unsigned char> out(4096);
    d.set_reader(&in);
    d.set_writer(&out);
    std::string text;
    for (size_t pos = 0; pos < env.size();) {
        size_t n = std::min<size_t>(256, env.size() - pos);
        for (size_t i = 0; i < n; i++) in.write_at(i) = env[pos + i];
        in.commit_write(n);
        pos += n;
        while (d.canProcess()) d.process();
        for (size_t i = 0; i < out.available(); i++) text += (char) out.read_at(i);
        out.commit_read(out.available());
    }
    return text;
}

std::vector<float> with_silence(std::vector<int> ms) {
    ms.insert(ms.begin(), -500);
    ms.push_back(-1500);
    return cwstest::envelope(ms, RATE);
}

TEST(ExtensionsCwsDecoder, TwentyWpmLearnsDitAndSpeed) {
    CwDecoder d(RATE, false);
    EXPECT_EQ(d.block(), 60u);
    std::string text = "PARIS PARIS PARIS PARIS PARIS PARIS PARIS PARIS";
    std::string got = decode(d, with_silence(cwstest::runs(text, 20)));
    // The first dahs teach the dah length, and with it the dits begin to count.
    EXPECT_NE(cwstest::squeeze(got).find("PARIS PARIS PARIS PARIS PARIS"), std::string::npos) << got;
    EXPECT_NEAR(d.dit_ms(), 60, 2);
    EXPECT_NEAR(d.dah_ms(), 180, 4);
    EXPECT_NEAR(d.gap_ms(), 60, 3);
    // The running mean of 3600 / dah truncates: from 0 it settles at 19 for a steady 20.
    EXPECT_GE(d.wpm(), 19u);
    EXPECT_LE(d.wpm(), 20u);
}

TEST(ExtensionsCwsDecoder, FirstWordReadAgainWithTheLearnedLengths) {
    // At 35 wpm the character gap (103 ms) is under the starting 2.5 x 50 ms: the first
    // characters ran together until the gap was learned. Characters wait for 16 marks and
    // those are read again with what they taught.
    for (double wpm : {35.0, 30.0, 12.0}) {
        CwDecoder d(RATE, false);
        std::string got = cwstest::squeeze(decode(d, with_silence(cwstest::runs("KX9QB QRZ PSE K", wpm))));
        EXPECT_EQ(got, "KX9QB QRZ PSE K") << wpm << " wpm";
        EXPECT_FALSE(d.learning());
    }
    // A burst of fewer marks is written as it came at the pause, and the next one learns again.
    CwDecoder d(RATE, false);
    std::vector<int> ms = cwstest::runs("TU", 20);
    ms.push_back(-1200);
    for (int x : cwstest::runs("KX9QB QRZ", 35)) ms.push_back(x);
    EXPECT_EQ(cwstest::squeeze(decode(d, with_silence(ms))), "TU KX9QB QRZ");
}

TEST(ExtensionsCwsDecoder, PulsesByLength) {
    struct {
        int ms;
        const char *text;
    } cases[] = {
        {10, ""}, {20, ""}, {30, "E"}, {60, "E"}, {180, "T"}, {290, "T"}, {320, ""}, {600, ""},
    };
    for (auto &c : cases) {
        CwDecoder d(RATE, false);
        EXPECT_EQ(cwstest::squeeze(decode(d, with_silence({c.ms}))), c.text) << c.ms << " ms";
    }
}

TEST(ExtensionsCwsDecoder, PausesBetweenTwoDits) {
    // gap_ms starts at 50: a character ends at 2.5 x gap (125 ms), a word at 5 x gap (250 ms).
    struct {
        int pause;
        const char *text;
    } cases[] = {
        {60, "I"}, {100, "I"}, {130, "EE"}, {245, "EE"}, {260, "E E"}, {600, "E E"},
    };
    for (auto &c : cases) {
        CwDecoder d(RATE, false);
        EXPECT_EQ(cwstest::squeeze(decode(d, with_silence({60, -c.pause, 60}))), c.text) << c.pause << " ms";
    }
}

TEST(ExtensionsCwsDecoder, ElementEchoAndReset) {
    CwDecoder d(RATE, true);
    EXPECT_EQ(cwstest::squeeze(decode(d, with_silence({60, -60, 180}))), ".-A");
    d.reset();
    EXPECT_EQ(d.wpm(), 0u);
    EXPECT_EQ(d.dit_ms(), 50);
    EXPECT_EQ(d.dah_ms(), 100);
    EXPECT_EQ(d.gap_ms(), 50);
}

TEST(ExtensionsCwsDecoder, TableAgainstTheInternationalPatterns) {
    // Patterns the table leaves out, and the '=' that it has as code 46 for '-'.
    const std::string absent = "=";
    for (auto &[c, p] : cwstest::patterns()) {
        unsigned code = 1;
        for (char e : p) code = 2 * code + (e == '.' ? 1 : 0);
        if (absent.find(c) != std::string::npos) continue;
        EXPECT_EQ(CwDecoder::character(code), c) << p;
    }
    for (unsigned code : {0u, 1u, 16u, 17u, 26u, 255u, 256u, 300u, 511u, 100000u})
        EXPECT_EQ(CwDecoder::character(code), '_') << code;
    // Nine dits: code 1023, beyond the table.
    CwDecoder d(RATE, false);
    std::vector<int> nine;
    for (int i = 0; i < 9; i++) nine.push_back(60), nine.push_back(-60);
    EXPECT_EQ(cwstest::squeeze(decode(d, with_silence(nine))), "_");
}

}  // namespace
