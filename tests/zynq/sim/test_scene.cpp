// The scene's signals, measured by their spectra against the textbook numbers.
#include <cmath>
#include <fstream>

#include "tests/spectrum_util.h"
#include "tests/test_util.h"
#include "zynq/sim/json.h"
#include "zynq/sim/scene.h"

namespace {
using sim::cf32;

// `p` is a mean of squared sample magnitudes, so 1.0 reads about -91.3 dBm and each factor of ten
// adds 10 dB. A power of zero gives minus infinity, which still passes the "less than" checks.
double smeter_dbm(double p) { return 10 * std::log10(p * 1.4904801e-08) - 13; }

// A scene that parses with warnings fails the test too, so a misspelt signal can't silently leave
// a spectrum empty. The streamed `warn[0]` is evaluated only when the check fails, that is when an
// element exists.
sim::Scene scene_of(const std::string &json) {
    sim::Scene sc;
    std::string err;
    std::vector<std::string> warn;
    EXPECT_TRUE(sim::parse_scene(json, &sc, &err, &warn)) << err;
    EXPECT_TRUE(warn.empty()) << warn[0];
    return sc;
}

// Each call makes its own noise generator with a fixed seed, so results repeat and don't depend on
// the order of calls. A signal lands at its own frequency minus `fc`. `n0` is the index of the
// first sample; tests tied to the start of a keying cycle pass 0.
std::vector<cf32> baseband(const sim::Scene &sc, double fc, double fs, int n, s64 n0 = 1000) {
    std::vector<cf32> out(n);
    sim::Noise noise(7);
    sim::RenderScratch scratch;
    sim::render(sc, fc, fs, n0, n, 1.0, noise, scratch, out.data());
    return out;
}

double mean_power(const std::vector<cf32> &x) {
    double p = 0;
    for (auto v : x) p += std::norm(v);
    return p / x.size();
}

// Writes a 16-bit PCM file with the usual 44-byte header. `samples` holds the channels
// interleaved, so its size already counts all of them. The integers go out as they lie in memory,
// which needs a little-endian host, and samples must stay within -1..1 or the 16-bit cast wraps.
void write_wav(const std::string &path, int rate, int chans, const std::vector<float> &samples) {
    std::ofstream f(path, std::ios::binary);
    auto u32le = [&](u32 v) { f.write((const char *) &v, 4); };
    auto u16le = [&](u16 v) { f.write((const char *) &v, 2); };
    u32 data = (u32) samples.size() * 2;
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    u32le(36 + data);
    f.write("WAVEfmt ", 8);
    u32le(16);
    u16le(1);
    u16le((u16) chans);
    u32le((u32) rate);
    u32le((u32) rate * chans * 2);
    u16le((u16) (chans * 2));
    u16le(16);
    f.write("data", 4);
    u32le(data);
    for (float s : samples) u16le((u16) (int16_t) std::lrint(s * 32767));
}
}  // namespace

TEST(SimScene, CarrierLevelReadsAsItsDbm) {
    // An unmodulated carrier has constant magnitude, so its mean power is exact for any block
    // length and the tolerance can be tight. The noise is set far below the weakest level.
    for (double dbm : {-73.0, -120.0, -20.0}) {
        sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "carrier", "freq_khz": 7001, "dbm": )" +
                                 std::to_string(dbm) + "}]}");
        EXPECT_NEAR(smeter_dbm(mean_power(baseband(sc, 7000e3, 12000, 4096))), dbm, 0.01);
    }
}

TEST(SimScene, NoiseFloorIsPerKilohertz) {
    sim::Scene sc = scene_of(R"({"noise_dbm": -125, "signals": []})");
    for (double fs : {12000.0, 48000.0, 960000.0}) {
        // The total grows with the bandwidth: -125 dBm per kHz gives about -114.2 at 12 kHz and
        // -95.2 at 960 kHz. Averaging 65536 samples keeps the random scatter well inside 0.2 dB.
        double got = smeter_dbm(mean_power(baseband(sc, 1e6, fs, 1 << 16)));
        EXPECT_NEAR(got, -125 + 10 * std::log10(fs / 1000), 0.2) << fs;
    }
}

