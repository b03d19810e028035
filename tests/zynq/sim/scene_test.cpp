// The scene's signals, measured by their spectra against the textbook numbers.
#include <cmath>
#include <fstream>

#include "tests/spectrum_util.h"
#include "tests/test_util.h"
#include "zynq/sim/scene.h"

namespace {
using sim::cf32;

// Converts mean sample power to dBm, so a power of 1 reads about -91.3 and each factor of ten adds
// 10 dB. The tests use it to check rendered samples against the dbm in the JSON.
double smeter_dbm(double p) { return 10 * std::log10(p * 1.4904801e-08) - 13; }

// Parse errors and warnings both fail the calling test but do not stop it. A misspelt key or kind
// thus shows up here, not as an odd spectrum later. warn[0] is read only when the expectation
// fails, so an empty list is never indexed.
sim::Scene scene_of(const std::string &json) {
    sim::Scene sc;
    std::string err;
    std::vector<std::string> warn;
    EXPECT_TRUE(sim::parse_scene(json, &sc, &err, &warn)) << err;
    EXPECT_TRUE(warn.empty()) << warn[0];
    return sc;
}

// Renders n samples centred on fc (Hz) at rate fs with a flat response, so a signal at f appears
// at f - fc. Each call starts its own noise generator from the same seed, which keeps results
// repeatable.
std::vector<cf32> baseband(const sim::Scene &sc, double fc, double fs, int n, s64 n0 = 1000) {
    std::vector<cf32> out(n);
    sim::Noise noise(7);
    sim::RenderScratch scratch;
    sim::render(sc, fc, sim::Response::flat(fs), n0, n, 1.0, noise, scratch, out.data());
    return out;
}

double mean_power(const std::vector<cf32> &x) {
    double p = 0;
    for (auto v : x) p += std::norm(v);
    return p / x.size();
}

// Writes 16-bit PCM with a 44-byte header. Samples are interleaved and expected in -1..1, with 1
// stored as 32767. Integers go out in host byte order, so the host must be little-endian, as WAV
// requires.
void write_wav(const std::string &path, int rate, int chans, const std::vector<float> &samples) {
    std::ofstream f(path, std::ios::binary);
    auto u32le = [&](u32 v) { f.write((const char *) &v, 4); };
    auto u16le = [&](u16 v) { f.write((const char *) &v, 2); };
    // samples.size() already counts every channel, so the byte count is not multiplied by chans
    // again.
    u32 data = (u32) samples.size() * 2;
    f.write("RIFF", 4);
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

TEST(ZynqSimScene, CarrierLevelReadsAsItsDbm) {
    for (double dbm : {-73.0, -120.0, -20.0}) {
        // A carrier has constant magnitude, so its mean power is the square of its amplitude
        // whatever the offset or block length. Noise at -200 is too weak to move even the -120 dBm
        // case by 0.01 dB.
        sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "carrier", "freq_khz": 7001, "dbm": )" +
                                 std::to_string(dbm) + "}]}");
        EXPECT_NEAR(smeter_dbm(mean_power(baseband(sc, 7000e3, 12000, 4096))), dbm, 0.01);
    }
}

TEST(ZynqSimScene, NoiseFloorIsPerKilohertz) {
    sim::Scene sc = scene_of(R"({"noise_dbm": -125, "signals": []})");
    for (double fs : {12000.0, 48000.0, 960000.0}) {
        double got = smeter_dbm(mean_power(baseband(sc, 1e6, fs, 1 << 16)));
        // The floor is given per 1 kHz, so the total grows with the rate: at 12 kHz it is -125 +
        // 10.8 = -114.2 dBm, at 960 kHz -95.2 dBm.
        EXPECT_NEAR(got, -125 + 10 * std::log10(fs / 1000), 0.2) << fs;
    }
}

