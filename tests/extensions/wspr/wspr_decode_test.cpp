// The WSPR decoder on wsprsim captures, against wsprd on the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extensions/wspr/wspr_decode.h"
#include "tests/extensions/wspr/wspr_tools.h"
#include "tests/test_util.h"

namespace {

// Each ours_t owns its own decoder and capture, so a vector of them gives independent pairs, as
// the test with one decoder per channel needs. The pointers also keep the sample arrays off the
// stack.
struct ours_t {
    std::unique_ptr<wspr_decoder_t> d = std::make_unique<wspr_decoder_t>();
    std::unique_ptr<wspr_capture_t> c = std::make_unique<wspr_capture_t>();
};

// Decodes a .c2 file the way wsprd reports it: frequencies from the dial plus 1500 Hz.
void load(ours_t &o, const wsprtest::c2_t &c2) {
    // The length is that of the destination array, so c2 must hold at least as many samples;
    // callers check read_c2 first.
    memcpy(o.c->i, c2.i.data(), sizeof o.c->i);
    memcpy(o.c->q, c2.q.data(), sizeof o.c->q);
    o.c->cycle_start = 0;
    o.d->dialfreq_MHz = c2.dial_MHz;
    // With mix()'s dial of 14.0956 MHz, a signal 40 Hz above the centre is reported near 14.0956 +
    // 0.0015 + 0.00004 = 14.09714 MHz.
    o.d->bfo = 1500;
}

// Rebuilds the message text in wsprd's form, so spots can be compared as strings with wsprd's
// output and with the messages sent. Type 2 has no grid, as in "PJ4/K1ABC 37"; the last branch
// puts the call in angle brackets, as in "<K1ABC> FN42AB 30".
std::string spot_text(const wspr_spot_t &s) {
    char b[64];
    if (s.type == 1)
        snprintf(b, sizeof b, "%s %s %d", s.call, s.grid, s.dbm);
    else if (s.type == 2)
        snprintf(b, sizeof b, "%s %d", s.call, s.dbm);
    else
        snprintf(b, sizeof b, "<%s> %s %d", s.call, s.grid, s.dbm);
    return b;
}

class ExtensionsWsprDecode : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string m = wsprtest::missing_tools();
        // Skipping in SetUp also keeps the test body from running, so a machine without the tools
        // reports a skip and its reason, not a failure.
        if (!m.empty()) GTEST_SKIP() << m;
        dir = testutil::make_temp_dir("wspr");
        // The hash list is shared by all decoders in the process. A call left by another test
        // could resolve a hashed call here and change the text of a spot.
        wspr_hash_reset();
    }
    void TearDown() override { wspr_hash_reset(); }
    std::string dir;

    // Our spots against wsprd's for one file; dial is the file's.
    void compare(const std::string &path, int want_min, int stack_decoder = 0) {
        wsprtest::c2_t c2;
        ASSERT_TRUE(wsprtest::read_c2(path, &c2));
        ours_t o;
        load(o, c2);
        o.d->stack_decoder = stack_decoder;
        wspr_hash_reset();  // wsprd starts each file with an empty list too
        int n = wspr_decode_capture(o.d.get(), o.c.get());
        std::vector<wsprtest::ref_spot_t> ref = wsprtest::wsprd(path);
        // Checked first because the loop below proves nothing when wsprd itself found too little.
        ASSERT_GE((int) ref.size(), want_min) << "wsprd found fewer signals than the case has";
        for (auto &r : ref) {
            SCOPED_TRACE(r.msg);
            const wspr_spot_t *m = nullptr;
            // Only the first n entries are spots of this decode.
            for (int k = 0; k < n; k++)
                if (spot_text(o.d->spot[k]) == r.msg) m = &o.d->spot[k];
            std::string mine;
            for (int k = 0; k < n; k++) mine += spot_text(o.d->spot[k]) + "; ";
            ASSERT_NE(m, nullptr) << "not decoded; ours: " << mine;
            if (getenv("WSPR_TEST_VERBOSE"))
                printf("ours %5.1f %5.2f %.7f %4.1f | wsprd %5.1f %5.2f %.7f %d  %s\n", m->snr, m->dt, m->freq, m->drift,
                       r.snr, r.dt, r.freq_MHz, r.drift, r.msg.c_str());
            // In MHz, so the tolerance is 0.3 Hz.
            EXPECT_NEAR(m->freq, r.freq_MHz, 0.3e-6);
            EXPECT_NEAR(m->dt, r.dt, 0.1);
            EXPECT_NEAR(m->snr, r.snr, 1.0);
            EXPECT_NEAR(m->drift, r.drift, 1.0);
        }
        // Each wsprd spot was matched above, so equal counts mean that we report nothing extra.
        EXPECT_EQ(n, (int) ref.size()) << "spots wsprd does not have";
    }
};

