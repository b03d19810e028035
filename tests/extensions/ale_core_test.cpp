// ALE 2G decoder core: the Golay code against its generator polynomial, error correction and
// the three-fold vote, the word protocol's event lines, and the modem on signals of our own
// 8-FSK generator (tools/ale_gen.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "extensions/ALE_2G/ale_core.h"
#include "tests/extensions/ale_signals.h"

namespace {

using ale::AleDecoder;
using ale::event_t;

// ---- Golay ----

// The systematic extended code made from the generator x^11+x^9+x^7+x^6+x^5+x+1: the
// remainder of data x^11, shifted up one, and an overall parity bit last.
u4_t poly_encode(u2_t d) {
    u4_t r = (u4_t) d << 11;
    for (int i = 22; i >= 11; i--)
        if (r >> i & 1) r ^= 0xAE3u << (i - 11);
    u4_t c = (u4_t) d << 11 | r;
    return c << 1 | (__builtin_popcount(c) & 1);
}

TEST(ExtensionsAleCore, GolayRowsAreTheGeneratorPolynomialsCode) {
    for (int d = 0; d < 4096; d++) ASSERT_EQ(ale::golay_encode((u2_t) d), poly_encode((u2_t) d)) << d;
    for (int j = 0; j < 12; j++) EXPECT_EQ(ale::golay_parity((u2_t) (1 << j)), ale::GOLAY_ROWS[j]);
}

TEST(ExtensionsAleCore, GolayWeightDistribution) {
    std::map<int, int> w;
    for (int d = 0; d < 4096; d++) w[__builtin_popcount(ale::golay_encode((u2_t) d))]++;
    EXPECT_EQ(w, (std::map<int, int>{{0, 1}, {8, 759}, {12, 2576}, {16, 759}, {24, 1}}));
}

TEST(ExtensionsAleCore, GolayCorrectsUpToThreeErrorsAndFlagsFour) {
    std::mt19937 rng(7);
    int checked[5] = {};
    for (int trial = 0; trial < 4000; trial++) {
        u2_t d = (u2_t) (rng() & 0xfff);
        int weight = trial % 5;
        u4_t e = 0;
        while (__builtin_popcount(e) < weight) e |= 1u << (rng() % 24);
        ale::golay_t g = ale::golay_decode(ale::golay_encode(d) ^ e);
        if (weight <= 3) {
            ASSERT_EQ(g.data, d) << "weight " << weight << " pattern " << std::hex << e;
            ASSERT_EQ(g.errors, weight);
        } else {
            ASSERT_EQ(g.errors, 4) << "four errors are flagged, pattern " << std::hex << e;
        }
        checked[weight]++;
    }
    // The syndrome table: 2325 correctable cosets (1 + 24 + 276 + 2024), the rest flagged.
    int n[5] = {};
    for (int s = 0; s < 4096; s++) n[ale::golay_syndrome((u2_t) s) >> 12]++;
    EXPECT_EQ(std::vector<int>(n, n + 5), (std::vector<int>{1, 24, 276, 2024, 1771}));
    for (int c : checked) EXPECT_GT(c, 700);
}

// ---- The vote ----

// The 147 transmitted bits of a word, as the generator lays them: A and the inverted B
// interleaved, a stuff bit, three times.
std::vector<u1_t> word_stream(u4_t w) {
    u4_t a = ale::golay_encode((u2_t) (w >> 12)), b = ale::golay_encode((u2_t) (w & 0xfff)) ^ 0xffffff;
    std::vector<u1_t> bits;
    for (int i = 23; i >= 0; i--) bits.push_back(a >> i & 1), bits.push_back(b >> i & 1);
    bits.push_back(0);
    std::vector<u1_t> s;
    for (int c = 0; c < 3; c++) s.insert(s.end(), bits.begin(), bits.end());
    return s;
}

struct vote_case_t {
    const char *name;
    int split_votes;   // positions where one copy of three is flipped
    int golay_errors;  // positions where all three copies are flipped
    int lost;          // positions where one copy is lost (no symbol)
    bool accepted;
};

class ExtensionsAleCoreVote : public ::testing::TestWithParam<vote_case_t> {};

TEST_P(ExtensionsAleCoreVote, VoteAndGolayDecideTheWord) {
    const vote_case_t &c = GetParam();
    const u4_t w = 2u << 21 | 'K' << 14 | '1' << 7 | 'A';
    std::vector<u1_t> s = word_stream(w);
    // Distinct data positions of the 48: split votes first, then Golay errors, then losses.
    int pos = 0;
    for (int i = 0; i < c.split_votes; i++, pos++) s[pos + 49 * (i % 3)] ^= 1;
    for (int i = 0; i < c.golay_errors; i++, pos++) {
        s[pos] ^= 1, s[pos + 49] ^= 1, s[pos + 98] ^= 1;
    }
    for (int i = 0; i < c.lost; i++, pos++) s[pos + 98] = 2;
    ale::vote_t v = ale::vote_window(s.data(), 0);
    EXPECT_EQ(v.ber, c.split_votes + c.lost);
    // Golay errors land in A or B by position parity; the larger count is the word's.
    int in_a = 0, in_b = 0;
    for (int i = c.split_votes; i < c.split_votes + c.golay_errors; i++) {
        if (i & 1)
            in_b++;
        else
            in_a++;
    }
    EXPECT_EQ(v.golay, std::min(4, std::max(in_a, in_b)));
    EXPECT_EQ(AleDecoder::acquires(v), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(v.word, w);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionsAleCoreVote,
    ::testing::Values(vote_case_t{"Clean", 0, 0, 0, true}, vote_case_t{"TwoSplitOneGolay", 2, 1, 0, true},
                      vote_case_t{"TwentyFiveSplit", 25, 0, 0, true}, vote_case_t{"TwentySixSplit", 26, 0, 0, false},
                      // Two Golay errors in one half.
                      vote_case_t{"TwoSplitTwoGolay", 2, 3, 0, false},
                      vote_case_t{"LostSymbolBitsCountAsSplit", 0, 0, 26, false},
                      vote_case_t{"FewLostBits", 1, 0, 3, true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ExtensionsAleCore, ToneTableIsGrayOrderAndHighBinsAreNoSymbol) {
    std::vector<int> t;
    for (int b = 1; b <= 27; b++) t.push_back(ale::tribit_of_bin(b));
    std::vector<int> want = {0, 1, 1, 3, 3, 2, 2, 6, 6, 7, 7, 5, 5, 4, 4};
    want.resize(27, 8);
    EXPECT_EQ(t, want);
}

// ---- Word protocol ----

u4_t W(int pre, const char *t) { return (u4_t) pre << 21 | (t[0] & 0x7f) << 14 | (t[1] & 0x7f) << 7 | (t[2] & 0x7f); }
u4_t Wv(int pre, u4_t v) { return (u4_t) pre << 21 | (v & 0x1fffff); }

// Event lines without their time stamp and colours, and the other events by name.
std::vector<std::string> plain(const ale::events_t &ev) {
    std::vector<std::string> out;
    for (const event_t &e : ev) {
        switch (e.kind) {
            case event_t::CHARS: {
                std::string s = e.text, o;
                size_t at = s.find("] ");
                if (s[0] == '[' && at != std::string::npos) s = s.substr(at + 2);
                for (size_t i = 0; i < s.size(); i++) {
                    if (s[i] == 0x1b) {
                        while (i < s.size() && s[i] != 'm') i++;
                        continue;
                    }
                    if (s[i] != '\n') o += s[i];
                }
                out.push_back(o);
                break;
            }
            case event_t::EVENT: out.push_back("EXT event"); break;
            case event_t::CALL_EST: out.push_back("EXT call_est"); break;
            case event_t::CALL_EST_TEST: out.push_back("EXT call_est_test"); break;
            case event_t::ACTIVE: out.push_back("EXT active"); break;
            case event_t::INACTIVE: out.push_back("EXT active=0"); break;
        }
    }
    return out;
}

class ExtensionsAleCoreProtocol : public ::testing::Test {
  protected:
    void SetUp() override { start(2); }
    void start(int mode) {
        ale::events_t e;
        d.init(false, 512, 8000, false, e);
        d.set_display(mode);
    }
    // Words one after the other (ber 0 unless given), then the end of the input.
    std::vector<std::string> run(const std::vector<u4_t> &words, int ber = 0) {
        ale::events_t ev;
        for (u4_t w : words) d.protocol_word(w, ber, ev);
        d.flush(true, ev);
        return plain(ev);
    }
    AleDecoder d;
};

TEST_F(ExtensionsAleCoreProtocol, HandshakeStages) {
    using S = std::vector<std::string>;
    EXPECT_EQ(run({W(2, "BBB"), W(2, "BBB"), W(5, "AAA")}, 1),
              (S{"[Call] [From: AAA] [To: BBB] [His BER: 1]", "EXT event"}));
    // The same two stations answering in swapped roles: the response, then the acknowledgement.
    EXPECT_EQ(run({W(2, "AAA"), W(5, "BBB")}), (S{"[Call ACK] [From: BBB] [To: AAA] [His BER: 0]", "EXT event"}));
    EXPECT_EQ(run({W(2, "BBB"), W(5, "AAA")}),
              (S{"[Call EST] [From: AAA] [To: BBB] [His BER: 0]", "EXT call_est", "EXT event"}));
    // A further call between them starts again.
    EXPECT_EQ(run({W(2, "AAA"), W(5, "BBB")}), (S{"[Call] [From: BBB] [To: AAA] [His BER: 0]", "EXT event"}));
    // A third station breaks the chain.
    EXPECT_EQ(run({W(2, "CCC"), W(5, "AAA")})[0], "[Call] [From: AAA] [To: CCC] [His BER: 0]");
}

TEST_F(ExtensionsAleCoreProtocol, SequencesAndTheirLines) {
    struct c_t {
        const char *name;
        std::vector<u4_t> words;
        std::vector<std::string> lines;
    } cases[] = {
        {"this was", {W(3, "K1A"), W(3, "K1A"), W(3, "K1A")}, {"[Sounding THIS WAS] [From: K1A] [His BER: 0]", "EXT event"}},
        {"this is", {W(5, "K1A"), W(5, "K1A")}, {"[Sounding THIS IS] [From: K1A] [His BER: 0]", "EXT event"}},
        {"two soundings", {W(3, "K1A"), W(3, "W2B")},
         {"[Sounding THIS WAS] [From: K1A] [His BER: 0]", "EXT event", "[Sounding THIS WAS] [From: W2B] [His BER: 0]",
          "EXT event"}},
        {"long address, fill", {W(2, "ABC"), W(0, "DEF"), W(7, "G@@"), W(5, "XY@")},
         {"[Call] [From: XY] [To: ABCDEFG] [His BER: 0]", "EXT event"}},
        {"repeated DATA word", {W(3, "ABC"), W(0, "DEF"), W(0, "DEF"), W(7, "GHI")},
         {"[Sounding THIS WAS] [From: ABCDEFGHI] [His BER: 0]", "EXT event"}},
        {"call to nobody heard", {W(2, "ABC")}, {"[To: ABC] [His BER: 0]", "EXT call_est_test", "EXT event"}},
        {"through word and lower case passed over", {W(1, "XYZ"), W(3, "K1A"), W(0, "abc")},
         {"[Sounding THIS WAS] [From: K1A] [His BER: 0]", "EXT event"}},
        {"LQA", {W(2, "BBB"), Wv(6, 0x61u << 14 | 1u << 13 | 2u << 10 | 10u << 5 | 3u), W(5, "AAA")},
         {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "EXT event", "[CMD] [LQA: reply=1 MP=2 SINAD=10 BER=3] [His BER: 0]",
          "EXT event"}},
        {"AMD", {W(2, "BBB"), W(6, "HEL"), W(0, "LO "), W(7, "ALL"), W(5, "AAA")},
         {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "EXT event", "[MSG] [AMD: \"HELLO ALL\"] [His BER: 0]",
          "EXT event"}},
        {"frequency", {W(2, "BBB"), Wv(6, 0x66u << 14 | 1u << 13 | 1u << 8 | 4u << 4 | 2u), Wv(0, 3u << 17 | 0u << 13 | 5u << 9), W(5, "AAA")},
         {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "EXT event", "[CMD] [Freq: con=1 b4(0)=0 1_4_2_3_0.5_0] [His BER: 0]",
          "EXT event"}},
        {"CRC and other", {W(2, "BBB"), Wv(6, 0x78u << 14), Wv(6, 0x71u << 14 | 0x41 << 7 | 0x0a), W(5, "AAA")},
         {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "EXT event", "[CMD] [CRC] [His BER: 0]",
          "[CMD] [Other: q(71) A(41) LF(0a)] [His BER: 0]"}},
        {"DTM without text", {W(5, "AAA"), Wv(6, 0x64u << 14 | 0x12 << 7 | 0x34)},
         {"[Sounding THIS IS] [From: AAA] [His BER: 0]", "EXT event", "[CMD] [DTM: kd=0x12 dc=0x34] [His BER: 0]",
          "EXT event"}},
    };
    for (const c_t &c : cases) {
        start(2);
        EXPECT_EQ(run(c.words), c.lines) << c.name;
    }
}

TEST_F(ExtensionsAleCoreProtocol, DisplayModes) {
    // A call, its response and the acknowledgement, each logged as the next begins, then a
    // message with a command in a last transmission.
    std::vector<u4_t> words = {W(2, "BBB"), W(5, "AAA"), W(2, "AAA"), W(5, "BBB"), W(2, "BBB"), W(5, "AAA"),
                               W(2, "CCC"), Wv(6, 0x61u << 14 | 5), W(6, "HI "), W(5, "DDD")};
    using S = std::vector<std::string>;
    S calls = {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "[Call ACK] [From: BBB] [To: AAA] [His BER: 0]",
               "[Call EST] [From: AAA] [To: BBB] [His BER: 0]", "[Call] [From: DDD] [To: CCC] [His BER: 0]"};
    S lqa = {"[CMD] [LQA: reply=0 MP=0 SINAD=0 BER=5] [His BER: 0]"}, amd = {"[MSG] [AMD: \"HI \"] [His BER: 0]"};
    auto lines = [](const S &all) {
        S o;
        for (const std::string &s : all)
            if (s.rfind("EXT ", 0) != 0) o.push_back(s);
        return o;
    };
    start(2);
    EXPECT_EQ(lines(run(words)), (S{calls[0], calls[1], calls[2], calls[3], lqa[0], amd[0]}));
    // Mode 1: each handshake's last stage, when a message or the end shows it; commands too.
    start(1);
    EXPECT_EQ(lines(run(words)), (S{calls[3], lqa[0], amd[0]}));
    // Mode 0: no commands.
    start(0);
    EXPECT_EQ(lines(run(words)), (S{calls[3], amd[0]}));
    start(0);
    EXPECT_EQ(lines(run({W(2, "BBB"), W(5, "AAA"), W(2, "AAA"), W(5, "BBB"), W(2, "BBB"), W(5, "AAA")})), (S{calls[2]}));
    // Mode 3: the same events with debug lines between them.
    start(3);
    S all = run(words), ev = lines(all), debug;
    S shown;
    for (const std::string &s : ev) (s.rfind("debug: ", 0) == 0 ? debug : shown).push_back(s);
    EXPECT_EQ(shown, (S{calls[0], calls[1], calls[2], calls[3], lqa[0], amd[0]}));
    EXPECT_NE(std::find(debug.begin(), debug.end(), "debug: S_START --- EOF ---"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "debug: S_TO TIS: AAA"), debug.end());
    EXPECT_GT(debug.size(), words.size());
}

TEST_F(ExtensionsAleCoreProtocol, LongAddressesAndTextsStayInsideTheirBuffers) {
    std::vector<u4_t> words = {W(2, "BBB")};
    for (int i = 0; i < 400; i++) words.push_back(W(i & 1 ? 7 : 0, i & 1 ? "XYZ" : "ABC"));
    words.push_back(W(6, "MSG"));
    for (int i = 0; i < 400; i++) words.push_back(W(i & 1 ? 7 : 0, i & 1 ? "UVW" : "RST"));
    for (int i = 0; i < 40; i++) words.push_back(W(6, "CM "));
    words.push_back(W(5, "AAA"));
    std::vector<std::string> out = run(words);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].rfind("[Call] [From: AAA] [To: BBBABCXYZ", 0), 0u) << out[0];
    EXPECT_LE(out[0].size(), (size_t) AleDecoder::MAX_LINE);
    EXPECT_EQ(out[2].rfind("[MSG] [AMD: \"MSGRSTUVW", 0), 0u) << out[2];
    EXPECT_LE(out[2].size(), (size_t) AleDecoder::MAX_LINE);
    // The command list keeps its first commands.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string &s) { return s.rfind("[MSG] [AMD", 0) == 0; }),
              AleDecoder::MAX_CMDS);
}

// ---- The modem on generated signals ----

class ExtensionsAleCoreModem : public ::testing::Test {
  protected:
    // The receiver's 12 kHz audio through the 12-to-8 kHz resampler, in ring blocks.
    std::vector<std::string> decode(const std::vector<s2_t> &s, int mode = 2, bool eof = true) {
        ale::events_t ev, all;
        d.init(true, 512, 12000, false, ev);
        d.set_display(mode);
        d.set_freq(7102.625);
        for (size_t i = 0; i + 512 <= s.size(); i += 512) {
            d.input_block(&s[i], 512, 0, ev);
            all.insert(all.end(), ev.begin(), ev.end());
            ev.clear();
        }
        if (eof) d.input_block(nullptr, 0, 0, all);
        return plain(all);
    }
    AleDecoder d;
};

TEST_F(ExtensionsAleCoreModem, CallAckAndEstablishedCall) {
    std::vector<s2_t> s = aletest::generate({"TO:BBB TO:BBB TO:BBB TIS:AAA", "TO:AAA TIS:BBB", "TO:BBB TIS:AAA"},
                                            "--base 125 --gap 0.6");
    ASSERT_GT(s.size(), 12000u);
    using S = std::vector<std::string>;
    EXPECT_EQ(decode(s), (S{"EXT active", "[Call] [From: AAA] [To: BBB] [His BER: 0]", "EXT event",
                            "[Call ACK] [From: BBB] [To: AAA] [His BER: 0]", "EXT event",
                            "[Call EST] [From: AAA] [To: BBB] [His BER: 0]", "EXT call_est", "EXT event",
                            "EXT active=0"}));
    EXPECT_EQ(d.words_handed(), 8);
}

// Sequences on the air: each signal's event lines at display mode 2 (time stamps and colours
// taken off), with white noise at 10 dB SNR in 3 kHz where noted.
struct air_case_t {
    const char *name;
    std::vector<std::string> tx;
    std::vector<std::string> lines;
    std::string extra;
};

class ExtensionsAleCoreAir : public ExtensionsAleCoreModem, public ::testing::WithParamInterface<air_case_t> {};

TEST_P(ExtensionsAleCoreAir, SignalGivesItsEventLines) {
    const air_case_t &c = GetParam();
    std::vector<s2_t> s = aletest::generate(c.tx, "--base 125 --gap 0.7 " + c.extra);
    ASSERT_GT(s.size(), 12000u);
    std::vector<std::string> lines;
    for (const std::string &l : decode(s))
        if (l.rfind("EXT ", 0) != 0) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionsAleCoreAir,
    ::testing::Values(
        air_case_t{"ThisWas", {"TWAS:K1A TWAS:K1A TWAS:K1A TWAS:K1A"}, {"[Sounding THIS WAS] [From: K1A] [His BER: 0]"}, ""},
        air_case_t{"ThisIsInNoise", {"TIS:W2B TIS:W2B TIS:W2B"}, {"[Sounding THIS IS] [From: W2B] [His BER: 0]"}, "--snr 12"},
        air_case_t{"RepeatedDataAndFill",
                   {"TO:ABC DATA:DEF DATA:DEF REP:G@@ TIS:XY@"},
                   {"[Call] [From: XY] [To: ABCDEFG] [His BER: 0]"}, ""},
        // LQA: reply 1, MP 2, SINAD 10, BER 3 in the command word's 14 low bits.
        air_case_t{"Lqa",
                   {"TO:BBB CMD#186943 TIS:AAA"},
                   {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "[CMD] [LQA: reply=1 MP=2 SINAD=10 BER=3] [His BER: 0]"}, ""},
        air_case_t{"Amd",
                   {"TO:BBB CMD:HEL DATA:LO%20 REP:ALL TIS:AAA"},
                   {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "[MSG] [AMD: \"HELLO ALL\"] [His BER: 0]"}, ""}),
    [](const auto &i) { return std::string(i.param.name); });

// The handshake in each display mode.
TEST_F(ExtensionsAleCoreModem, DisplayModesOnTheAir) {
    std::vector<s2_t> s = aletest::generate({"TO:BBB TO:BBB TIS:AAA", "TO:AAA TIS:BBB", "TO:BBB CMD#186943 TIS:AAA"},
                                            "--base 125 --gap 0.7");
    ASSERT_GT(s.size(), 12000u);
    using S = std::vector<std::string>;
    auto lines = [&](int mode) {
        S o;
        for (const std::string &l : decode(s, mode))
            if (l.rfind("EXT ", 0) != 0 && (mode != 3 || l.rfind("debug: ", 0) != 0)) o.push_back(l);
        return o;
    };
    const S call = {"[Call] [From: AAA] [To: BBB] [His BER: 0]", "[Call ACK] [From: BBB] [To: AAA] [His BER: 0]",
                    "[Call EST] [From: AAA] [To: BBB] [His BER: 0]", "[CMD] [LQA: reply=1 MP=2 SINAD=10 BER=3] [His BER: 0]"};
    EXPECT_EQ(lines(0), (S{call[2]}));
    EXPECT_EQ(lines(1), (S{call[2], call[3]}));
    EXPECT_EQ(lines(2), call);
    EXPECT_EQ(lines(3), call);
    size_t debug = 0;
    for (const std::string &l : decode(s, 3)) debug += l.rfind("debug: ", 0) == 0;
    EXPECT_GT(debug, 10u);
}

// A steady carrier, silence and noise give no words.
TEST_F(ExtensionsAleCoreModem, CarrierSilenceAndNoiseGiveNothing) {
    std::vector<s2_t> s(12000 * 20);
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 3000);
    for (size_t i = 0; i < s.size(); i++) {
        double t = i / 12000.0;
        double x = i < 12000 * 5 ? 0 : i < 12000 * 10 ? 9000 * sin(2 * M_PI * 1125 * t) : g(rng);
        s[i] = (s2_t) std::clamp(x, -32767.0, 32767.0);
    }
    EXPECT_EQ(decode(s), std::vector<std::string>{});
    EXPECT_EQ(d.words_handed(), 0);
}

