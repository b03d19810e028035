// FT8/FT4 decode driver on ft8sim recordings, fed block by block under a fake UTC clock;
// frequencies, DT and SNR against jt9 on the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "extensions/FT8/ft8_driver.h"
#include "tests/extensions/ft8_util.h"
#include "support/task.h"
#include "tests/test_util.h"

using namespace ft8test;

namespace {

std::mutex out_mutex;
std::vector<std::string> lines;
std::vector<ft8_result_t> results;
std::vector<std::string> spots, events;
struct timespec fake_now;
int slots_done;

struct timespec now_hook() { return fake_now; }
void chars_hook(int, const char *t) {
    std::lock_guard<std::mutex> g(out_mutex);
    lines.push_back(t);
    if (strstr(t, " decoded ")) slots_done++;
}
void mqtt_hook(const char *ev, const char *m) {
    std::lock_guard<std::mutex> g(out_mutex);
    events.push_back(std::string(ev) + " {" + m + "}");
}
int spot_hook(int, const char *call, int, int, const char *, const char *grid, int, int) {
    std::lock_guard<std::mutex> g(out_mutex);
    spots.push_back(std::string(call) + " " + grid);
    return 1234;
}
int distance_hook(const char *) { return 987; }
void result_hook(const ft8_result_t *r) {
    std::lock_guard<std::mutex> g(out_mutex);
    results.push_back(*r);
}

constexpr int kChan = 3;
constexpr time_t kSlot0 = 1798804800;  // 2027-01-01 12:00:00 UTC

class ExtensionsFt8Driver : public ::testing::Test {
  protected:
    void SetUp() override {
        ft8_hooks_default();
        ft8_hooks.now = now_hook;
        ft8_hooks.chars = chars_hook;
        ft8_hooks.mqtt = mqtt_hook;
        ft8_hooks.spot = spot_hook;
        ft8_hooks.distance = distance_hook;
        ft8_hooks.result = result_hook;
        clear();
        dir = testutil::make_temp_dir("ft8");
    }
    void TearDown() override {
        decode_ft8_free(kChan);
        ft8_hooks_default();
    }
    static void clear() {
        std::lock_guard<std::mutex> g(out_mutex);
        lines.clear();
        results.clear();
        spots.clear();
        events.clear();
        slots_done = 0;
    }
    // Plays one slot's recording as the audio path would: 0.3 s of the path's delay (which,
    // with the analysis window's 1.25 symbols, the default dT calibration takes out), then the
    // file in 512-sample blocks, the clock starting at the slot's collection point. Waits for
    // the decode unless `wait` is false.
    void play(const std::vector<int16_t> &rec, time_t slot, bool ft4, bool wait = true) {
        std::vector<int16_t> s(3600, 0);
        s.insert(s.end(), rec.begin(), rec.end());
        s.resize((size_t) (12000 * (ft4 ? 7.5 : 15.0)), 0);
        int before = slots_done;
        uint8_t test_sync = 0;
        double t0 = (double) slot + 0.8;
        for (size_t p = 0; p + 512 <= s.size(); p += 512) {
            double t = t0 + p / 12000.0;
            fake_now.tv_sec = (time_t) t;
            fake_now.tv_nsec = (long) ((t - (double) fake_now.tv_sec) * 1e9);
            decode_ft8_samples(kChan, &s[p], 512, 14074000, &test_sync);
        }
        if (!wait) return;
        ft8_decode_t *d = &decode_ft8[kChan];
        testutil::wait_for([&] { return d->decode_idx == d->fill_idx; }, 30000);
        (void) before;
    }
    // An ft8sim signal without its noise, at `snr` dB in seeded white noise: the same file on
    // every run, for the tests of the driver's logic.
    std::vector<int16_t> steady(const char *msg, double f0, double dt, double snr, unsigned seed = 1) {
        std::vector<int16_t> s = ft8sim(dir, msg, f0, dt, 99);
        double sigma = 300, amp = sqrt(2 * sigma * sigma * 2500 / 6000 * pow(10, snr / 10)) / 32767;
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0, sigma);
        for (auto &v : s) v = (int16_t) std::lround(amp * v + g(rng));
        return s;
    }
    std::vector<ft8_result_t> take_results() {
        std::lock_guard<std::mutex> g(out_mutex);
        auto r = results;
        results.clear();
        return r;
    }
    std::string dir;
};