// msg is borrowed, not copied: the text must outlive the sig_t. snr is in dB and f in Hz from the
// centre of the band.
struct sig_t {
    const char *msg;
    double snr, f;
    double drift = 0;  // Hz over the 162 symbols, zero at the middle
};

// wsprsim's noise-free signals (unit power, starting at 1 s) at their SNRs in 2500 Hz,
// summed with complex Gaussian noise from a fixed seed, written as a .c2 file.
std::string mix(const std::string &dir, const std::string &name, const std::vector<sig_t> &sigs, unsigned seed) {
    wsprtest::c2_t sum;
    sum.dial_MHz = 14.0956;
    // Zeroed at full length, so an empty list of signals still gives a capture of pure noise.
    sum.i.assign(WSPR_NSAMP, 0);
    sum.q.assign(WSPR_NSAMP, 0);
    const double noise_var = 2.0;  // complex, per sample
    int k = 0;
    for (auto &s : sigs) {
        // 99 dB makes wsprsim leave out its noise; the wanted SNR is set by scaling below. The
        // counter keeps the signals' files apart.
        std::string p = wsprtest::wsprsim(dir, name + "_" + std::to_string(k++) + ".c2", s.msg, 99, s.f);
        wsprtest::c2_t c;
        if (p.empty() || !wsprtest::read_c2(p, &c)) return "";
        // The noise within 2500 Hz has the power 2 * 2500 / 375 = 13.3. At -20 dB the signal needs
        // a hundredth of that, 0.133, which is an amplitude of 0.365.
        double a = sqrt(pow(10, s.snr / 10) * noise_var * 2500 / WSPR_RATE), ph = 0;
        for (int n = 0; n < WSPR_NSAMP; n++) {
            // Drift: the frequency moves linearly, through the offset at the message's middle.
            double t = (n - 375 - 81 * 256) / (162.0 * 256);
            // t runs from -0.5 at the message's start, sample 375, to +0.5 after its 162 symbols
            // of 256 samples, so a drift of 2 goes from -1 Hz to +1 Hz. The phase is summed sample
            // by sample; multiplying the momentary frequency by the time would double the slope.
            ph += 2 * M_PI * s.drift * t / WSPR_RATE;
            // Rotates the complex sample by ph, which shifts its frequency and leaves its power as
            // it was.
            double re = c.i[n] * cos(ph) - c.q[n] * sin(ph), im = c.i[n] * sin(ph) + c.q[n] * cos(ph);
            sum.i[n] += (float) (a * re), sum.q[n] += (float) (a * im);
        }
    }
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, sqrt(noise_var / 2));
    for (int n = 0; n < WSPR_NSAMP; n++) sum.i[n] += (float) g(rng), sum.q[n] += (float) g(rng);
    std::string out = dir + "/" + name + ".c2";
    return wsprtest::write_c2(out, sum) ? out : "";
}

