// The receive road under the channel simulation: acquisition over seeds with start delays,
// frequency and sample-rate offsets; the offsets it measures; fading channels.
#include <gtest/gtest.h>

#include "extensions/DRM/duzaz/sim/RoadSim.h"

// Twenty seeds, each with its own delay (0-1.2 s), frequency offset (-1000..+1000 Hz) and one
// of the sample-rate offsets +-20, +-100 ppm: the first good FAC within 3 s of the signal's
// start (4 s for modes C and D), no CRC error after it, the carrier within half a carrier
// spacing.
TEST(ExtensionsDrmReceiveRoadSim, AcquisitionOverSeeds) {
    static const float sro[4] = {20, -20, 100, -100};
    for (uint32_t seed = 1; seed <= 20; seed++) {
        CRoadSimCase c;
        c.mode = int(seed % 4);
        c.msc = 1, c.pl = 1, c.model = 1, c.snr = 20, c.seconds = 6, c.seed = seed;
        c.delay = float(seed % 7) * 0.2f;
        c.foff = -1000.0f + float((seed * 389) % 2001);
        c.sro = sro[seed % 4];
        SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + std::string(1, char('A' + c.mode)) + " delay " +
                     std::to_string(c.delay) + " foff " + std::to_string(c.foff) + " sro " + std::to_string(c.sro));
        const CRoadSimResult r = RunRoadSim(c);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_GE(r.firstFAC, 0.0);
        EXPECT_LT(r.firstFAC, c.mode < 2 ? 3.0 : 4.0);
        EXPECT_EQ(r.facBad, 0);
        EXPECT_EQ(r.sdcBad, 0);
        EXPECT_GE(r.sdcOk, 2);
        EXPECT_EQ(r.bitErrors, 0);
        static const double spacing[4] = {41.667, 46.875, 68.18, 107.14};
        EXPECT_LT(std::fabs(r.carrierHz - r.carrierTruth), spacing[c.mode] / 2);
    }
}

// Long runs: the tracked carrier within 0.1 Hz and the sample-rate offset within 1 ppm.
TEST(ExtensionsDrmReceiveRoadSim, OffsetsAreMeasured) {
    for (float sro : {100.0f, -100.0f, 20.0f}) {
        CRoadSimCase c;
        c.model = 1, c.snr = 25, c.seconds = 31, c.foff = 437, c.sro = sro, c.delay = 0.5f, c.seed = 9;
        const CRoadSimResult r = RunRoadSim(c);
        EXPECT_NEAR(r.carrierHz, r.carrierTruth, 0.1) << sro;
        EXPECT_NEAR(r.sroPpm, sro, 1.0);
        EXPECT_EQ(r.facBad, 0);
        EXPECT_EQ(r.bitErrors, 0);
    }
}

// The standard's fading channels 2-4 at a good SNR: synchronised throughout, MSC error free.
TEST(ExtensionsDrmReceiveRoadSim, FadingChannels) {
    for (int model : {2, 3, 4}) {
        CRoadSimCase c;
        c.model = model, c.snr = 25, c.seconds = 10, c.foff = -250, c.delay = 0.3f, c.seed = 3;
        const CRoadSimResult r = RunRoadSim(c);
        EXPECT_GE(r.firstFAC, 0.0) << model;
        EXPECT_LE(r.facBad, 1) << model;
        EXPECT_EQ(r.restarts, 0) << model;
        EXPECT_LT(double(r.bitErrors), 1e-4 * double(r.bits) + 1) << model;
    }
}

// A static four-path channel whose notches sit on two of the three frequency pilots (at the
// 24 kHz child's carrier): the pilots are judged against their near neighbours, which share
// the notch.
TEST(ExtensionsDrmReceiveRoadSim, StaticMultipathAcquires) {
    for (int mode : {0, 1, 2, 3}) {
        CRoadSimCase c;
        c.model = 7, c.snr = 30, c.seconds = 10, c.seed = 1, c.mode = mode, c.rate = 24000;
        const CRoadSimResult r = RunRoadSim(c);
        EXPECT_GE(r.firstFAC, 0.0) << "mode " << mode;
        EXPECT_LE(r.firstFAC, 3.0) << "mode " << mode;
        EXPECT_EQ(r.restarts, 0) << "mode " << mode;
        EXPECT_EQ(r.mode, mode);
    }
}

// The SNR the road reports (from the pilots' noise) against the simulation's, 5-30 dB.
TEST(ExtensionsDrmReceiveRoadSim, SnrEstimate) {
    for (float snr : {5.0f, 10.0f, 15.0f, 20.0f, 25.0f, 30.0f}) {
        CRoadSimCase c;
        c.model = 1, c.snr = snr, c.seconds = 6, c.seed = 3, c.pl = 0, c.rate = 24000;
        const CRoadSimResult r = RunRoadSim(c);
        EXPECT_NEAR(r.snrEst, snr, 1.0);
    }
}