#define NEED_TOOLS()                                                                      \
    if (!have("ft8sim") || !have("ft8code") || !have("jt9") || !have("ft4code"))         \
    GTEST_SKIP() << "ft8sim, ft8code, ft4code or jt9 missing (Debian package wsjtx)"

}  // namespace

TEST_F(ExtensionsFt8Driver, Ft8simRecordingsDecodeLikeJt9) {
    NEED_TOOLS();
    struct {
        const char *msg;
        double f0, dt, snr;
    } cases[] = {
        {"CQ K1ABC FN42", 1000, 0.0, -10},     {"K1ABC W9XYZ EN37", 1500, -0.5, -15},
        {"W9XYZ K1ABC R-09", 2200, 1.5, -15}, {"CQ DX PA9XYZ JO22", 600, 0.5, -19},
        {"K1ABC W9XYZ RR73", 2600, 1.0, -19}, {"TNX BOB 73 GL", 350, 0.2, -19},
        {"W9XYZ K1ABC -19", 1800, -0.3, -19},  {"CQ W9XYZ EN37", 1250, 0.8, -19},
        {"K1ABC W9XYZ 73", 2900, 0.0, -19},    {"CQ K9ABC EM12", 1650, 1.2, -19},
        {"K9ABC W9XYZ R-15", 450, -0.2, -19},
    };
    // ft8sim's own noise differs on every run: its clean signal in seeded noise instead, so
    // that a run decides the same way each time; jt9 reads the very same file.
    const int n = (int) (sizeof(cases) / sizeof(cases[0]));
    std::vector<std::vector<int16_t>> recs;
    std::vector<std::string> wavs;
    for (int i = 0; i < n; i++) {
        recs.push_back(steady(cases[i].msg, cases[i].f0, cases[i].dt, cases[i].snr, 100 + i));
        ASSERT_EQ(recs.back().size(), 180000u) << cases[i].msg;
        const std::string sub = dir + "/case" + std::to_string(i);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0) << sub;
        wavs.push_back(sub + "/case.wav");
        write_wav(wavs.back(), recs.back());
    }
    // jt9 spends seconds on each file: a few of its processes work through them while ours
    // decodes, each in a folder of its own (it writes its state beside the file).
    std::vector<std::promise<std::vector<jt9_line_t>>> promised(n);
    std::vector<std::future<std::vector<jt9_line_t>>> refs;
    for (auto &p : promised) refs.push_back(p.get_future());
    std::atomic<int> next{0};
    struct joined_t {
        std::vector<std::thread> v;
        ~joined_t() {
            for (auto &t : v) t.join();
        }
    } workers;
    for (int w = 0; w < 3; w++)
        workers.v.emplace_back([&] {
            for (int i; (i = next++) < n;) promised[i].set_value(jt9(wavs[i], false));
        });
    decode_ft8_init(kChan, false);
    int slot = 0, decoded_19 = 0, jt9_19 = 0, extra = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        const std::vector<int16_t> &rec = recs[slot];
        std::future<std::vector<jt9_line_t>> &ref_f = refs[slot];
        play(rec, kSlot0 + 15 * ++slot, false);
        std::vector<jt9_line_t> ref = ref_f.get();
        auto r = take_results();
        std::string want = ftcode(c.msg, false).decoded;
        for (auto &j : ref) jt9_19 += c.snr <= -19 && j.text == want;
        const ft8_result_t *hit = nullptr;
        for (auto &x : r)
            if (squeeze(unescape(x.text)) == want) hit = &x;
        if (c.snr <= -19 && !hit) continue;  // near the threshold: counted below
        ASSERT_NE(hit, nullptr) << (r.empty() ? "nothing decoded" : r[0].text);
        decoded_19 += c.snr <= -19;
        EXPECT_NEAR(hit->freq_hz, c.f0, 3.0);
        // The ordered-statistics search now and then passes a CRC on what is left of an
        // erased signal; belief propagation does not.
        for (auto &x : r) {
            if (&x == hit) continue;
            EXPECT_TRUE(x.osd) << "also decoded: " << x.text << " at " << x.freq_hz << " Hz";
            extra++;
        }
        // Beside jt9 where it decodes, else beside what ft8sim made.
        double ref_dt = ref.empty() ? c.dt : ref[0].dt, ref_snr = ref.empty() ? c.snr : ref[0].snr;
        printf("  %-20s SNR %5.1f (jt9 %3.0f)  DT %5.2f (jt9 %4.1f)  %6.1f Hz\n", c.msg, hit->snr, ref_snr, hit->dt,
               ref_dt, hit->freq_hz);
        EXPECT_NEAR(hit->dt, ref_dt, 0.15);
        EXPECT_NEAR(hit->snr, ref_snr, 2.0);
    }
    // Near the threshold ours decodes about half of such files where jt9 decodes nearly all.
    printf("  at -19 dB: sondrel %d of 8, jt9 %d of 8\n", decoded_19, jt9_19);
    EXPECT_GE(decoded_19, 1);
    EXPECT_LE(extra, 2);
}