TEST(ZynqSimScene, CarrierAppearsAtItsOffset) {
    sim::Scene sc = scene_of(R"({"noise_dbm": -140, "signals": [{"kind": "carrier", "freq_khz": 10000, "dbm": -50}]})");
    struct Case {
        double fc, fs, want;
    } cases[] = {{9999e3, 12000, 1000}, {10000.5e3, 12000, -500}, {9950e3, 240000, 50000}, {0, 122.88e6, 10e6}};
    for (const Case &c : cases) {
        auto s = testspec::spectrum(baseband(sc, c.fc, c.fs, 8192), c.fs);
        // One bin of tolerance, since a tone need not fall on a bin centre: 122.88 MHz over 8192
        // samples gives 15 kHz bins, and 10 MHz lies between two of them.
        EXPECT_NEAR(s.freq(s.peak()), c.want, s.bin_hz()) << c.fs;
        EXPECT_NEAR(10 * std::log10(s.tone(c.want)), 10 * std::log10(std::pow(sim::level_to_amplitude(-50), 2)), 0.3);
    }
    // Out of the channel: nothing but noise.
    EXPECT_LT(smeter_dbm(mean_power(baseband(sc, 10020e3, 12000, 4096))), -120);
}

TEST(ZynqSimScene, ModulationSpectra) {
    // Taking 12000 samples at this rate gives 1 Hz bins, so the whole-hertz tones below fall
    // exactly on bins.
    const double fs = 12000, fc = 9500e3;
    auto db = [](double p) { return 10 * std::log10(p); };
    {
        // The AM carrier is placed 1 kHz above the centre, which puts its sidebands at 2000 Hz and
        // 0 Hz.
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
        double a2 = std::pow(sim::level_to_amplitude(-60), 2);
        for (int k = 0; k <= 3; k++) {
            double j = std::cyl_bessel_j((double) k, 1.5);
            // The tolerance is a fraction of the total FM power. For beta 1.5 the expected shares
            // are about 0.262, 0.311, 0.054 and 0.004 for k = 0 to 3. Odd lower sidebands have the
            // opposite sign, which squaring removes.
            EXPECT_NEAR(s.tone(1000.0 * k) / a2, j * j, 0.01) << k;
            EXPECT_NEAR(s.tone(-1000.0 * k) / a2, j * j, 0.01) << k;
        }
    }
}

TEST(ZynqSimScene, MorseKeying) {
    // 20 wpm: a dot is 60 ms. "T" = one dash (3 units) and the 7-unit gap.
    auto t = sim::morse_key("T", 20);
    // The envelope has one value per millisecond: 10 units of 60 ms make 600.
    EXPECT_EQ(t.size(), 600u);
    double on = 0;
    for (float v : t) on += v;
    EXPECT_NEAR(on, 180, 1);
    // "E E": dot, word gap, dot, gap before the repeat.
    auto ee = sim::morse_key("E E", 20);
    // The units are 1 + 7 + 1 + 7 = 16, so the second dot starts at unit 8. The samples read below
    // are the middle of each dot and a point inside the word gap.
    EXPECT_EQ(ee.size(), (size_t) (16 * 60));
    EXPECT_GT(ee[30], 0.99f);
    EXPECT_LT(ee[200], 0.01f);
    EXPECT_GT(ee[8 * 60 + 30], 0.99f);
    // "CQ" = -.-. --.- : 11 + 3 + 13 units on the way, 7 after.
    EXPECT_EQ(sim::morse_key("CQ", 12).size(), (size_t) std::lround(34 * 100.0));
    // Keyed carrier: the on-samples carry the full level.
    sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "cw", "freq_khz": 7030, "dbm": -80, "wpm": 20, "text": "T"}]})");
    // Starting at sample 0 instead of the helper's default of 1000 lines the block up with the
    // start of the keying, so the sample indexes below can be worked out from milliseconds.
    auto x = baseband(sc, 7030e3, 12000, 7200, 0);  // one 600 ms cycle
    EXPECT_NEAR(smeter_dbm(std::norm(x[12000 * 90 / 1000])), -80, 0.1);
    EXPECT_LT(std::norm(x[12000 * 400 / 1000]), 1e-6);
    // The dash lasts 180 ms of the 600 ms cycle, so the mean power is 0.3 of the keyed-down power.
    EXPECT_NEAR(mean_power(x) / std::pow(sim::level_to_amplitude(-80), 2), 0.3, 0.01);
}

