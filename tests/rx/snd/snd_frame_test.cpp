// SND frames: mode table, header and S-meter bytes, sample stores, sizes, ADPCM against an
// independent decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rx/mode.h"
#include "rx/snd/snd.h"
#include "rx/dsp/ima_adpcm.h"
#include "tests/test_util.h"

namespace {

// Calls the mode table, frame header, S-meter, size, sample-store, phase-increment, ADPCM and
// debug-spectrum functions directly, without a server, an audio task or an FPGA, and compares most
// results with literal values worked out by hand. The tests share no state, so they can run in any
// order. The ADPCM test alone leaves the process: it writes a decoder script and the payload as
// hex to a temporary directory, runs python3 on them and parses the SNR and sample count that come
// back.
TEST(RxSndMode, TableNamesFlagsAndLookup) {
    const std::pair<const char *, int> want[] = {
        {"am", 0x001},  {"amn", 0x401}, {"usb", 0x006}, {"lsb", 0x00a}, {"cw", 0x010},  {"cwn", 0x410},
        {"nbfm", 0x020}, {"iq", 0x240},  {"drm", 0x280}, {"usn", 0x406}, {"lsn", 0x40a}, {"sam", 0x100},
        {"sau", 0x100},  {"sal", 0x100}, {"sas", 0x300}, {"qam", 0x300}, {"nnfm", 0x420},
    };
    // Asserted before the loop because N_MODE bounds the index into want, which has 17 entries: a
    // longer table would read past its end.
    ASSERT_EQ(N_MODE, 17);
    for (int i = 0; i < N_MODE; i++) {
        EXPECT_STREQ(mode_table[i].name, want[i].first);
        EXPECT_EQ(mode_flags(i), want[i].second) << i;
        // The name has to identify the mode, since flags do not: sam, sau and sal share 0x100, sas
        // and qam share 0x300.
        EXPECT_EQ(mode_lookup(want[i].first), i);
    }
    EXPECT_EQ(mode_lookup("USB"), 2);
    EXPECT_EQ(mode_lookup("NnFm"), 16);
    // Case is ignored but the whole name must match: "fm" ends both nbfm and nnfm and still finds
    // nothing.
    EXPECT_EQ(mode_lookup("fm"), -1);
    EXPECT_EQ(mode_lookup(""), -1);
    EXPECT_EQ(mode_lookup(nullptr), -1);
    // Indexes just outside 0..16 give no flags, so the -1 of a failed lookup can be passed on
    // here.
    EXPECT_EQ(mode_flags(-1), 0);
    EXPECT_EQ(mode_flags(17), 0);
}

TEST(RxSndFrame, HeaderAndSmeterBytes) {
    u1_t f[SND_HDR_MONO];
    snd_frame_header(f, SND_FLAG_COMPRESSED | SND_FLAG_LPF, 0x01020304, -73.0f);
    EXPECT_EQ(std::string((char *) f, 3), "SND");
    EXPECT_EQ(f[3], 0x11);
    EXPECT_EQ(f[4], 0x04);  // sequence little-endian
    EXPECT_EQ(f[7], 0x01);
    EXPECT_EQ(f[8] << 8 | f[9], 670);  // (-73 + 140) x 10, big-endian
    // Levels are held to -140..3.4 dBm before scaling, so 20 gives (3.4 + 140) x 10 = 1434.
    // Fractions are cut, not rounded: -0.05 gives 1399.5 and then 1399. NaN reads as 0.
    const std::pair<float, int> levels[] = {{-140, 0},  {-150, 0},   {3.4f, 1434}, {20, 1434},
                                            {-0.05f, 1399}, {-100.06f, 399}, {NAN, 0}, {INFINITY, 1434}};
    for (auto [dBm, v] : levels) EXPECT_EQ(snd_smeter_value(dBm), v) << dBm;
}

TEST(RxSndFrame, SizesAndBlocksPerFrame) {
    // 10 header bytes and 1024 of payload for one channel, 20 and 2048 for two.
    EXPECT_EQ(snd_frame_len(false), 1034);
    EXPECT_EQ(snd_frame_len(true), 2068);
    // One PCM block or one two-channel block fills a frame; compressed takes four.
    EXPECT_EQ(SND_PAYLOAD / snd_block_bytes(512, false, false), 1);
    // 512 samples at 4 bits each make 256 bytes, and 1024 / 256 = 4.
    EXPECT_EQ(SND_PAYLOAD / snd_block_bytes(512, false, true), 4);
    EXPECT_EQ(SND_PAYLOAD_IQ / snd_block_bytes(512, true, false), 1);
}

TEST(RxSndFrame, SaturatingStores) {
    // Conversion cuts toward zero and clamps at both ends. NaN and infinities need their own cases
    // because a plain C++ cast of them to an integer is undefined.
    const std::pair<float, int> cases[] = {{0, 0},          {1.9f, 1},        {-1.9f, -1},      {32767, 32767},
                                           {32767.9f, 32767}, {40000, 32767}, {-32768, -32768}, {-1e9f, -32768},
                                           {NAN, 0},        {INFINITY, 32767}, {-INFINITY, -32768}};
    for (auto [v, want] : cases) EXPECT_EQ(snd_f2s16(v), want) << v;

    // Two I/Q pairs: the first clamps both ways, and 258.7 becomes 258 = 0x0102, whose unequal
    // bytes show up a wrong byte order.
    float iq[4] = {40000, -40000, 258.7f, -2};
    u1_t be[8], le[8];
    snd_store_iq(be, iq, 2, false);
    snd_store_iq(le, iq, 2, true);
    const u1_t want_be[8] = {0x7f, 0xff, 0x80, 0x00, 0x01, 0x02, 0xff, 0xfe};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(be[i], want_be[i]) << i;
        EXPECT_EQ(le[i], want_be[i ^ 1]) << i;
    }
    s2_t pcm[2] = {0x1234, -2};
    snd_store_pcm(be, pcm, 2, false);
    EXPECT_EQ(be[0], 0x12);
    EXPECT_EQ(be[1], 0x34);
    EXPECT_EQ(be[3], 0xfe);
    snd_store_pcm(le, pcm, 2, true);
    EXPECT_EQ(le[0], 0x34);
}