// The same message twice in one slot (two frequencies): found by many candidates, one line.
TEST_F(ExtensionsFt8Driver, DuplicatesAreSentOnce) {
    NEED_TOOLS();
    std::vector<int16_t> a = steady("K1ABC W9XYZ EN37", 900, 0.0, -8, 1);
    std::vector<int16_t> b = steady("K1ABC W9XYZ EN37", 1900, 0.3, -8, 2);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) a[i] = (int16_t) ((a[i] + b[i]) / 2);
    decode_ft8_init(kChan, false);
    play(a, kSlot0 + 15, false);
    auto r = take_results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].text, "K1ABC W9XYZ EN37");
    std::lock_guard<std::mutex> g(out_mutex);
    int with_text = 0;
    for (auto &l : lines) with_text += l.find("EN37") != std::string::npos;
    EXPECT_EQ(with_text, 1);
}

// A start takes the buffers the last decoder left (when of its kind) and decodes as a fresh
// one: nothing of the slot before, its hash table or its map stays.
TEST_F(ExtensionsFt8Driver, ARestartDecodesAsAFreshStart) {
    NEED_TOOLS();
    std::vector<int16_t> a = steady("K1ABC W9XYZ EN37", 1200, 0.2, -12, 3);
    decode_ft8_init(kChan, false);
    play(a, kSlot0 + 15, false);
    auto fresh = take_results();
    ASSERT_EQ(fresh.size(), 1u);
    float *kept = decode_ft8[kChan].samples;
    decode_ft8_free(kChan);
    decode_ft8_init(kChan, true);  // FT4: a set of another size, made afresh
    EXPECT_NE(decode_ft8[kChan].samples, kept);
    decode_ft8_free(kChan);
    decode_ft8_init(kChan, true);
    float *kept4 = decode_ft8[kChan].samples;
    decode_ft8_free(kChan);
    decode_ft8_init(kChan, false);
    EXPECT_NE(decode_ft8[kChan].samples, kept4);
    kept = decode_ft8[kChan].samples;
    decode_ft8_free(kChan);
    decode_ft8_free(kChan);  // an ended decoder's second close leaves the kept set
    decode_ft8_init(kChan, false);  // the FT8 set just left
    EXPECT_EQ(decode_ft8[kChan].samples, kept);
    play(a, kSlot0 + 30 * 15, false);
    auto again = take_results();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_STREQ(again[0].text, fresh[0].text);
    EXPECT_EQ(again[0].snr, fresh[0].snr);
    EXPECT_EQ(again[0].dt, fresh[0].dt);
    EXPECT_EQ(again[0].freq_hz, fresh[0].freq_hz);
    EXPECT_EQ(again[0].new_spot, fresh[0].new_spot);
}

