// The RSID detector: its codewords, and synthetic bursts through the 12 kHz audio path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rx/mode.h"
#include "rx/snd/rsid.h"
#include "rx/snd/snd.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"

namespace {

int hamming(const u1_t *a, const u1_t *b) {
    int d = 0;
    for (int k = 0; k < RSID_NSYM; k++) d += a[k] != b[k];
    return d;
}

TEST(RxRsid, EveryTwoCodewordsDifferInThirteenSymbols) {
    std::vector<std::vector<u1_t>> all;
    for (const rsid_code_t *t : {rsid_primary, rsid_secondary}) {
        int n = t == rsid_primary ? RSID_NPRIMARY : RSID_NSECONDARY;
        EXPECT_EQ(t[n].code, 0);  // the terminator
        for (int i = 0; i < n; i++) {
            std::vector<u1_t> s(RSID_NSYM);
            rsid_encode(t[i].code, s.data());
            for (u1_t v : s) EXPECT_LT(v, 16);
            all.push_back(s);
        }
    }
    ASSERT_EQ(all.size(), 203u);
    int minimum = RSID_NSYM;
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = i + 1; j < all.size(); j++) minimum = std::min(minimum, hamming(all[i].data(), all[j].data()));
    EXPECT_GE(minimum, 13);
    // The code is systematic in the sense of being linear: code 0 is the all-zero word.
    u1_t z[RSID_NSYM];
    rsid_encode(0, z);
    for (u1_t v : z) EXPECT_EQ(v, 0);
}

class RxRsidBurst : public ::testing::Test {
  protected:
    static constexpr int CH = 3;
    static constexpr double FS = 12000;
    void SetUp() override {
        snd_inst[CH].mode = MODE_IDX_USB;
        r = &rsid_inst[CH];
        rsid_init_rate(r, CH, RSID_BLOCK, FS);
        mgtest::log_mark();
    }
    // Tones of the symbols at the given 11025 Hz bins, each 1024/11025 s, between silences;
    // fed in 512-sample blocks at 12 kHz.
    void feed(const std::vector<double> &tone_bins, double lead_s = 0.5, double tail_s = 1.0) {
        std::vector<s2_t> a;
        auto silence = [&](double s) { a.insert(a.end(), (size_t) (s * FS), 0); };
        silence(lead_s);
        double sym = 1024.0 / RSID_RATE, ph = 0;
        for (double b : tone_bins) {
            double f = b * RSID_BIN_HZ;
            size_t n = (size_t) llround((a.size() / FS + sym) * FS) - a.size();
            for (size_t i = 0; i < n; i++) {
                a.push_back((s2_t) lrint(12000 * sin(ph)));
                ph += 2 * M_PI * f / FS;
            }
        }
        silence(tail_s);
        a.resize((a.size() + RSID_BLOCK - 1) / RSID_BLOCK * RSID_BLOCK, 0);
        for (size_t i = 0; i < a.size(); i += RSID_BLOCK) rsid_receive(r, RSID_BLOCK, &a[i]);
    }
    // Tone bins of a code starting at bin j, with symbols changed at `bad`.
    static std::vector<double> burst(int code, int j, std::vector<int> bad = {}, bool lsb = false) {
        u1_t s[RSID_NSYM];
        rsid_encode(code, s);
        for (int k : bad) s[k] = (s[k] + 5) & 15;
        std::vector<double> v;
        for (int k = 0; k < RSID_NSYM; k++) v.push_back(lsb ? j + 30 - 2 * s[k] : j + 2 * s[k]);
        return v;
    }
    rsid_t *r = nullptr;
};

// A prepared detector's first block runs on the plan made beforehand (none is made in it).
TEST_F(RxRsidBurst, PreparedPlanServesTheFirstBlock) {
    rsid_prepare(r);
    ASSERT_TRUE(r->built);
    fftwf_plan made = r->plan;
    std::vector<s2_t> z(RSID_BLOCK, 0);
    rsid_receive(r, RSID_BLOCK, z.data());
    EXPECT_EQ(r->plan, made);
}