TEST(SimScene, CarrierAppearsAtItsOffset) {
    // In 12 kHz this noise adds up to about -129 dBm, so the -120 limit at the end separates it
    // from a -50 dBm carrier that leaks or folds into the channel.
    sim::Scene sc = scene_of(R"({"noise_dbm": -140, "signals": [{"kind": "carrier", "freq_khz": 10000, "dbm": -50}]})");
    // `want` is the carrier minus `fc`: 10000 - 10000.5 kHz gives -500 Hz, which also checks the
    // sign. The last case renders the whole band from a centre of 0.
    struct Case {
        double fc, fs, want;
    } cases[] = {{9999e3, 12000, 1000}, {10000.5e3, 12000, -500}, {9950e3, 240000, 50000}, {0, 122.88e6, 10e6}};
    for (const Case &c : cases) {
        auto s = testspec::spectrum(baseband(sc, c.fc, c.fs, 8192), c.fs);
        EXPECT_NEAR(s.freq(s.peak()), c.want, s.bin_hz()) << c.fs;
        EXPECT_NEAR(10 * std::log10(s.tone(c.want)), 10 * std::log10(std::pow(sim::level_to_amplitude(-50), 2)), 0.3);
    }
    // Out of the channel: nothing but noise.
    EXPECT_LT(smeter_dbm(mean_power(baseband(sc, 10020e3, 12000, 4096))), -120);
}

TEST(SimScene, ModulationSpectra) {
    // 12000 samples at this rate last one second, so tones at whole hertz complete whole cycles in
    // the block.
    const double fs = 12000, fc = 9500e3;
    auto db = [](double p) { return 10 * std::log10(p); };
    {
        // The carrier sits 1000 Hz above the centre, which puts the 1000 Hz tone's sidebands at
        // 2000 and 0 Hz.
        auto s = testspec::spectrum(
            baseband(scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "am", "freq_khz": 9501, "dbm": -60, "tone_hz": 1000, "depth": 0.5}]})"),
                     fc, fs, 12000),
            fs);
        // Each sideband has depth/2 of the carrier's amplitude: -12.04 dB.
        EXPECT_NEAR(db(s.tone(2000)) - db(s.tone(1000)), 20 * std::log10(0.25), 0.2);
        EXPECT_NEAR(db(s.tone(0)) - db(s.tone(1000)), 20 * std::log10(0.25), 0.2);
    }
    for (const char *kind : {"usb", "lsb"}) {
        auto s = testspec::spectrum(baseband(scene_of(std::string(R"({"noise_dbm": -200, "signals": [{"kind": ")") + kind +
                                                      R"(", "freq_khz": 9500, "dbm": -70, "tone_hz": 1200}]})"),
                                             fc, fs, 12000),
                                    fs);
        double want = std::string(kind) == "usb" ? 1200 : -1200;
        EXPECT_NEAR(s.freq(s.peak()), want, 1.0) << kind;
        EXPECT_LT(db(s.tone(-want)) - db(s.tone(want)), -60) << kind;  // no opposite sideband
    }
    {
        // FM by a tone: carrier and sidebands follow the Bessel functions of beta = dev / tone.
        auto s = testspec::spectrum(
            baseband(scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "nbfm", "freq_khz": 9500, "dbm": -60, "tone_hz": 1000, "dev_hz": 1500}]})"),
                     fc, fs, 12000),
            fs);
        // FM keeps the envelope constant, so the unmodulated carrier's power is the reference for
        // every line.
        double a2 = std::pow(sim::level_to_amplitude(-60), 2);
        for (int k = 0; k <= 3; k++) {
            // With beta = 1500 / 1000 the squares are about 0.262, 0.311, 0.054 and 0.004 for k =
            // 0 to 3. The tolerance is absolute, so for k = 3 it mainly sets an upper limit.
            double j = std::cyl_bessel_j((double) k, 1.5);
            EXPECT_NEAR(s.tone(1000.0 * k) / a2, j * j, 0.01) << k;
            EXPECT_NEAR(s.tone(-1000.0 * k) / a2, j * j, 0.01) << k;
        }
    }
}