TEST_F(ExtensionsFt8Driver, Ft4RecordingFromFt4codeTones) {
    NEED_TOOLS();
    std::string tones = ftcode("CQ K1ABC FN42", true).tones;
    ASSERT_EQ(tones.size(), 105u);
    // Continuous-phase 4-FSK, 576 samples a symbol, 20.833 Hz apart, in seeded white noise,
    // starting 0.5 s into the slot.
    std::vector<int16_t> rec(90000 - 3600);
    std::mt19937 rng(3);
    decode_ft8_init(kChan, true);
    // jt9's range of start times: a late one (DT 0.9 s) decodes with its DT as well as one on time.
    for (double dt : {0.9, 0.0}) {
        SCOPED_TRACE(dt);
        std::normal_distribution<double> n(0, 1);
        double f0 = 1200, phase = 0, amp = 3000, sigma = amp / sqrt(2) / sqrt(pow(10, -12 / 10.0) * 12000 / 2500 / 2) / sqrt(2);
        for (size_t i = 0; i < rec.size(); i++) {
            int start = (int) std::lround((0.5 + dt) * 12000);
            int sym = ((int) i - start) / 576;
            double v = 0;
            if ((int) i >= start && sym < 105) {
                phase += 2 * M_PI * (f0 + 20.833333 * (tones[sym] - '0')) / 12000;
                v = amp * sin(phase);
            }
            rec[i] = (int16_t) std::lround(v + sigma * n(rng));
        }
        play(rec, kSlot0 + (dt > 0 ? 15 : 30), true);
        auto r = take_results();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_STREQ(r[0].text, "CQ K1ABC FN42");
        EXPECT_NEAR(r[0].freq_hz, f0, 3.0);
        // In 2500 Hz of the noise the tone stands about 1.4 dB above it.
        EXPECT_NEAR(r[0].snr, 10 * log10(amp * amp / 2 / (sigma * sigma * 2500 / 6000)), 2.0);
        // DT as sent, as for FT8 (it read 0.14 s low).
        EXPECT_NEAR(r[0].dt, dt, 0.05);
    }
}

