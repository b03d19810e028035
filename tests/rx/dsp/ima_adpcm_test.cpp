// IMA-ADPCM: sizes, state carried across frames, limits, and agreement with audioop's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rx/dsp/ima_adpcm.h"
#include "tests/rx/dsp/dsp_ref.h"

namespace {
// The tone swells from half level to full near sample 1414 and then falls, so the quantiser step
// has to follow a changing level.
std::vector<int16_t> speechlike(int n) {
    std::vector<int16_t> v(n);
    dspref::Lcg g(9);
    for (int i = 0; i < n; i++)
        v[i] = (int16_t) (12000 * sin(2 * M_PI * 440 * i / 12000.0) * (0.5 + 0.5 * sin(i / 900.0)) + 1500 * g.next());
    return v;
}
}  // namespace

TEST(RxDspImaAdpcm, FourBlocksEqualOneAndRoundTrip) {
    auto s = speechlike(2048);
    ima_adpcm_state_t a{0, 0, 0, 0}, b{0, 0, 0, 0};
    std::vector<uint8_t> four(1024), one(1024);
    // The same state goes through all four calls. Starting each block from zero would change the
    // bytes after the first 256.
    for (int k = 0; k < 4; k++) ima_encode_audio(&s[k * 512], &four[k * 256], 512, &a);  // 512 samples -> 256 bytes
    ima_encode_audio(s.data(), one.data(), 2048, &b);
    EXPECT_EQ(four, one);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.prev, b.prev);

    std::vector<int16_t> dec(2048);
    ima_adpcm_state_t d{0, 0, 0, 0};
    // The decoder counts input bytes, two samples in each, so 1024 gives 2048 samples.
    ima_decode_audio(one.data(), dec.data(), 1024, &d);
    EXPECT_EQ(d.prev, b.prev);  // decoder tracks the encoder's prediction exactly
    EXPECT_EQ(d.index, b.index);
    double se = 0, ss = 0;
    for (int i = 0; i < 2048; i++) se += pow(dec[i] - s[i], 2), ss += pow(s[i], 2);
    // 20 dB means the error energy is below one hundredth of the signal energy.
    EXPECT_GT(10 * log10(ss / se), 20);

    dspref::Ref ref;
    ref.put("x", one);
    ASSERT_TRUE(ref.run("adpcm_audio"));
    EXPECT_EQ(ref.get<int16_t>(), dec);
}

TEST(RxDspImaAdpcm, OddSampleAndSilence) {
    int16_t z[7] = {0};
    // The fill value shows which bytes the encoder wrote: 7 samples make three pairs, so three
    // bytes.
    uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
    ima_adpcm_state_t st{0, 0, 0, 0};
    ima_encode_audio(z, out, 7, &st);
    // Small differences lower the step index, which is held at 0 here.
    EXPECT_EQ(st.index, 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0xee);  // the odd last sample is not encoded
}

TEST(RxDspImaAdpcm, WaterfallLineLimitsAndReference) {
    std::vector<uint8_t> line(1034);
    for (int i = 0; i < 1034; i++) line[i] = (uint8_t) (i % 200 < 100 ? 255 : (i * 7) % 256);
    ima_adpcm_state_t st{0, 0, 0, 0};
    std::vector<uint8_t> enc(517);
    // The state comes in with both limits at 0; the call itself sets them to the byte range.
    ima_encode_waterfall(line.data(), enc.data(), 1034, &st);
    EXPECT_EQ(st.max, 255);
    EXPECT_EQ(st.min, 0);
    std::vector<uint8_t> dec(1034);
    ima_adpcm_state_t d{0, 0, 0, 0};
    ima_decode_waterfall(enc.data(), dec.data(), 517, &d);
    // A run of 255 overshoots the prediction, which is held at 255.
    int held = 0;
    // The first 100 inputs are all 255, but the prediction climbs from 0 with a small first step,
    // so the early outputs are still below it.
    for (int i = 0; i < 100; i++) held += dec[i] == 255;
    EXPECT_GT(held, 50);
    dspref::Ref ref;
    ref.put("x", enc);
    ASSERT_TRUE(ref.run("adpcm_wf"));
    EXPECT_EQ(ref.get<uint8_t>(), dec);
}