TEST(RxSndFrame, PhaseIncrement) {
    EXPECT_EQ(snd_phase_inc(0, 66.666e6), 0u);
    // A quarter of the clock gives 2^46, so one full turn of the phase is 2^48.
    EXPECT_EQ(snd_phase_inc(66.666e6 / 4, 66.666e6), 1ull << 46);
    EXPECT_EQ(snd_phase_inc(1e6, 0), 0u);  // no clock: no programming of garbage
    EXPECT_EQ(snd_phase_inc(NAN, 66.666e6), 0u);
}

// Decoder of the browser, written from the IMA/DVI algorithm, 16-bit limits.
const char *kPyDecode = R"PY(
import sys, math
steps = [7,8,9,10,11,12,13,14,16,17,19,21,23,25,28,31,34,37,41,45,50,55,60,66,73,80,88,97,107,118,130,143,157,173,
190,209,230,253,279,307,337,371,408,449,494,544,598,658,724,796,876,963,1060,1166,1282,1411,1552,1707,1878,2066,2272,
2499,2749,3024,3327,3660,4026,4428,4871,5358,5894,6484,7132,7845,8630,9493,10442,11487,12635,13899,15289,16818,
18500,20350,22385,24623,27086,29794,32767]
adj = [-1,-1,-1,-1,2,4,6,8]
idx = 0; prev = 0; out = []
for b in bytes.fromhex(sys.stdin.read().strip()):
    for code in (b & 15, b >> 4):
        st = steps[idx]; d = st >> 3
        if code & 4: d += st
        if code & 2: d += st >> 1
        if code & 1: d += st >> 2
        prev = max(-32768, min(32767, prev - d if code & 8 else prev + d))
        idx = max(0, min(88, idx + adj[code & 7]))
        out.append(prev)
# SNR of the decoded tone against the input tone, skipping the settling start
x = [int(10000 * math.sin(2 * math.pi * 1000 * n / 12000)) for n in range(len(out))]
e = sum((a - b) ** 2 for a, b in zip(out[64:], x[64:])); s = sum(b * b for b in x[64:])
print('%.1f %d' % (10 * math.log10(s / max(e, 1)), len(out)))
)PY";

TEST(RxSndFrame, AdpcmDecodesWithAnIndependentDecoder) {
    // Four 512-sample blocks into one 1024-byte payload, state carried across blocks.
    std::vector<s2_t> x(2048);
    // The script regenerates this tone as its reference, so amplitude, frequency, rate and the cut
    // to an integer must stay the same in both places.
    for (int n = 0; n < 2048; n++) x[n] = (s2_t) (10000 * sin(2 * M_PI * 1000 * n / 12000));
    u1_t payload[SND_PAYLOAD];
    ima_adpcm_state_t st = {};
    // st must carry over from block to block: the decoder runs through the whole payload without
    // resetting its predictor or step index.
    for (int b = 0; b < 4; b++) ima_encode_audio(&x[b * 512], payload + b * 256, 512, &st);
    testutil::TempRoot root(false);
    root.write("/d.py", kPyDecode);
    root.write("/in.hex", testutil::hex(payload, sizeof payload));
    int rc = 0;
    std::string out = testutil::run("/usr/bin/python3 " + root.path("/d.py") + " < " + root.path("/in.hex"), &rc);
    ASSERT_EQ(rc, 0) << out;
    double snr = 0;
    int n = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%lf %d", &snr, &n), 2) << out;
    // Two codes per byte, so 1024 bytes must give 2048 samples.
    EXPECT_EQ(n, 2048);
    EXPECT_GT(snr, 20.0);

    // Silence from a zero state keeps the step index at 0.
    std::vector<s2_t> z(512, 0);
    ima_adpcm_state_t s0 = {};
    ima_encode_audio(z.data(), payload, 512, &s0);
    EXPECT_EQ(s0.index, 0);
    EXPECT_EQ(s0.prev, 0);
}

TEST(RxSndFrame, DebugSpectrumByte) {
    // 55 is -201 as a byte, so the level is held at -200 dB before 1 is taken off. At the other
    // end 1e6 comes to about +42 dB, is held at 0 and gives -1, which is 0xff.
    EXPECT_EQ(snd_spectrum_byte(0, false), 55);  // 1e-30 floor: -300 dB
    EXPECT_EQ(snd_spectrum_byte(1e6f, false), 0xff);
    // re^2 x k = 10^-5.05 -> -50.5 dB -> (int)(-51.5) = -51 as a byte
    float re = (float) sqrt(pow(10, -5.05) / 1.776465197167454e-08);
    EXPECT_EQ(snd_spectrum_byte(re, false), (u1_t) -51);
}

}  // namespace