TEST_F(ExtensionsFt8Driver, HashedCallsSpotsAndLines) {
    NEED_TOOLS();
    decode_ft8_init(kChan, false);
    auto play_msg = [&](const char *m, int slot) {
        std::vector<int16_t> rec = steady(m, 1200, 0.0, -8, (unsigned) slot);
        ASSERT_EQ(rec.size(), 180000u);
        play(rec, kSlot0 + 15 * slot, false);
    };
    // A result of the slot by its text (the ordered-statistics search may add a stray one).
    auto with_text = [](const std::vector<ft8_result_t> &r, const char *text) -> const ft8_result_t * {
        for (auto &x : r)
            if (!strcmp(x.text, text)) return &x;
        return nullptr;
    };
    // Not heard yet: the hashed call stays unknown.
    play_msg("W9XYZ <PJ4/K1ABC> -11", 1);
    EXPECT_NE(with_text(take_results(), "W9XYZ &lt;...&gt; -11"), nullptr);
    // Heard in full, then hashed: resolved.
    play_msg("CQ PJ4/K1ABC", 2);
    EXPECT_NE(with_text(take_results(), "CQ PJ4/K1ABC"), nullptr);
    play_msg("W9XYZ <PJ4/K1ABC> -11", 3);
    EXPECT_NE(with_text(take_results(), "W9XYZ &lt;PJ4/K1ABC&gt; -11"), nullptr);
    // A station with a grid is spotted once; heard again it shows km and age.
    play_msg("CQ K1ABC FN42", 4);
    auto r4 = take_results();
    play_msg("CQ K1ABC FN42", 5);
    auto r5 = take_results();
    const ft8_result_t *first = with_text(r4, "CQ K1ABC FN42"), *again = with_text(r5, "CQ K1ABC FN42");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(first->new_spot);
    EXPECT_EQ(first->km, 1234);
    EXPECT_FALSE(again->new_spot);
    EXPECT_EQ(again->km, 987);
    {
        std::lock_guard<std::mutex> g(out_mutex);
        ASSERT_EQ(spots.size(), 1u);
        EXPECT_EQ(spots[0], "K1ABC FN42");
        ASSERT_EQ(events.size(), 2u);
        EXPECT_NE(events[0].find("FT8 {\"call\":\"K1ABC\", \"call_to\":\"CQ\", \"grid\":\"FN42\""), std::string::npos)
            << events[0];
        // Header, the line, the summary; the spotted line is highlighted and linked.
        std::string all;
        for (auto &l : lines) all += l;
        EXPECT_NE(all.find("     UTC   SNR    dT Freq    km age msg  freq: 14074.00  mode: FT8\n"), std::string::npos);
        EXPECT_NE(all.find(" 1.0  CQ \033[102m<a style=\"color:blue\" target=\"_blank\" href=\"https://www.qrz.com/lookup/K1ABC\">K1ABC</a>"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("12:01:00 FT8 decoded 1, new spots 1, hashtable "), std::string::npos) << all;
        EXPECT_NE(all.find("   987"), std::string::npos);
        EXPECT_NE(all.find("W9XYZ &lt;PJ4/K1ABC&gt; -11\n"), std::string::npos);
    }
}

TEST_F(ExtensionsFt8Driver, LateSlotIsDroppedUntilTheNextBoundary) {
    ft8_decode_t *d = &decode_ft8[kChan];
    std::vector<int16_t> block(512, 1000);
    uint8_t test_sync = 7;
    // A slot joined late keeps its time axis: the part missed is silence before the block.
    // The test recording starts only with a slot joined on time.
    struct {
        double offset;  // seconds after the boundary
        bool starts, sync;
    } cases[] = {{0.5, false, false}, {0.8, true, true}, {2.8, true, false}, {4.5, true, false},
                 {4.6, false, false}, {14.0, false, false}};
    for (auto &c : cases) {
        decode_ft8_init(kChan, false);
        fake_now.tv_sec = kSlot0 + (time_t) c.offset;
        fake_now.tv_nsec = (long) ((c.offset - (int) c.offset) * 1e9);
        decode_ft8_samples(kChan, block.data(), 512, 7074000, &test_sync);
        EXPECT_EQ(d->slot_active.load(), c.starts) << c.offset;
        EXPECT_EQ(test_sync, c.sync ? 1 : 0) << c.offset;
        if (c.starts) {
            EXPECT_EQ(d->monitor[d->fill_idx].tm_slot.tm_sec, 0);
            int pad = (int) lround((c.offset - 0.8) * 12000);
            EXPECT_NEAR(d->wr_pos, pad + 512, 2) << c.offset;
            if (pad > 0) {
                EXPECT_EQ(d->samples[0], 0.0f);
                EXPECT_EQ(d->samples[pad - 2], 0.0f);
            }
            EXPECT_FLOAT_EQ(d->samples[d->wr_pos - 1], 1000 / 32768.0f);
        }
        decode_ft8_free(kChan);
    }
}

// "SET ft8_start" twice: the second start stops the first decoder's task before it zeroes.
TEST_F(ExtensionsFt8Driver, SecondStartReplacesTheRunningDecoder) {
    decode_ft8_init(kChan, false);
    ASSERT_GE(decode_ft8[kChan].task_id, 0);
    decode_ft8_init(kChan, true);
    ft8_decode_t *d = &decode_ft8[kChan];
    EXPECT_EQ(d->is_ft8, 0);
    EXPECT_TRUE(d->running.load());
    auto computing = [] {
        int n = 0;
        for (int i = 0; i < N_TASKS; i++) n += TaskIsInUse(i) && strcmp(TaskNameOf(i), "decode_ft8_compute") == 0;
        return n;
    };
    EXPECT_TRUE(testutil::wait_for([&] { return computing() == 1; })) << computing();
}

TEST_F(ExtensionsFt8Driver, HashTableAgesAndFills) {
    decode_ft8_init(kChan, false);
    ft8_decode_t *d = &decode_ft8[kChan];
    int idx = -1, again = -1;
    uint32_t h;
    ASSERT_TRUE(ft8_hash22("K1ABC", &h));
    hashtable_add(d, "K1ABC", h, &idx);
    hashtable_add(d, "K1ABC", h, &again);
    EXPECT_EQ(idx, again);
    EXPECT_EQ(d->hashtable_count.load(), 1);
    char call[12];
    EXPECT_TRUE(hashtable_lookup(d, 1, h >> 10, call));
    EXPECT_STREQ(call, "K1ABC");
    for (int m = 0; m < 60; m++) hashtable_age(d);
    EXPECT_TRUE(hashtable_lookup(d, 0, h, call));
    hashtable_age(d);  // the 61st minute removes it
    EXPECT_FALSE(hashtable_lookup(d, 0, h, call));
    EXPECT_EQ(d->hashtable_count.load(), 0);
    // Full: the start entry gives way and the count stays at 1024.
    for (int i = 0; i < FT8_HASH_ENTRIES + 10; i++) {
        char c[24];
        snprintf(c, sizeof(c), "K%dAB", i);
        uint32_t hh;
        ASSERT_TRUE(ft8_hash22(c, &hh));
        hashtable_add(d, c, hh, &idx);
    }
    EXPECT_EQ(d->hashtable_count.load(), FT8_HASH_ENTRIES);
}

TEST_F(ExtensionsFt8Driver, ProtocolSwitchRunsInTheFeedingTask) {
    NEED_TOOLS();
    decode_ft8_init(kChan, false);
    std::vector<int16_t> rec = steady("CQ K1ABC FN42", 1000, 0.0, -10);
    // The slot is handed over and the decode task starts on it; the switch is asked for from
    // another task at once. Nothing is freed there: the next block carries the reset out,
    // after the decode task has left the buffers.
    play(rec, kSlot0 + 15, false, false);
    ft8_decode_t *d = &decode_ft8[kChan];
    std::thread other([] { decode_ft8_request_reset(kChan, 7047500, true); });
    other.join();
    EXPECT_EQ(d->is_ft8, 1);
    EXPECT_NE(d->samples, nullptr);
    std::vector<int16_t> block(512, 0);
    decode_ft8_samples(kChan, block.data(), 512, 7047500, nullptr);
    EXPECT_EQ(d->is_ft8, 0);
    EXPECT_EQ(d->decode_idx.load(), d->fill_idx.load());
    std::lock_guard<std::mutex> g(out_mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "-------------------------------------------------------  new freq 7047.50 mode FT4\n");
}

// Spots carry the SNR to peers that compare stations by it: it reads the sent value over the
// whole range a decode spans, not squeezed towards the middle.
TEST_F(ExtensionsFt8Driver, SnrReadsTheSentValue) {
    NEED_TOOLS();
    decode_ft8_init(kChan, false);
    int slot = 0;
    for (double snr : {0.0, -4.0, -8.0, -12.0, -16.0, -19.0}) {
        SCOPED_TRACE(snr);
        const int seed = 40 + slot++;
        play(steady("CQ K1ABC FN42", 1400, 0.2, snr, seed), kSlot0 + 15 * slot, false);
        auto r = take_results();
        ASSERT_FALSE(r.empty());
        EXPECT_NEAR(r[0].snr, snr, 2.0);
    }
}

// A switch asked for just before the close dies with the decoder: the next start's protocol holds.
TEST_F(ExtensionsFt8Driver, ProtocolSwitchDoesNotOutliveTheClose) {
    decode_ft8_init(kChan, false);
    decode_ft8_request_reset(kChan, 7047500, true);
    decode_ft8_free(kChan);
    decode_ft8_init(kChan, false);
    std::vector<int16_t> block(512, 0);
    fake_now.tv_sec = kSlot0 + 1;
    fake_now.tv_nsec = 0;
    decode_ft8_samples(kChan, block.data(), 512, 14074000, nullptr);
    EXPECT_EQ(decode_ft8[kChan].is_ft8, 1);
    EXPECT_STREQ(decode_ft8[kChan].mode, "FT8");
}

// A busy slot: 24 noise-free ft8sim signals from -3 to -21 dB, mixed into seeded white noise.
// The decodes are listed per SNR band beside jt9's on the same file.
TEST_F(ExtensionsFt8Driver, BusySlotBesideJt9) {
    NEED_TOOLS();
    const int n = 24;
    const char *grids[] = {"FN42", "EN37", "JO22", "IO91", "KN08", "PM95", "QF22", "GG66"};
    std::mt19937 rng(11);
    std::vector<double> mix(180000, 0.0);
    struct sig_t {
        int snr;
        std::string msg;
    };
    std::vector<sig_t> truth;
    double sigma = 0.02 * 32767, ref = sigma * sigma * 2500 / 6000;
    for (int i = 0; i < n; i++) {
        int snr = (int) std::lround(-3 - 18.0 * i / (n - 1));
        char msg[40];
        if (i % 3)
            snprintf(msg, sizeof(msg), "K%dA%cC W%dX%cZ %s", i % 10, 'A' + i, (i + 3) % 10, 'A' + i, grids[i % 8]);
        else
            snprintf(msg, sizeof(msg), "CQ W%dX%cZ %s", (i + 3) % 10, 'A' + i, grids[i % 8]);
        double f0 = 250 + 110 * ((i * 7) % n), dt = -0.5 + 1.5 * ((i * 5) % n) / n;
        std::vector<int16_t> s = ft8sim(dir, msg, f0, dt, 99);  // 99: no noise, amplitude full scale
        ASSERT_EQ(s.size(), 180000u) << msg;
        double amp = sqrt(2 * ref * pow(10, snr / 10.0)) / 32767;
        for (size_t k = 0; k < s.size(); k++) mix[k] += amp * s[k];
        truth.push_back({snr, ftcode(msg, false).decoded});
    }
    std::normal_distribution<double> g(0, sigma);
    std::vector<int16_t> rec(mix.size());
    for (size_t k = 0; k < mix.size(); k++) rec[k] = (int16_t) std::lround(std::clamp(mix[k] + g(rng), -32767.0, 32767.0));
    std::string wav = dir + "/busy.wav";
    write_wav(wav, rec);
    // jt9 reads the file while ours decodes it.
    std::future<std::vector<jt9_line_t>> ref_f = std::async(std::launch::async, [&] { return jt9(wav, false); });
    decode_ft8_init(kChan, false);
    play(rec, kSlot0 + 15, false);
    std::vector<jt9_line_t> ref_lines = ref_f.get();
    auto r = take_results();
    auto found = [&](const std::string &m, bool ours) {
        if (ours) {
            for (auto &x : r)
                if (squeeze(unescape(x.text)) == m) return true;
        } else {
            for (auto &x : ref_lines)
                if (x.text == m) return true;
        }
        return false;
    };
    struct {
        int lo, hi;
    } bands[] = {{-3, -9}, {-10, -15}, {-16, -18}, {-19, -21}};
    int ours_18 = 0, jt9_18 = 0;
    printf("  SNR band     signals  sondrel  jt9\n");
    for (auto &b : bands) {
        int count = 0, a = 0, j = 0;
        for (auto &t : truth)
            if (t.snr <= b.lo && t.snr >= b.hi) count++, a += found(t.msg, true), j += found(t.msg, false);
        printf("  %3d..%3d dB  %7d  %7d  %3d\n", b.lo, b.hi, count, a, j);
        if (b.hi >= -18) ours_18 += a, jt9_18 += j;
    }
    int false_decodes = 0;
    for (auto &x : r) {
        bool known = false;
        for (auto &t : truth) known |= squeeze(unescape(x.text)) == t.msg;
        false_decodes += !known;
    }
    EXPECT_GE(ours_18, jt9_18 - 1);
    EXPECT_GE(ours_18, 18);
    EXPECT_EQ(false_decodes, 0);
}

// A decoder that joins a slot late (started mid-slot, or after lost blocks) still reads the
// slot's time: a signal that starts after the join decodes with its true DT, as on time.
TEST_F(ExtensionsFt8Driver, LateJoinKeepsTheTimeOffset) {
    NEED_TOOLS();
    std::vector<int16_t> rec = steady("CQ K1ABC FN42", 1200, 1.5, -10, 7);
    std::vector<int16_t> s(3600, 0);
    s.insert(s.end(), rec.begin(), rec.end());
    s.resize(180000, 0);
    struct {
        double late_s;
    } cases[] = {{0.0}, {1.0}, {1.9}};
    double dt_on_time = NAN;
    int slot = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.late_s);
        decode_ft8_init(kChan, false);
        take_results();
        time_t t_slot = kSlot0 + 15 * ++slot;
        uint8_t test_sync = 0;
        double t0 = (double) t_slot + 0.8;
        size_t skip = (size_t) (c.late_s * 12000) / 512 * 512;
        for (size_t p = skip; p + 512 <= s.size(); p += 512) {
            double t = t0 + p / 12000.0;
            fake_now.tv_sec = (time_t) t;
            fake_now.tv_nsec = (long) ((t - (double) fake_now.tv_sec) * 1e9);
            decode_ft8_samples(kChan, &s[p], 512, 14074000, &test_sync);
        }
        ft8_decode_t *d = &decode_ft8[kChan];
        ASSERT_TRUE(testutil::wait_for([&] { return d->decode_idx == d->fill_idx && d->slot_count == 1; }, 30000));
        auto r = take_results();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(squeeze(r[0].text), "CQ K1ABC FN42");
        EXPECT_EQ(r[0].sec, (15 * slot) % 60);  // labelled with its slot
        if (std::isnan(dt_on_time)) dt_on_time = r[0].dt;
        EXPECT_NEAR(r[0].dt, dt_on_time, 0.05);
        decode_ft8_free(kChan);
    }
}