TEST_F(RxRsidBurst, ResamplerYields470SamplesPerBlockAt12k) {
    EXPECT_EQ((int) r->out.size(), 470);
    EXPECT_EQ(mgtest::log_count("RSID: init"), 0);  // logged at init, before the mark
}

TEST_F(RxRsidBurst, KnownModeReportedAtItsFrequency) {
    struct {
        int code;
        const char *name;
        int j;
        std::vector<int> bad;
        bool found;
    } cases[] = {
        {57, "MFSK16", 200, {}, true},
        {1, "BPSK31", 90, {}, true},
        {263, "EOT", 450, {}, true},
        {57, "MFSK16", 200, {6}, true},       // one wrong symbol still decodes
        {204, "CONTESTIA_4_125", 431, {0}, true},
        {57, "MFSK16", 200, {3, 11}, false},  // two do not
        {1, "BPSK31", 90, {0, 14}, false},
    };
    for (auto &c : cases) {
        rsid_init_rate(r, CH, RSID_BLOCK, FS);
        mgtest::log_mark();
        feed(burst(c.code, c.j, c.bad));
        double f = (c.j + 15 - 0.5) * RSID_BIN_HZ;
        if (c.found) {
            EXPECT_STREQ(r->name, c.name) << c.code;
            EXPECT_NEAR(r->freq, f, 1e-9) << c.code;
            EXPECT_GT(r->time, 0u);
            char want[80];
            snprintf(want, sizeof(want), "RSID: %s @ %0.1f Hz\n", c.name, f);
            EXPECT_EQ(mgtest::log_count(want), 1) << want;
        } else {
            EXPECT_EQ(r->time, 0u) << c.code << " " << r->name;
            EXPECT_EQ(mgtest::log_count("RSID: "), 0) << c.code;
        }
    }
}

TEST_F(RxRsidBurst, LowerSidebandMirrorsTheBin) {
    snd_inst[CH].mode = MODE_IDX_LSB;
    rsid_init_rate(r, CH, RSID_BLOCK, FS);
    int bin = 300;  // the burst's lowest tone bin as the audio spectrum has it
    feed(burst(57, bin, {}, true));
    EXPECT_STREQ(r->name, "MFSK16");
    EXPECT_NEAR(r->freq, (bin + 14.5) * RSID_BIN_HZ, 1e-9);
    EXPECT_EQ(r->bin_lo, 32);
}

TEST_F(RxRsidBurst, UnimplementedModeIsLoggedNotStored) {
    feed(burst(8, 250));  // PSK10
    EXPECT_EQ(r->time, 0u);
    EXPECT_EQ(mgtest::log_count("RSID: RSID: PSK10 unimplemented\n"), 1);
}

TEST_F(RxRsidBurst, EscapeThenSecondaryOrTimeOut) {
    // ESCAPE, then a secondary code: reported from the secondary table.
    std::vector<double> b = burst(RSID_ESCAPE, 400);
    std::vector<double> s = burst(620, 400);  // MFSK64
    feed(b, 0.5, 0.3);
    EXPECT_GT(r->secondary_timer, 0);
    feed(s, 0.0, 1.0);
    EXPECT_STREQ(r->name, "MFSK64");
    EXPECT_EQ(r->secondary_timer, 0);
    // ESCAPE alone times out after 2.5 s of audio.
    mgtest::log_mark();
    feed(b, 0.5, 3.0);
    EXPECT_EQ(mgtest::log_count("RSID: Secondary timed out\n"), 1);
    EXPECT_EQ(r->secondary_timer, 0);
}

TEST(RxRsidDeathTest, WrongBlockLengthIsFatal) {
    static s2_t a[256];
    EXPECT_DEATH(
        {
            LOG_TO_STDERR();
            rsid_init_rate(&rsid_inst[0], 0, RSID_BLOCK, 12000);
            rsid_receive(&rsid_inst[0], 256, a);
        },
        "len");
}

}  // namespace