TEST(SimScene, MorseKeying) {
    // 20 wpm: a dot is 60 ms. "T" = one dash (3 units) and the 7-unit gap.
    auto t = sim::morse_key("T", 20);
    // The envelope has one value per millisecond: (3 + 7) units of 60 ms.
    EXPECT_EQ(t.size(), 600u);
    double on = 0;
    for (float v : t) on += v;
    EXPECT_NEAR(on, 180, 1);
    // "E E": dot, word gap, dot, gap before the repeat.
    auto ee = sim::morse_key("E E", 20);
    // 1 + 7 + 1 + 7 units. The probes below fall mid-dot at 30 and 510 ms and inside the gap at
    // 200 ms, clear of the keying edges.
    EXPECT_EQ(ee.size(), (size_t) (16 * 60));
    EXPECT_GT(ee[30], 0.99f);
    EXPECT_LT(ee[200], 0.01f);
    EXPECT_GT(ee[8 * 60 + 30], 0.99f);
    // "CQ" = -.-. --.- : 11 + 3 + 13 units on the way, 7 after.
    EXPECT_EQ(sim::morse_key("CQ", 12).size(), (size_t) std::lround(34 * 100.0));
    // Keyed carrier: the on-samples carry the full level.
    sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "cw", "freq_khz": 7030, "dbm": -80, "wpm": 20, "text": "T"}]})");
    auto x = baseband(sc, 7030e3, 12000, 7200, 0);  // one 600 ms cycle
    // Sample 1080 is 90 ms in, the middle of the 180 ms dash; sample 4800 below is 400 ms in,
    // within the gap.
    EXPECT_NEAR(smeter_dbm(std::norm(x[12000 * 90 / 1000])), -80, 0.1);
    EXPECT_LT(std::norm(x[12000 * 400 / 1000]), 1e-6);
    // The dash fills 180 of 600 ms, hence 0.3; the tolerance leaves room for shaped edges.
    EXPECT_NEAR(mean_power(x) / std::pow(sim::level_to_amplitude(-80), 2), 0.3, 0.01);
}

TEST(SimScene, Recordings) {
    testutil::TempRoot root;
    // An output stream doesn't create folders, so this file has to bring `/sim` into being before
    // the recordings are written.
    root.write("/sim/.keep", "");
    std::vector<float> tone(8000), iq(2 * 24000);
    for (int i = 0; i < 8000; i++) tone[i] = 0.8f * (float) std::sin(2 * M_PI * 1000 * i / 8000.0);
    for (int i = 0; i < 24000; i++) {
        iq[2 * i] = 0.5f * (float) std::cos(2 * M_PI * 2000 * i / 24000.0);
        iq[2 * i + 1] = 0.5f * (float) std::sin(2 * M_PI * 2000 * i / 24000.0);
    }
    write_wav(root.path("/sim/tone.wav"), 8000, 1, tone);
    write_wav(root.path("/sim/iq.wav"), 24000, 2, iq);
    // The I/Q case adds its 1000 Hz carrier offset to the recorded 2000 Hz. For AM the peak is the
    // carrier itself, since at depth 0.9 each sideband stays weaker.
    struct Case {
        const char *sig;
        double want_hz;
    } cases[] = {
        {R"({"kind": "usb", "freq_khz": 5000, "dbm": -70, "path": "tone.wav"})", 1000},
        {R"({"kind": "lsb", "freq_khz": 5000, "dbm": -70, "path": "tone.wav"})", -1000},
        {R"({"kind": "file", "freq_khz": 5000, "dbm": -70, "path": "tone.wav", "mod": "usb"})", 1000},
        {R"({"kind": "file", "freq_khz": 5001, "dbm": -70, "path": "iq.wav"})", 3000},
        {R"({"kind": "am", "freq_khz": 5000.5, "dbm": -70, "path": "tone.wav", "depth": 0.9})", 500},
    };
    for (const Case &c : cases) {
        sim::Scene sc = scene_of(std::string(R"({"noise_dbm": -200, "signals": [)") + c.sig + "]}");
        ASSERT_EQ(sc.sources.size(), 1u) << c.sig;
        auto s = testspec::spectrum(baseband(sc, 5000e3, 12000, 12000), 12000);
        EXPECT_NEAR(s.freq(s.peak()), c.want_hz, 1.0) << c.sig;
    }
    // The I/Q recording's mean power reads as its dbm.
    sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "file", "freq_khz": 5000, "dbm": -70, "path": "iq.wav"}]})");
    // The recording's amplitude is 0.5, about 6 dB below full scale, yet it must read -70: the
    // level refers to the recording's own mean power.
    EXPECT_NEAR(smeter_dbm(mean_power(baseband(sc, 5000e3, 12000, 12000))), -70, 0.05);
}