// The test recording's stations are never spotted, and a channel in test mode keeps no other
// channel's spots back: the flag is each channel's own.
TEST_F(ExtensionsFt8Driver, TestModeHoldsBackOnlyItsOwnChannelsSpots) {
    NEED_TOOLS();
    std::vector<int16_t> rec = steady("CQ K1ABC FN42", 1000, 0.0, -8, 11);
    std::vector<int16_t> s(3600, 0);
    s.insert(s.end(), rec.begin(), rec.end());
    s.resize(180000, 0);
    constexpr int kOther = kChan + 1;
    decode_ft8_init(kChan, false);
    decode_ft8_init(kOther, false);
    uint8_t sync_a = 0, sync_b = 0;
    double t0 = (double) kSlot0 + 15 + 0.8;
    for (size_t p = 0; p + 512 <= s.size(); p += 512) {
        double t = t0 + p / 12000.0;
        fake_now.tv_sec = (time_t) t;
        fake_now.tv_nsec = (long) ((t - (double) fake_now.tv_sec) * 1e9);
        decode_ft8[kChan].test = 1;
        decode_ft8_samples(kChan, &s[p], 512, 14074000, &sync_a);
        decode_ft8[kOther].test = 0;
        decode_ft8_samples(kOther, &s[p], 512, 14074000, &sync_b);
    }
    for (int ch : {kChan, kOther}) {
        ft8_decode_t *d = &decode_ft8[ch];
        EXPECT_TRUE(testutil::wait_for([&] { return d->decode_idx == d->fill_idx && d->slot_count == 1; }, 30000));
    }
    auto r = take_results();
    ASSERT_EQ(r.size(), 2u);
    for (auto &x : r) EXPECT_TRUE(x.new_spot) << x.rx_chan;
    {
        std::lock_guard<std::mutex> g(out_mutex);
        EXPECT_EQ(spots, (std::vector<std::string>{"K1ABC FN42"}));  // the other channel's alone
    }
    decode_ft8_free(kOther);
}
