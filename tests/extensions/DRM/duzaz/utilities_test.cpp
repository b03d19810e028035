// Level meter, the DRM band-pass measured with numpy, MJD against Python's datetime.
#include <gtest/gtest.h>

#include "extensions/DRM/duzaz/util/Utilities.h"
#include "tests/extensions/DRM/duzaz/drm_ref.h"

namespace {

TEST(ExtensionsDrmUtilities, LevelMeterFollowsPeaksAndDecays) {
    CSignalLevelMeter m;
    // A meter that has seen no samples reads the -200 dB floor, where a plain logarithm of level
    // zero would give minus infinity.
    EXPECT_EQ(m.LevelDb(), -200.0f);
    CVector<float> v(11);
    // The peak counts by magnitude, so -1000 sets the level to 1000. The ten zeros after it bring
    // that down to 850, an average of 15 per sample.
    v[0] = -1000;
    m.UpdateFloat(v);
    EXPECT_EQ(m.Level(), 850.0f);
    CSignalLevelMeter s;
    // One sample of 16 falls by 15 to 1 on the first zero. The second zero leaves it at 1, so a
    // level smaller than the step is held and does not go negative.
    CVector<short> p(1, 16);
    s.UpdateInt16(p);
    s.Update(0);
    EXPECT_EQ(s.Level(), 1.0f);
    s.Update(0);
    EXPECT_EQ(s.Level(), 1.0f);
    // Decibels are relative to 32767: a tenth of it, 3276.7, gives 20 log10(0.1) = -20.
    const struct {
        float level, db;
    } cases[] = {{32767, 0}, {3276.7f, -20}, {327.67f, -40}};
    for (const auto &c : cases) {
        CSignalLevelMeter l;
        l.Update(c.level);
        EXPECT_NEAR(l.LevelDb(), c.db, 1e-3) << c.level;
    }
}

TEST(ExtensionsDrmUtilities, BandpassResponseMeasuredWithNumpy) {
    const struct {
        int fs, block, occ;
        bool narrow;
        float width, centre;
    } cases[] = {
        {24000, 512, 3, true, 9800, 6000},
        {24000, 512, 0, true, 4300, 8190},
        {48000, 1024, 5, false, 20300, 11000},
        {48000, 1024, 2, false, 9300, 6000},
    };
    std::vector<std::vector<drmref::Row>> req;
    for (const auto &c : cases) {
        CDrmBandpassFilter f;
        f.Init(c.fs, c.block, c.occ, 6000, c.narrow);
        EXPECT_EQ(f.PassBandWidth(), c.width);
        EXPECT_EQ(f.PassBandCentre(), c.centre);
        // The impulse response through Process, block by block.
        std::vector<std::complex<float>> h;
        // Only the first block holds the impulse. The two zero blocks after it push out the tail
        // that the filter carries between Process calls, so h is three blocks long.
        for (int b = 0; b < 3; b++) {
            CVector<std::complex<float>> v(c.block);
            if (b == 0) v[0] = 1;
            f.Process(v);
            h.insert(h.end(), v.begin(), v.end());
        }
        // The order matters to the checks below: indices 0 to 10 lie in the pass band, 11 to 14
        // outside it, and 15 is the mirrored centre.
        drmref::Row freqs;
        // The probes stay 300 Hz inside each edge, as fractions of the sample rate. The first case
        // passes 1100 to 10900 Hz, so they run from 1400/24000 to 10600/24000.
        const float lo = (c.centre - c.width / 2 + 300) / c.fs, hi = (c.centre + c.width / 2 - 300) / c.fs;
        for (int k = 0; k <= 10; k++) freqs.push_back(lo + (hi - lo) * k / 10);
        // 600 Hz outside both edges (clear of the mirrored band and of the alias above fs/2).
        for (float off : {600.0f, 1000.0f}) {
            freqs.push_back((c.centre - c.width / 2 - off) / c.fs);
            freqs.push_back((c.centre + c.width / 2 + off) / c.fs);
        }
        // Last: the mirrored band (real and imaginary parts see the same filter).
        freqs.push_back(-c.centre / c.fs);
        req.push_back({drmref::interleave(h), freqs});
    }
    // One call measures all the cases, and gains[i] belongs to cases[i] by position alone.
    const std::vector<drmref::Row> gains = drmref::flats("gain_db", req);
    for (size_t i = 0; i < req.size(); i++) {
        const auto &c = cases[i];
        const drmref::Row &g = gains[i], &freqs = req[i][1];
        ASSERT_EQ(g.size(), freqs.size());
        // Half the prototype's gain in each image: -6 dB across the pass band.
        for (int k = 0; k <= 10; k++) EXPECT_NEAR(g[k], -6.02, 0.5) << c.occ << " at " << freqs[k] * c.fs;
        for (int k = 11; k < 15; k++) EXPECT_LT(g[k], -60) << c.occ << " at " << freqs[k] * c.fs;
        EXPECT_NEAR(g[15], -6.02, 0.5);
    }
    CDrmBandpassFilter e;
    // With block length 0, Init and Process only have to return; the output is not checked.
    e.Init(24000, 0, 3, 6000, true);
    CVector<std::complex<float>> v(4);
    e.Process(v);
}

TEST(ExtensionsDrmUtilities, MjdEqualsPythonDatetime) {
    // The 17-bit MJD of DRM's time entity, 1858-11-17 .. 2217-09-..
    const int last = 131071;
    const std::vector<drmref::Row> want = drmref::run("mjd", {{0, double(last)}});
    ASSERT_EQ(int(want.size()), last + 1);
    // ASSERT stops at the first wrong day, which keeps one error from printing many thousands of
    // failures.
    for (int mjd = 0; mjd <= last; mjd++) {
        CMjdDate d;
        d.FromMjd(unsigned(mjd));
        ASSERT_EQ(d.iYear, int(want[mjd][0])) << mjd;
        ASSERT_EQ(d.iMonth, int(want[mjd][1])) << mjd;
        ASSERT_EQ(d.iDay, int(want[mjd][2])) << mjd;
        CMjdDate back;
        back.FromDate(unsigned(d.iYear), unsigned(d.iMonth), unsigned(d.iDay));
        ASSERT_EQ(back.iMjd, mjd);
    }
    CMjdDate b;
    // The day before the epoch gives -1, so iMjd has to stay signed.
    b.FromDate(1858, 11, 16);
    EXPECT_EQ(b.iMjd, -1);
    CCounter c;
    // Postfix returns the old 0 and leaves 1, so the prefix step returns 2.
    EXPECT_EQ(c++, 0);
    EXPECT_EQ(++c, 2);
    EXPECT_EQ(c.Set(7), 7);
}

}  // namespace