// Noise as a receiver's passband leaves it, between the transmissions too: its windows may
// hold a code word, and such a false start must neither hide the next real word nor keep
// the decoder active. Two handshakes, the second with a message, at 5 dB SNR in 3 kHz.
TEST_F(ExtensionsAleCoreModem, HandshakesInPassbandNoise) {
    using S = std::vector<std::string>;
    for (int seed = 1; seed <= 4; seed++) {
        std::vector<s2_t> s = aletest::generate(
            {"TO:BBB TO:BBB TO:BBB TIS:AAA", "TO:AAA TIS:BBB", "TO:BBB CMD:HEL DATA:LO%20 REP:ALL TIS:AAA",
             "TO:BBB TO:BBB TO:BBB TIS:AAA", "TO:AAA TIS:BBB", "TO:BBB TIS:AAA"},
            "--base 125 --gap 0.8 --snr 5 --band 0 1980 --seed " + std::to_string(seed));
        ASSERT_GT(s.size(), 12000u);
        S kinds;
        for (const std::string &l : decode(s))
            if (l[0] == '[') kinds.push_back(l.substr(0, l.find("] [")) + "]");
        EXPECT_EQ(kinds, (S{"[Call]", "[Call ACK]", "[Call EST]", "[MSG]", "[Call]", "[Call ACK]", "[Call EST]"}))
            << "seed " << seed;
    }
}

// The panel tunes 690 Hz above the channel: its tones 750..2500 Hz land at 60 + 250 i Hz,
// the middle of each tone's pair of bins, so a station 80 Hz off either way still decodes
// (tone 0 at -20 Hz falls below the dial and is lost; the vote and the code carry it).
TEST_F(ExtensionsAleCoreModem, CallsDecodeEightyHertzOffEitherWay) {
    for (int off : {-80, 0, 80}) {
        for (int seed = 1; seed <= 3; seed++) {
            std::vector<s2_t> s = aletest::generate(
                {"TO:BBB TO:BBB TIS:AAA"}, "--base " + std::to_string(60 + off) + " --low-cut 50 --snr 3 --band 50 2100 --seed " +
                                               std::to_string(seed));
            ASSERT_GT(s.size(), 12000u);
            std::vector<std::string> lines = decode(s);
            bool call = std::any_of(lines.begin(), lines.end(),
                                    [](const std::string &l) { return l.rfind("[Call] [From: AAA] [To: BBB]", 0) == 0; });
            EXPECT_TRUE(call) << "offset " << off << " Hz, seed " << seed;
        }
    }
}

}  // namespace