TEST_F(ExtensionsWsprDecode, SingleSignalsDecodeAsWsprd) {
    // Covers plain calls, compound calls and a hashed call with a six-character grid; the last two
    // cases drift. The wanted text comes from wsprd and not from this table, so the hashed call
    // need only come out as wsprd shows it with an empty list.
    const sig_t cases[] = {
        {"K1ABC FN42 37", -20, 0},    {"G4ABC IO91 23", -24, 52.3},   {"VK2XYZ QF56 60", -26, -81.7},
        {"PJ4/K1ABC 37", -22, 96.1},  {"W1AW FN31 0", -27, -33.4},     {"<K1ABC> FN42AB 30", -21, 12.9},
        {"K1ABC/7 33", -28, 71.0},    {"DL/G4ABC 23", -28, -104.5},   {"F5XYZ JN18 27", -22, 40, 2},
        {"VE3ABC FN03 40", -22, -60, -3},
    };
    int k = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        // The index goes into both name and seed, so each case has its own file and its own noise.
        std::string p = mix(dir, "s" + std::to_string(k), {c}, 100 + k);
        k++;
        ASSERT_FALSE(p.empty());
        compare(p, 1);
    }
}

TEST_F(ExtensionsWsprDecode, BusyBandGivesWsprdsSpots) {
    // Twelve signals, as many as the decoder tries, 16 to 18 Hz apart. A WSPR signal is about 6 Hz
    // wide, so they do not overlap.
    const std::vector<sig_t> sigs = {
        {"K1ABC FN42 37", -18, -98},  {"G4ABC IO91 23", -21, -81},  {"VK2XYZ QF56 60", -24, -63},
        {"W1AW FN31 0", -16, -47},    {"JA1XYZ PM95 33", -22, -30}, {"PJ4/K1ABC 37", -19, -14},
        {"DL1ABC JO62 30", -25, 3},   {"F5XYZ JN18 27", -20, 19},   {"VE3ABC FN03 40", -23, 36},
        {"ZL2XYZ RE78 50", -17, 54},  {"KH6ABC BL11 20", -26, 71},  {"EA8XYZ IL18 10", -21, 89},
    };
    std::string p = mix(dir, "busy", sigs, 7);
    ASSERT_FALSE(p.empty());
    for (int stack = 0; stack < 2; stack++) {
        SCOPED_TRACE(stack ? "stack decoder" : "Fano decoder");
        // Ten, not twelve, leaves room for wsprd to miss two; our spots must still be the same as
        // those it finds.
        compare(p, 10, stack);
    }
}

TEST_F(ExtensionsWsprDecode, WeakSignalsGiveWsprdsSpots) {
    // Near the decode limit, where wsprd decodes two of the four: ours decodes those and more,
    // and nothing that was not sent.
    const std::vector<sig_t> sigs = {
        {"K1ABC FN42 37", -29.8, -71.3}, {"G4ABC IO91 23", -29.8, -22.6}, {"VK2XYZ QF56 60", -29.8, 18.2, 1},
        {"W1AW FN31 0", -29.8, 64.9, -1},
    };
    std::string p = mix(dir, "weak", sigs, 31);
    ASSERT_FALSE(p.empty());
    // compare() does not fit here, because it demands equal counts and ours may find more than
    // wsprd.
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    ours_t o;
    load(o, c2);
    int n = wspr_decode_capture(o.d.get(), o.c.get());
    std::vector<wsprtest::ref_spot_t> ref = wsprtest::wsprd(p);
    ASSERT_GE(ref.size(), 2u);
    std::vector<std::string> mine;
    for (int k = 0; k < n; k++) mine.push_back(spot_text(o.d->spot[k]));
    // Checked in both directions: whatever wsprd finds must be among ours, and below, whatever
    // ours finds must be a message that was sent, which catches false decodes.
    for (auto &r : ref) EXPECT_NE(std::find(mine.begin(), mine.end(), r.msg), mine.end()) << r.msg;
    for (auto &m : mine)
        EXPECT_TRUE(std::any_of(std::begin(sigs), std::end(sigs), [&](const sig_t &x) { return m == x.msg; })) << m;
    EXPECT_GE(n, 3);
}

