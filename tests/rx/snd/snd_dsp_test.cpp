// The de-emphasis sets against their stated responses, measured by scipy on the taps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rx/snd/snd_dsp.h"
#include "tests/rx/dsp/dsp_ref.h"

TEST(RxSndDsp, DeemphasisSetsMeetTheirResponses) {
    struct Point {
        double hz, lo_db, hi_db;
    };
    struct {
        bool nfm;
        int value;
        std::vector<Point> points;
    } sets[] = {
        // AM/SSB/CW 1: about -3.5 dB at 3 kHz and -7 dB at 5.9 kHz.
        {false, 1, {{100, -0.3, 0.3}, {3000, -4.3, -2.7}, {5900, -8, -6}}},
        // AM/SSB/CW 2: about -1.8 dB at 3 kHz and -4.7 dB at 5.9 kHz.
        {false, 2, {{100, -0.3, 0.3}, {3000, -2.6, -1.0}, {5900, -5.7, -3.7}}},
        // NBFM 2: flat to 400 Hz, then 6 dB per octave: about -7 dB at 1 kHz and -16 dB at 3 kHz.
        {true, 2, {{100, -0.5, 0.3}, {250, -1.2, 0.3}, {400, -2.5, 0.3}, {1000, -8, -6}, {3000, -17, -15}}},
        // NBFM 1: the same with more than 20 dB of cut below 200 Hz.
        {true, 1, {{30, -200, -20}, {100, -200, -20}, {150, -200, -20}, {200, -200, -20}, {1000, -8.5, -6}, {3000, -17, -15}}},
    };
    for (int rate : {12000, 24000}) {
        for (auto &s : sets) {
            const float *c = snd_deemp_coefs(s.nfm, s.value, rate);
            ASSERT_NE(c, nullptr);
            std::vector<double> h;
            for (int i = 0; i < SND_DEEMP_TAPS; i++) h.push_back(c[i]), h.push_back(0);
            std::vector<double> f;
            for (auto &p : s.points) f.push_back(p.hz);
            dspref::Ref ref;
            ref.put("h", h);
            ref.put("f", f);
            ASSERT_TRUE(ref.run("response", std::to_string(rate)));
            auto db = ref.get();
            ASSERT_EQ(db.size(), f.size());
            for (size_t i = 0; i < f.size(); i++) {
                EXPECT_GE(db[i], s.points[i].lo_db) << (s.nfm ? "NBFM " : "AM ") << s.value << " at " << rate << ", " << f[i] << " Hz";
                EXPECT_LE(db[i], s.points[i].hi_db) << (s.nfm ? "NBFM " : "AM ") << s.value << " at " << rate << ", " << f[i] << " Hz";
            }
        }
    }
}