TEST(ZynqSimScene, Recordings) {
    testutil::TempRoot root;
    // Creates the sim directory first, because the ofstream in write_wav does not create missing
    // directories.
    root.write("/sim/.keep", "");
    // Each recording lasts one second and holds a whole number of cycles, so its end joins its
    // start without a phase jump. The renders below run from 0.083 s to 1.083 s and so pass that
    // end.
    std::vector<float> tone(8000), iq(2 * 24000);
    for (int i = 0; i < 8000; i++) tone[i] = 0.8f * (float) std::sin(2 * M_PI * 1000 * i / 8000.0);
    for (int i = 0; i < 24000; i++) {
        iq[2 * i] = 0.5f * (float) std::cos(2 * M_PI * 2000 * i / 24000.0);
        iq[2 * i + 1] = 0.5f * (float) std::sin(2 * M_PI * 2000 * i / 24000.0);
    }
    write_wav(root.path("/sim/tone.wav"), 8000, 1, tone);
    write_wav(root.path("/sim/iq.wav"), 24000, 2, iq);
    struct Case {
        const char *sig;
        // Expected strongest offset from 5000 kHz. The I/Q file is centred at 5001 kHz and adds
        // its own 2000 Hz, giving 3000. For AM the carrier outweighs its sidebands, so the peak is
        // at 500.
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
    // The file itself has a mean power of 0.25, so this holds only if the level is scaled by the
    // recording's measured power.
    EXPECT_NEAR(smeter_dbm(mean_power(baseband(sc, 5000e3, 12000, 12000))), -70, 0.05);
}

TEST(ZynqSimScene, BadSignalsAreSkippedAndNamed) {
    sim::Scene sc;
    std::string err;
    std::vector<std::string> warn;
    // Bad entries do not fail the parse: each is dropped with one warning, in order. Signals are
    // numbered from 0, so the unknown kind in the second entry is reported as signal 1.
    ASSERT_TRUE(sim::parse_scene(R"({"signals": [{"kind": "carrier", "freq_khz": 1000},
        {"kind": "laser", "freq_khz": 2000}, {"kind": "am"}, {"kind": "file", "freq_khz": 3000},
        {"kind": "usb", "freq_khz": 4000, "path": "missing.wav"}, 17]})",
                                 &sc, &err, &warn));
    EXPECT_EQ(sc.sources.size(), 1u);
    EXPECT_EQ(sc.noise_dbm, -125);
    ASSERT_EQ(warn.size(), 5u);
    EXPECT_NE(warn[0].find("signal 1: unknown kind \"laser\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[1].find("freq_khz"), std::string::npos);
    EXPECT_NE(warn[3].find("missing.wav"), std::string::npos);

    for (const char *bad : {"", "[]", R"({"signals": {}})", R"({"signals": [)", "{\"noise_dbm\": -1e}"}) {
        // Cleared for each text, so a message left by the previous one cannot satisfy the check
        // below.
        err.clear();
        EXPECT_FALSE(sim::parse_scene(bad, &sc, &err, &warn)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

namespace {
// The server's compensation curves, written out here from their definitions.
double audio_curve_12k(double c) {
    // c is the offset as a fraction of the sample rate, and the curve is symmetric about 0. The
    // result is an amplitude gain: 1 at the centre, about 1.69 at 0.25 and 7.65 at 0.5, where the
    // exponential takes off 1.91. The zero case avoids 0/0.
    c = std::fabs(c);
    double sn = c == 0 ? 1 : std::sin(M_PI * c) / (M_PI * c);
    return 1 / std::pow(sn, 5) - 1.9134 * std::exp((c - 0.5) * 45.625);
}
// Also an amplitude gain over offset / fs, but it averages the inverse fifth-power sinc with 1, so
// it rises more slowly: about 1.35 at 0.25.
double wf_table(double d) {
    d = std::fabs(d);
    double sn = d == 0 ? 1 : std::sin(M_PI * d) / (M_PI * d);
    return 0.5 * (1 + std::pow(sn, -5) - 1.3137 * std::exp(44.8742 * (d - 0.5)));
}

std::vector<cf32> channel(const sim::Scene &sc, double fc, const sim::Response &r, int n, s64 n0 = 0) {
    std::vector<cf32> out(n);
    sim::Noise noise(11);
    sim::RenderScratch scratch;
    sim::render(sc, fc, r, n0, n, 1.0, noise, scratch, out.data());
    return out;
}

// Welch estimate of the noise density: mean |X|^2 per bin over segments of `seg`.
std::vector<double> welch(const std::vector<cf32> &x, int seg) {
    // Segments do not overlap and a remainder shorter than seg is left out. x must hold at least
    // one full segment, otherwise the division by m has nothing to average.
    std::vector<double> acc(seg);
    int m = 0;
    for (size_t o = 0; o + seg <= x.size(); o += seg, m++) {
        auto s = testspec::spectrum(std::vector<cf32>(x.begin() + o, x.begin() + o + seg), 1);
        for (int k = 0; k < seg; k++) acc[k] += s.pwr[k];
    }
    for (double &v : acc) v /= m;
    return acc;
}
}  // namespace

// A USB tone in a 12 kHz receiver channel, its carrier inside or outside the channel.
TEST(ZynqSimScene, ChannelsSeeTheBandThroughTheDecimator) {
    sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [{"kind": "usb", "freq_khz": 14200, "dbm": -70, "tone_hz": 1200}]})");
    const double fs = 12000, tone = 14201.2e3;
    struct Case {
        // The tone decides, not the carrier. At 14207 kHz the carrier lies outside at -7000 Hz
        // while the tone at -5800 Hz is within the 5820 Hz limit. At 14195 kHz the carrier is
        // inside at 5000 Hz but the tone at 6200 Hz is not.
        double fc;
        bool inside;  // the tone within the decimator's passband (|offset| <= 0.485 fs)
    } cases[] = {{14200e3, true},    {14195e3, false},  {14207e3, true},   {14206e3, true},  {14205e3, true},
                 {14196.8e3, true},  {14207.5e3, false}, {14190e3, false}, {14220e3, false}};
    const double a2 = std::pow(sim::level_to_amplitude(-70), 2);
    for (const Case &c : cases) {
        auto s = testspec::spectrum(channel(sc, c.fc, sim::Response::receiver(fs), 12000), fs);
        double off = tone - c.fc;
        double peak = s.pwr[s.peak()];
        if (c.inside) {
            EXPECT_NEAR(s.freq(s.peak()), off, 1.0) << c.fc;
            // The curve is an amplitude gain, so power takes its square. At -5800 Hz it is about
            // 7.2, undoing some 17 dB of droop.
            double curve = audio_curve_12k(off / fs);
            EXPECT_NEAR(10 * std::log10(s.tone(off) * curve * curve / a2), 0, 0.3) << c.fc;
            // No image at the mirrored offset, no alias anywhere.
            EXPECT_LT(s.tone(-off) / s.tone(off), 1e-6) << c.fc;
            for (int k = 0; k < s.n(); k++) {
                // Skips the bins around the tone itself, where its own energy may spread.
                if (std::fabs(s.freq(k) - off) <= 30) continue;
                EXPECT_LT(s.pwr[k] / a2, 1e-6) << c.fc << " " << s.freq(k);
            }
        } else {
            EXPECT_LT(peak / a2, 1e-6) << c.fc << ": " << s.freq(s.peak());
        }
    }
}

// The noise floor across a receiver channel and a zoomed waterfall, divided by the
// server's compensation curves, is flat over the compensated span.
TEST(ZynqSimScene, DroopUndoneByTheCompensationCurves) {
    sim::Scene sc = scene_of(R"({"noise_dbm": -125, "signals": []})");
    struct Case {
        sim::Response resp;
        double span;  // |offset| / fs compensated
        bool audio;
    } cases[] = {{sim::Response::receiver(12000), 0.48, true},
                 {sim::Response::waterfall(122.88e6, 16), 0.25, false},
                 {sim::Response::waterfall(122.88e6, 4096), 0.25, false}};
    for (const Case &c : cases) {
        // With 256 segments and 8 bins per group, each value averages 2048 powers and scatters by
        // roughly 0.1 dB, so the 1 dB limit below tests the shape and not the noise.
        const int seg = 1024;
        auto p = welch(channel(sc, 7e6, c.resp, seg * 256), seg);
        // Groups of 8 bins, each divided by the curve at its bins.
        std::vector<double> db;
        for (int g = 0; g < seg / 8; g++) {
            double sum = 0;
            bool in = true;
            for (int k = g * 8; k < g * 8 + 8; k++) {
                // The upper half of the bins holds negative frequencies: k = 1023 is -1/1024. A
                // group with even one bin beyond the span is dropped.
                double f = (k < seg / 2 ? k : k - seg) / (double) seg;
                if (std::fabs(f) > c.span) in = false;
                double cv = c.audio ? audio_curve_12k(f) : wf_table(f);
                sum += p[k] * cv * cv;
            }
            if (in) db.push_back(10 * std::log10(sum / 8));
        }
        double mean = 0;
        for (double v : db) mean += v / db.size();
        for (double v : db) EXPECT_NEAR(v, mean, 1.0) << c.span;
        // Guards against the flatness loop passing on too few values. A span of 0.48 could give
        // 122 groups, and more than 110.6 are required.
        ASSERT_GT(db.size(), (size_t) (seg / 8 * c.span * 1.8));
    }
}

TEST(ZynqSimScene, PositionOfTheBoard) {
    sim::Scene sc = scene_of(R"({"position": {"lat": -33.86, "lon": 151.21, "alt_m": 20}})");
    EXPECT_TRUE(sc.has_position);
    EXPECT_DOUBLE_EQ(sc.position.lat, -33.86);
    EXPECT_DOUBLE_EQ(sc.position.lon, 151.21);
    EXPECT_DOUBLE_EQ(sc.position.alt_m, 20);
    sim::Scene d = scene_of(R"({"signals": []})");
    EXPECT_FALSE(d.has_position);
    // Without a position in the JSON a non-zero default stays in place, so has_position is what
    // tells a given position from the default.
    EXPECT_NE(d.position.lon, 0);
    std::vector<std::string> warn;
    std::string err;
    // A latitude of 95 is out of range: the parse still succeeds, with one warning and no position
    // set.
    ASSERT_TRUE(sim::parse_scene(R"({"position": {"lat": 95, "lon": 1}})", &d, &err, &warn));
    EXPECT_FALSE(d.has_position);
    EXPECT_EQ(warn.size(), 1u);
}

// A wide band full of narrow signals is summed as spectra: it must give what mixing every
// signal at every sample gives, across blocks of any length, each signal at its level.
TEST(ZynqSimScene, WideBandSummedAsSpectraMatchesMixing) {
    std::string sigs;
    const char *kinds[] = {"carrier", "am", "usb", "lsb", "cw"};
    for (int i = 0; i < 20; i++) {
        char buf[200];
        // Spreads the signals from 1000 to about 28309 kHz, four of each kind. Each entry carries
        // the keys of all kinds, and scene_of would fail if unused ones drew a warning.
        snprintf(buf, sizeof buf, R"(%s{"kind": "%s", "freq_khz": %.3f, "dbm": -70, "tone_hz": 900, "wpm": 25, "text": "CQ"})",
                 i ? ", " : "", kinds[i % 5], 1000 + i * 1437.321);
        sigs += buf;
    }
    sim::Scene sc = scene_of(R"({"noise_dbm": -200, "signals": [)" + sigs + "]}");
    struct Case {
        double fc;
        sim::Response r;
    } cases[] = {{15e6, sim::Response::flat(122.88e6)}, {15e6, sim::Response::waterfall(122.88e6, 2)},
                 {14.7e6, sim::Response::waterfall(122.88e6, 8)}};
    for (const Case &c : cases) {
        std::vector<cf32> got, want;
        for (bool fd : {true, false}) {
            // The same seed and a new scratch for both passes leave the summing method as the only
            // difference between got and want.
            sim::Noise noise(3);
            sim::RenderScratch scratch;
            scratch.freq_domain = fd;
            std::vector<cf32> &out = fd ? got : want;
            out.assign(30000, cf32(0, 0));
            s64 n0 = 123456789;
            int at = 0;
            // The lengths add up to the 30000 samples allotted. Since n0 + at continues from block
            // to block, a phase or keying error at a join would show up in the comparison.
            for (int len : {1, 1000, 255, 8192, 3, 20549}) {
                sim::render(sc, c.fc, c.r, n0 + at, len, 1.0, noise, scratch, out.data() + at);
                at += len;
            }
        }
        double err = 0, pw = 0;
        for (size_t i = 0; i < got.size(); i++) err += std::norm(got[i] - want[i]), pw += std::norm(want[i]);
        EXPECT_LT(10 * std::log10(err / pw), -45) << "fc " << c.fc << " fs " << c.r.fs;
        // The two methods round differently, so an error of exactly zero means that both passes
        // took the same path.
        EXPECT_GT(err, 0) << "not summed as spectra";
    }
}

// The noise made in batches: complex Gaussian of the asked deviation, its phase uniform, its
// power exponential out into the tail.
TEST(ZynqSimScene, NoiseInBatchesIsGaussian) {
    const int n = 400000;
    const float sigma = 3;
    std::vector<cf32> z(n, cf32(0, 0));
    sim::Noise noise(9);
    noise.add_gauss(z.data(), 1, sigma);
    // Continues right after the single sample, so a batch of length one and a start at an odd
    // position are both covered.
    noise.add_gauss(z.data() + 1, n - 1, sigma);
    double m1 = 0, m2 = 0, m4 = 0, cross = 0;
    int sector[16] = {}, tail = 0;
    for (cf32 v : z) {
        ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
        for (double c : {v.real(), v.imag()}) m1 += c, m2 += c * c, m4 += c * c * c * c;
        cross += v.real() * v.imag();
        // The angle maps to 0..16, and an angle of exactly pi would give 16, so it is held to the
        // last sector.
        sector[std::min(15, (int) ((std::atan2(v.imag(), v.real()) + M_PI) / (2 * M_PI) * 16))]++;
        // The power has mean 2 sigma^2 = 18 and exceeds t with probability exp(-t / 18), so the
        // threshold of 18 ln 100, about 82.9, is passed by one sample in a hundred.
        if (std::norm(v) > 2 * sigma * sigma * std::log(100.0)) tail++;  // 1 % of the samples
    }
    const double var = m2 / (2 * n);
    EXPECT_NEAR(m1 / (2 * n), 0, 0.01 * sigma);
    EXPECT_NEAR(var / (sigma * sigma), 1, 0.01);
    // The fourth moment over the squared variance is 3 for a Gaussian. A uniform distribution
    // would give 1.8.
    EXPECT_NEAR(m4 / (2 * n) / (var * var), 3, 0.05);
    EXPECT_NEAR(cross / n / var, 0, 0.01);
    // Each sector expects 25000 samples with a spread of about 153, so the limit of 750 leaves
    // ample room for chance.
    for (int s : sector) EXPECT_NEAR(s, n / 16.0, n / 16.0 * 0.03);
    EXPECT_NEAR(tail, n / 100.0, n / 100.0 * 0.05);
}