TEST_F(ExtensionsWsprDecode, CoherentLookReadsEveryDataBitOfAClearSignal) {
    // Started a quarter hertz and half a hertz of drift off, as the power-based search leaves it.
    const sig_t cases[] = {{"K1ABC FN42 37", 99, 37.3}, {"PJ4/K1ABC 37", 99, -52.85, 1.5}};
    int k = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        std::string p = mix(dir, "clear" + std::to_string(k++), {c}, 5);
        wsprtest::c2_t c2;
        ASSERT_TRUE(wsprtest::read_c2(p, &c2));
        float f = (float) c.f + 0.25f, drift = (float) c.drift - 0.5f;
        // Corrects f and drift in place, with 375 as the message's first sample. The first case
        // enters with 37.55 Hz and a drift of -0.5 and must come back to 37.3 and 0.
        wspr_block_refine(c2.i.data(), c2.q.data(), &f, &drift, 375, 3);
        EXPECT_NEAR(f, c.f, 0.06);
        EXPECT_NEAR(drift, c.drift, 0.01);
        uint8_t sym[WSPR_NSYM];
        wspr_block_demodulate(c2.i.data(), c2.q.data(), sym, f, drift, 375, 3);
        wsprtest::code_t code = wsprtest::wsprcode(c.msg);
        // Must hold before the loop below indexes data.
        ASSERT_EQ(code.data.size(), (size_t) WSPR_NSYM);
        int wrong = 0;
        // Soft symbols above 128 read as one, the rest as zero. Only the data bits are compared,
        // since the sync bits are known beforehand.
        for (int i = 0; i < WSPR_NSYM; i++) wrong += (sym[i] > 128) != (code.data[i] == 1);
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(ExtensionsWsprDecode, ChannelsDecodeAtOnceAsAlone) {
    // One decoder per channel, all at once, sharing only the hash list and the metric table.
    std::string p = mix(dir, "chan", {{"K1ABC FN42 37", -20, -40}, {"G4ABC IO91 23", -22, 25}, {"PJ4/W1AW 30", -19, 70}}, 13);
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    constexpr int N = 4;
    // Sized before the threads start and not resized while they run, so the references they hold
    // stay valid.
    std::vector<ours_t> o(N);
    std::vector<std::string> got(N);
    std::vector<std::thread> t;
    for (int k = 0; k < N; k++) {
        load(o[k], c2);
        // Odd channels use the stack decoder and even ones the Fano decoder; both must give the
        // same spots.
        o[k].d->stack_decoder = k & 1;
    }
    for (int k = 0; k < N; k++)
        t.emplace_back([&, k] {
            int n = wspr_decode_capture(o[k].d.get(), o[k].c.get());
            std::vector<std::string> v;
            for (int s = 0; s < n; s++) v.push_back(spot_text(o[k].d->spot[s]));
            // Sorted so that the order in which spots were found does not matter. Each thread
            // writes only its own got[k], and nothing reads it before the joins.
            std::sort(v.begin(), v.end());
            for (auto &x : v) got[k] += x + "; ";
        });
    for (auto &x : t) x.join();
    EXPECT_EQ(got[0], "G4ABC IO91 23; K1ABC FN42 37; PJ4/W1AW 30; ");
    for (int k = 1; k < N; k++) EXPECT_EQ(got[k], got[0]) << k;
}

TEST_F(ExtensionsWsprDecode, SameCallElsewhereIsShownAsAnImage) {
    // The stronger type-3 message names K1ABC (known from before); the weaker type-1
    // message of the same call 110 Hz away is its image: shown so, not reported.
    std::string p = mix(dir, "image", {{"<K1ABC> FN42AB 30", -17, 70}, {"K1ABC FN42 37", -21, -40}}, 17);
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    ours_t o;
    load(o, c2);
    // Has to come after SetUp's reset and before the decode: the type-3 message carries only a
    // hash of the call, which is looked up in this list.
    wspr_hash_add("K1ABC");
    ASSERT_EQ(wspr_decode_capture(o.d.get(), o.c.get()), 1);
    EXPECT_EQ(spot_text(o.d->spot[0]), "<K1ABC> FN42AB 30");
    // Both signals stay in the peak list although only one became a spot.
    ASSERT_EQ(o.d->npeaks, 2);
    const wspr_pk_t &low = o.d->peak[0], &high = o.d->peak[1];  // frequency order
    EXPECT_STREQ(low.label, "image");
    EXPECT_TRUE(low.flags & WSPR_F_IMAGE);
    EXPECT_TRUE(low.flags & WSPR_F_DELETE);
    EXPECT_STREQ(high.label, "K1ABC");
    // The mask shows two things at once: the decoded flag is set and the delete flag is not.
    EXPECT_EQ(high.flags & (WSPR_F_DECODED | WSPR_F_DELETE), WSPR_F_DECODED);
}

TEST_F(ExtensionsWsprDecode, NonFiniteSamplesEndTheDecodeSafely) {
    // A burst of NaN or infinities (a fault upstream) spoils the average spectrum: no peak,
    // no spot, and no sort or search on values that do not order.
    std::string p = mix(dir, "nan", {{"K1ABC FN42 37", -10, 20}}, 19);
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    for (float bad : {NAN, INFINITY}) {
        ours_t o;
        load(o, c2);
        // The message ends at sample 375 + 162 * 256 = 41847, so the burst lies behind it and the
        // signal itself is whole. At -10 dB it would decode easily; the zeros below come from the
        // burst alone.
        for (int n = 44000; n < 44100; n++) o.c->i[n] = bad, o.c->q[n] = -bad;
        EXPECT_EQ(wspr_decode_capture(o.d.get(), o.c.get()), 0);
        EXPECT_EQ(o.d->npeaks, 0);
    }
}

TEST_F(ExtensionsWsprDecode, EmptyBandGivesNoSpot) {
    std::string p = mix(dir, "empty", {}, 3);
    ASSERT_FALSE(p.empty());
    // This only asks for agreement with wsprd. The decode below asks for more: no spot, no peak,
    // and no candidate even tried.
    compare(p, 0);
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    ours_t o;
    load(o, c2);
    EXPECT_EQ(wspr_decode_capture(o.d.get(), o.c.get()), 0);
    EXPECT_EQ(o.d->npeaks, 0);
    EXPECT_EQ(o.d->attempts, 0);
}

TEST_F(ExtensionsWsprDecode, CaptureFilesReadAsWrittenAndBadOnesAreRefused) {
    std::string p = wsprtest::wsprsim(dir, "w.c2", "K1ABC FN42 37", -20, 30);
    ASSERT_FALSE(p.empty());
    wspr_c2_t c;
    std::string err;
    ASSERT_TRUE(wspr_c2_read(p, &c, &err)) << err;
    EXPECT_NEAR(c.dial_MHz, 10.1387, 1e-9);
    ASSERT_TRUE(wspr_c2_write(dir + "/copy.c2", c));
    // Starts at byte 27, past the header of 14 bytes of name, 4 of type and 8 of dial frequency,
    // so a different name in the copy does not matter.
    std::string a = testutil::run("tail -c +27 " + p + " | md5sum"), b = testutil::run("tail -c +27 " + dir + "/copy.c2 | md5sum");
    EXPECT_EQ(a, b);  // the samples, bit for bit
    // The contents are built field by field in header order. Lengths are given explicitly because
    // a plain literal would end at its first zero byte. In nan.c2 the 16 zero bytes are two whole
    // I/Q pairs, 0 and 1, so the bad value falls in sample 2.
    struct {
        std::string name, bytes, why;
    } bad[] = {{"short.c2", "abc", "too short"},
               {"type.c2", std::string(14, 'x') + std::string("\x01\0\0\0", 4) + std::string(8, '\0') + std::string(80, '\0'), "type"},
               {"nosamples.c2", std::string(14, 'x') + std::string("\x02\0\0\0", 4) + std::string(8, '\0'), "no samples"},
               {"nan.c2", std::string(14, 'x') + std::string("\x02\0\0\0", 4) + std::string(8, '\0') + std::string(16, '\0') +
                              std::string("\0\0\xc0\x7f\0\0\0\0", 8), "sample 2 is not a number"}};
    for (auto &x : bad) {
        std::string path = dir + "/" + x.name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(x.bytes.data(), 1, x.bytes.size(), f);
        fclose(f);
        // c and err are reused, so the text is checked each time to see that the refusal has the
        // expected reason and not just any.
        EXPECT_FALSE(wspr_c2_read(path, &c, &err)) << x.name;
        EXPECT_NE(err.find(x.why), std::string::npos) << err;
    }
    EXPECT_FALSE(wspr_c2_read(dir + "/missing.c2", &c, &err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

// Stops the decode when the first candidate starts.
struct limit_probe {
    int decoding_events = 0, list_events = 0, last_list_size = -1;
    // Indexed by position in the peak list, so a peak announced several times while it is being
    // decoded counts once. An int has bits enough for the twelve peaks the decoder keeps.
    int seen = 0;  // peaks flagged as being decoded, one bit each
};
void on_peaks(void *arg, const wspr_decoder_t *d, int from, int to) {
    auto *p = (limit_probe *) arg;
    // The range is half open, so to - from == 1 is an event about a single peak.
    if (to - from == 1 && (d->peak[from].flags & WSPR_F_DECODING) && !(p->seen & (1 << from))) {
        p->seen |= 1 << from;
        p->decoding_events++;
        // The callback gets a const view, but the decoder object itself is not const, so writing
        // through the cast is defined. The limit is thus set in the middle of a decode, at a known
        // point.
        const_cast<wspr_decoder_t *>(d)->decode_limit = true;
    }
    // An empty list arrives as 0 to 0 and counts too, which tells a reported size of 0 from the
    // initial -1, no report at all.
    if (from == 0 && to == d->npeaks) p->list_events++, p->last_list_size = d->npeaks;
}

TEST_F(ExtensionsWsprDecode, DecodeLimitStopsWithinOneCandidate) {
    std::string p = mix(dir, "limit", {{"K1ABC FN42 37", -15, -50}, {"G4ABC IO91 23", -16, 0}, {"W1AW FN31 0", -17, 50}}, 9);
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    ours_t o;
    load(o, c2);
    limit_probe probe;
    const wspr_events_t ev = {on_peaks, nullptr};
    // The decoder keeps pointers to ev and probe, so both must live as long as it may raise
    // events.
    o.d->events = &ev;
    o.d->events_arg = &probe;
    int n = wspr_decode_capture(o.d.get(), o.c.get());
    // The limit came during the first candidate, so no second one was started.
    EXPECT_EQ(o.d->attempts, 1);
    EXPECT_EQ(probe.decoding_events, 1);
    // The candidate in progress may or may not still give its spot, so both 0 and 1 are accepted.
    EXPECT_LE(n, 1);
    EXPECT_EQ(o.d->npeaks, 3);
    // Every peak not decoded is marked for deletion at the end.
    for (int k = 0; k < o.d->npeaks; k++)
        EXPECT_TRUE(o.d->peak[k].flags & (WSPR_F_DECODED | WSPR_F_DELETE)) << k;

    // Already set: nothing at all, an empty list.
    probe = {};
    // decode_limit is still set from the callback in the first run; the decoder does not clear it.
    n = wspr_decode(o.d.get(), o.c.get());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(o.d->npeaks, 0);
    EXPECT_EQ(o.d->attempts, 0);
    // The empty list is still announced, so a listener can drop the peaks it was showing.
    EXPECT_EQ(probe.last_list_size, 0);

    // Cleared by the caller: all three.
    o.d->decode_limit = false;
    // With the callback left in place, its first event would set the limit again, since probe.seen
    // was cleared above.
    o.d->events = nullptr;
    EXPECT_EQ(wspr_decode(o.d.get(), o.c.get()), 3);
}

TEST_F(ExtensionsWsprDecode, OnlyTheTwelveStrongestPeaksAreTriedInFrequencyOrder) {
    // 20 signals 10.5 Hz apart, each 0.6 dB stronger than the one below it in frequency.
    std::vector<sig_t> sigs;
    std::vector<std::string> msgs;
    msgs.reserve(20);  // sigs points into them
    for (int k = 0; k < 20; k++) {
        // The digit repeats after ten, but the letter does not: 0 gives K0AXY and 10 gives K0KXY.
        // Each call is therefore unique, and none is taken for a duplicate or an image of another.
        msgs.push_back("K" + std::to_string(k % 10) + std::string(1, (char) ('A' + k)) + "XY FN42 37");
        // From -22 dB at -99.75 Hz up to -10.6 dB at +99.75 Hz. Strength rises with frequency, so
        // the peaks left out are the lowest ones.
        sigs.push_back({msgs.back().c_str(), -22 + 0.6 * k, -99.75 + 10.5 * k});
    }
    std::string p = mix(dir, "twenty", sigs, 21);
    wsprtest::c2_t c2;
    ASSERT_TRUE(wsprtest::read_c2(p, &c2));
    ours_t o;
    load(o, c2);
    int n = wspr_decode_capture(o.d.get(), o.c.get());
    ASSERT_EQ(o.d->npeaks, 12);
    EXPECT_EQ(o.d->attempts, 12);
    for (int k = 0; k < 12; k++) {
        SCOPED_TRACE(k);
        const wspr_pk_t &pk = o.d->peak[k];
        // 20 - 12 = 8 signals are dropped, so peak 0 is signal 8 at -15.75 Hz.
        EXPECT_NEAR(pk.freq, sigs[k + 8].f, 2.0);  // the 12 strongest, lowest frequency first
        EXPECT_EQ(pk.index, k);
        if (k) {
            EXPECT_GT(pk.freq, o.d->peak[k - 1].freq);
        }
    }
    std::vector<std::string> got, want(msgs.begin() + 8, msgs.end());
    for (int k = 0; k < n; k++) got.push_back(spot_text(o.d->spot[k]));
    // Both sides are sorted because the digit in the call makes text order differ from frequency
    // order.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST(ExtensionsWsprDecodeSpots, DuplicatesImagesAndTheThirtyThirdSpot) {
    std::vector<wspr_spot_t> spots(WSPR_MAX_SPOTS);
    auto put = [&](int k, const char *call, float f) {
        snprintf(spots[k].call, sizeof spots[k].call, "%.12s", call);
        spots[k].freq_off = f;
    };
    put(0, "K1ABC", 10);
    put(1, "...", -20);
    // The same call less than 3 Hz away is a duplicate: 12.9 against 10 is, 13.0 is already an
    // image. The unresolved call "..." may stand for different stations, so farther away it is
    // new. The last case shows that a duplicate is recognised even when the list is full.
    struct {
        const char *call;
        float f;
        int nspots;
        wspr_spot_verdict want;
    } cases[] = {
        {"K1ABC", 12.9f, 2, WSPR_SPOT_DUPLICATE}, {"K1ABC", 7.1f, 2, WSPR_SPOT_DUPLICATE},
        {"K1ABC", 13.0f, 2, WSPR_SPOT_IMAGE},     {"K1ABC", -60, 2, WSPR_SPOT_IMAGE},
        {"...", -18, 2, WSPR_SPOT_DUPLICATE},     {"...", 40, 2, WSPR_SPOT_NEW},
        {"G4ABC", 10, 2, WSPR_SPOT_NEW},          {"G4ABC", 10, 31, WSPR_SPOT_NEW},
        {"G4ABC", 10, 32, WSPR_SPOT_FULL},        {"K1ABC", 10.5f, 32, WSPR_SPOT_DUPLICATE},
    };
    // Fills the other entries with calls that no case uses, so the cases with 31 or 32 spots meet
    // no accidental match.
    for (int k = 2; k < WSPR_MAX_SPOTS; k++) put(k, ("W" + std::to_string(k) + "X").c_str(), 50);
    for (auto &c : cases)
        EXPECT_EQ(wspr_spot_check(spots.data(), c.nspots, c.call, c.f), c.want) << c.call << " " << c.f << " " << c.nspots;
}

TEST(ExtensionsWsprDecodeSpots, DecimationIsTheExactRatio) {
    // A rounded 1/375 in double precision truncates 12000 Hz to 31: the ratio is exact here.
    EXPECT_EQ((int) (12000 * 0.0026666666), 31);
    // Each rate is a whole multiple of 375, for example 20250 = 54 * 375, so the result has no
    // remainder to lose.
    struct {
        int rate, want;
    } rows[] = {{12000, 32}, {24000, 64}, {20250, 54}, {375, 1}};
    for (auto &r : rows) EXPECT_EQ(wspr_decimation(r.rate), r.want) << r.rate;
}

}  // namespace