TEST(SimScene, BadSignalsAreSkippedAndNamed) {
    sim::Scene sc;
    std::string err;
    std::vector<std::string> warn;
    // Faulty entries don't fail the parse: each gives one warning, in list order, with signals
    // counted from 0. The noise level is absent here, so its default is checked as well.
    ASSERT_TRUE(sim::parse_scene(R"({"signals": [{"kind": "carrier", "freq_khz": 1000},
        {"kind": "laser", "freq_khz": 2000}, {"kind": "am"}, {"kind": "file", "freq_khz": 3000},
        {"kind": "usb", "freq_khz": 4000, "path": "missing.wav"}, 17]})",
                                 &sc, &err, &warn));
    EXPECT_EQ(sc.sources.size(), 1u);
    EXPECT_EQ(sc.noise_dbm, -125);
    // Fatal on a mismatch, because the lines below index into `warn`.
    ASSERT_EQ(warn.size(), 5u);
    EXPECT_NE(warn[0].find("signal 1: unknown kind \"laser\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[1].find("freq_khz"), std::string::npos);
    EXPECT_NE(warn[3].find("missing.wav"), std::string::npos);

    // Errors in the JSON or in the scene's outer shape refuse the whole scene, unlike a faulty
    // signal.
    for (const char *bad : {"", "[]", R"({"signals": {}})", R"({"signals": [)", "{\"noise_dbm\": -1e}"}) {
        // Cleared each time so that an earlier message can't satisfy the check.
        err.clear();
        EXPECT_FALSE(sim::parse_scene(bad, &sc, &err, &warn)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(SimJson, ParsesAndRefuses) {
    simjson::Value v;
    std::string err;
    ASSERT_TRUE(simjson::parse(R"( {"a": [1, -2.5e3, true, false, null], "s": "x\"\u00e9\ud83d\ude00\n", "o": {}} )", &v, &err)) << err;
    EXPECT_EQ(v.get("a")->arr.size(), 5u);
    EXPECT_EQ(v.get("a")->arr[1].num, -2500);
    EXPECT_TRUE(v.get("a")->arr[2].b);
    EXPECT_EQ(v.string("s", ""), "x\"\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(v.number("missing", 4), 4);
    EXPECT_EQ(v.number("s", 4), 4);  // wrong type: the default
    // In order: unclosed object, missing colon, trailing comma, leading zero, unknown escape, cut
    // literal, second value, trailing comma, raw newline in a string, lone minus.
    const char *bad[] = {"{", "{\"a\" 1}", "[1,]", "[01x]", "\"\\q\"", "tru", "1 2", "{\"a\":1,}", "\"a\nb\"", "-"};
    for (const char *b : bad) {
        err.clear();
        EXPECT_FALSE(simjson::parse(b, &v, &err)) << b;
        EXPECT_NE(err.find("offset"), std::string::npos) << b;
    }
    // Deep nesting must come back as an ordinary refusal; the message isn't checked here.
    std::string deep(100, '[');
    EXPECT_FALSE(simjson::parse(deep, &v, &err));
}
